// Messages from the model service, from the socket's handler on: the client sorts them (app
// pong, pre_volcano_rtc answer, model response), parses the response and routes it into a live
// assistant, once in each state a message can meet it in. The host must only ever get JSON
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

// Forgets what the previous message left behind in the assistant's round bookkeeping.
void ResetRound(ai_voice_helper& helper, std::int32_t state) {
    helper.CancelPendingASRMerge();
    helper.ResetRoundGuards();
    helper.first_chunk_received.store(false);
    helper.slow_lane.store(false);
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

    // The whole path, in every state.
    for (const std::int32_t state : {kClosed, kWaitingForInput, kModelResponse, kTTSPlaying}) {
        ResetRound(helper, state);
        const int errors_before = parse_errors;
        client.OnSocketMessage(bytes);
        TALVEN_FUZZ_CHECK((parse_errors != errors_before) == !parses);
    }
    ResetRound(helper, kClosed);
    return 0;
}
