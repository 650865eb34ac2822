// JSON texts a host hands the assistant: SendQueryToLLM (pass-through rules, the round it opens,
// the "rtc_info" merge, the trace bookkeeping, the query completion) and SendTextToTTS (its text
// and emotion). The model client is never connected and the speech client points at a closed
// loopback port, so each call runs its JSON handling to the end and then fails to send.
#include "fuzz_support.h"
#include "llm/llm_client.h"
#include "util/json.h"
#include "util/text.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace talven;

namespace {

void CheckRtcInfo(const std::string& input, const std::string& merged) {
    Json::Value out_value;
    TALVEN_FUZZ_CHECK(ParseJson(merged, out_value) && out_value.isObject());
    const Json::Value& out = out_value;
    const Json::Value& info = out["rtc_info"];
    TALVEN_FUZZ_CHECK(info.isObject() && info.size() == 4);
    for (const char* key : {"user_id", "game_id", "room_id"}) {
        TALVEN_FUZZ_CHECK(info[key].isString());
    }
    TALVEN_FUZZ_CHECK(info["round_id"].isIntegral());
    // The query's own members all stay, their names made valid UTF-8.
    Json::Value in;
    if (ParseJson(input, in) && in.isObject()) {
        for (const std::string& name : in.getMemberNames()) {
            TALVEN_FUZZ_CHECK(out.isMember(ToValidUtf8(name)));
        }
    }
}

void CheckQuery(const std::string& query) {
    Json::Value value;
    TALVEN_FUZZ_CHECK(ParseJson(query, value) && value.isObject());
    const Json::Value& v = value;
    TALVEN_FUZZ_CHECK(v.isMember("done"));
    if (!(v["type"].isString() && v["type"].asString() == "text")) {
        for (const char* key : {"scene", "model", "location", "type", "filename"}) {
            TALVEN_FUZZ_CHECK(v.isMember(key));
        }
    }
}

ai_voice_helper& Prepared() {
    ai_voice_helper& helper = fuzz::Assistant();
    static const bool ready = [&helper] {
        {
            std::lock_guard lock(helper.rtc_texts_mutex);
            helper.uid = "user-1";
            helper.game_id = "game-1";
            helper.room_id = "room-1";
        }
        helper.llm_client = std::make_unique<LLMClient>();
        helper.llm_initialized.store(true);
        TTSTimings timings;
        timings.connect_polls = 0;
        helper.tts_client =
            std::make_unique<TTSWrapperByteDance>(timings, TTSEndpoint{"127.0.0.1", 1});
        helper.tts_initialized.store(true);
        return true;
    }();
    (void)ready;
    return helper;
}

void ResetRound(ai_voice_helper& helper, std::int32_t state) {
    {
        std::lock_guard lock(helper.trace_mutex);
        helper.active_trace_id.clear();
        helper.stale_trace_id.clear();
    }
    {
        std::lock_guard lock(helper.trace_send_times_mutex);
        helper.trace_send_times.clear();
    }
    helper.ChangeState(state, kNormal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ai_voice_helper& helper = Prepared();
    // The host's texts are C strings.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string json = text.c_str();

    CheckQuery(BuildQueryJson(json));
    CheckRtcInfo(json, helper.AddRtcInfo(json));
    for (const std::int32_t state : {kClosed, kWaitingForInput, kModelResponse}) {
        ResetRound(helper, state);
        helper.SendQueryToLLM(json.c_str());
    }
    ResetRound(helper, kWaitingForInput);
    helper.SendQueryWithImageToLLM(json.c_str(), "aGk=", nullptr, json.c_str());
    helper.SendTextToTTS(json.c_str());
    ResetRound(helper, kClosed);
    return 0;
}
