// Messages from the model service, from the socket's handler on: the client sorts them (app
// pong, pre_volcano_rtc answer, model response), parses the response and routes it into a live
// assistant, once in each situation a message can meet it in. The host must only ever get JSON
// objects, and a parse error is reported only for text that is not a JSON object.
#include "fuzz_support.h"
#include "llm/llm_client.h"
#include "llm/llm_response.h"
#include "util/json.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using namespace talven;

namespace {

int parse_errors = 0;

void OnHostText(const char* json, void*) {
    Json::Value parsed;
    TALVEN_FUZZ_CHECK(json && ParseJson(json, parsed) && parsed.isObject());
}

LLMClient& Client() {
    // Never initialised: no socket is opened and no thread of its own runs.
    static LLMClient client;
    return client;
}

// Where a message can find the assistant: its state, the round it waits for and the round the
// user closed last.
struct Situation {
    std::int32_t state;
    const char* active_trace_id;
    const char* stale_trace_id;
};
constexpr Situation kSituations[] = {
    {kClosed, "", ""},        {kWaitingForInput, "", ""},   {kWaitingForInput, "t1", ""},
    {kModelResponse, "", ""}, {kModelResponse, "t1", "t0"}, {kTTSPlaying, "", ""},
};

// Forgets what the previous message left behind in the assistant's round bookkeeping.
void ResetRound(ai_voice_helper& helper, const Situation& situation) {
    helper.CancelPendingASRMerge();
    helper.ResetRoundGuards();
    helper.first_chunk_received.store(false);
    helper.slow_lane.store(false);
    {
        std::lock_guard lock(helper.trace_mutex);
        helper.active_trace_id = situation.active_trace_id;
        helper.stale_trace_id = situation.stale_trace_id;
    }
    {
        std::lock_guard lock(helper.trace_send_times_mutex);
        helper.trace_send_times.clear();
        // The query of round t1 still waits for its first token.
        helper.trace_send_times["t1"] = 0;
    }
    helper.ChangeState(situation.state, kNormal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ai_voice_helper& helper = fuzz::Assistant();
    LLMClient& client = Client();
    static const bool wired = [&] {
        helper.SetLLMCallback(&OnHostText, nullptr);
        client.SetResponseCallback([&helper](const LLMResponse& r) { helper.onLLMResponse(r); });
        client.SetPreVolcanoRtcCallback(
            [&helper](const std::string& text) { helper.OnPreVolcanoRtcResponse(text); });
        client.SetErrorCallback([](const std::string& code, const std::string&) {
            TALVEN_FUZZ_CHECK(code == "PARSE_ERROR");
            ++parse_errors;
        });
        return true;
    }();
    (void)wired;

    const std::vector<std::uint8_t> bytes(data, data + size);
    const std::string text(bytes.begin(), bytes.end());

    // The pieces on their own.
    std::uint64_t timestamp = 0;
    (void)IsAppPong(text, &timestamp);
    (void)IsPreVolcanoRtcResponse(text);
    (void)RedactToken(text);
    bool parses = true;
    try {
        const LLMResponse r = ParseResponse(text);
        TALVEN_FUZZ_CHECK(r.raw == text);
        TALVEN_FUZZ_CHECK(r.is_done == (r.content == "[done]"));
    } catch (const std::runtime_error&) {
        parses = false;
    }
    Json::Value value;
    TALVEN_FUZZ_CHECK(parses == (ParseJson(text, value) && value.isObject()));

    // The whole path, in every situation.
    for (const Situation& situation : kSituations) {
        ResetRound(helper, situation);
        const int errors_before = parse_errors;
        client.OnSocketMessage(bytes);
        TALVEN_FUZZ_CHECK((parse_errors != errors_before) == !parses);
    }
    // Lines of the input as one stream of messages, from a freshly opened round: what one
    // message leaves behind (slow lane, round guards, state) meets the next.
    if (text.find('\n') != std::string::npos) {
        ResetRound(helper, kSituations[4]);
        std::size_t start = 0;
        for (int i = 0; i < 16 && start <= text.size(); ++i) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            client.OnSocketMessage({bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(end)});
            const std::int32_t state = helper.state.load();
            TALVEN_FUZZ_CHECK(state >= kClosed && state <= kTTSPlaying);
            start = end + 1;
        }
    }
    // The client keeps an unfinished answer for its log until "[done]".
    static const std::string done = R"({"content":"[done]"})";
    ResetRound(helper, kSituations[0]);
    client.OnSocketMessage({done.begin(), done.end()});
    return 0;
}
