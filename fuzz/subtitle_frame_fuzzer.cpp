// Speech recognition results from the room: the "subv" frame, its JSON payload, and the whole
// route through a live assistant to the host's ASR callback, which must always get JSON that
// says what was recognised.
#include "fuzz_support.h"
#include "rtc/subtitles.h"
#include "util/json.h"
#include "util/text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace talven;

namespace {

void CheckAsrJson(const std::string& json, const std::string& text, bool definite,
                  const std::string& user_id) {
    Json::Value parsed;
    TALVEN_FUZZ_CHECK(ParseJson(json, parsed) && parsed.isObject());
    const Json::Value& v = parsed;
    TALVEN_FUZZ_CHECK(v["code"].isInt() && v["code"].asInt() == 0);
    // What was recognised, as valid UTF-8.
    TALVEN_FUZZ_CHECK(v["text"].isString() && v["text"].asString() == ToValidUtf8(text));
    TALVEN_FUZZ_CHECK(v["definite"].isBool() && v["definite"].asBool() == definite);
    TALVEN_FUZZ_CHECK(v["user_id"].isString() && v["user_id"].asString() == ToValidUtf8(user_id));
}

// The host's ASR callback: every text it gets is a JSON object with a string text.
void OnAsr(const char* json, void*) {
    Json::Value parsed;
    TALVEN_FUZZ_CHECK(json && ParseJson(json, parsed) && parsed.isObject());
    const Json::Value& v = parsed;
    TALVEN_FUZZ_CHECK(v["text"].isString() && v["user_id"].isString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ai_voice_helper& helper = fuzz::Assistant();
    static const bool attached = (helper.SetASRCallback(&OnAsr, nullptr), true);
    (void)attached;

    const std::optional<std::string_view> framed = DecodeSubtitleFrame(data, size);
    if (framed) TALVEN_FUZZ_CHECK(framed->size() + 8 == size);
    // Unframed input is still worth parsing as a payload.
    const std::string_view payload =
        framed ? *framed : std::string_view(reinterpret_cast<const char*>(data), size);
    const std::vector<SubtitleEntry> entries = ParseSubtitlePayload(payload);
    for (const SubtitleEntry& e : entries) {
        CheckAsrJson(BuildAsrJson(e.text, e.definite, e.user_id, false), e.text, e.definite,
                     e.user_id);
    }
    if (!framed) return 0;

    // The room's message, as the room handler passes it on; the first entry's user counts as
    // the local one so that its text goes the whole way.
    {
        std::lock_guard lock(helper.rtc_texts_mutex);
        helper.uid = entries.empty() ? "" : entries.front().user_id;
    }
    helper.state.store(kWaitingForInput);
    helper.OnSubtitleBinaryMessage("bot", static_cast<int>(size), data);
    // Each input starts from an idle assistant with no merge window open.
    helper.CancelPendingASRMerge();
    helper.ChangeState(kClosed, kNormal);
    return 0;
}
