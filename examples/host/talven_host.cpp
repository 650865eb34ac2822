// A small host of the installed library: it creates an assistant, registers its callbacks,
// opens and closes a conversation through the C++ interface, reads the latest round's figures
// through the C interface and destroys the assistant. Exits 0 when everything behaved.
#include <talven/talven_c.h>
#include <talven/voice_helper.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Passed as the user pointer of the callbacks, which are plain functions and have no other way to
// reach it. It has to outlive the assistant, so main declares it first.
struct Host {
    std::vector<std::pair<int, int>> states;
    int log_lines = 0;
    int failures = 0;

    // Records a failure and carries on, so one run reports every expectation; the count decides
    // the exit code.
    void Expect(bool ok, const char* what) {
        std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
        if (!ok) ++failures;
    }
};

void OnState(int state, int reason, void* user) {
    static_cast<Host*>(user)->states.emplace_back(state, reason);
}

void OnLog(int /*level*/, const char* /*message*/, void* user) {
    ++static_cast<Host*>(user)->log_lines;
}

void OnAnswer(const char* json, void*) {
    std::printf("answer: %s\n", json);
}

void OnVoiceError(const char* json, void*) {
    std::printf("voice error: %s\n", json);
}

}  // namespace

int main() {
    Host host;
    IVoiceHelper* helper = CreateVoiceHelper();
    host.Expect(helper != nullptr, "CreateVoiceHelper gives an assistant");
    if (!helper) return 1;
    // Registered before the first wake, so the recorded states begin with the very first change.
    helper->SetLogCallback(OnLog, &host);
    helper->SetStateChangedCallback(OnState, &host);
    helper->SetLLMCallback(OnAnswer, &host);
    helper->SetVoiceErrorCallback(OnVoiceError, &host);

    host.Expect(helper->GetState() == 0, "a new assistant is closed");
    helper->OnWakeEvent(true);
    host.Expect(helper->GetState() == 1, "a silent wake waits for input");
    // This program never sets up a model connection, so false is the right answer here.
    host.Expect(!helper->SendQueryToLLM(R"({"query":"hello"})"),
                "a query without a model connection is refused");
    helper->OnManualClose();
    host.Expect(helper->GetState() == 0, "a manual close closes it");
    // Compares the whole list, so an extra, missing or reordered change fails. It also requires
    // both callbacks to have run by the time OnManualClose() returns.
    host.Expect(host.states == std::vector<std::pair<int, int>>{{1, 3}, {0, 0}},
                "the state callback saw (1,3) then (0,0)");

    TalvenHelper* handle = talven_from_voice_helper(helper);
    host.Expect(talven_get_state(handle) == 0, "the C interface sees the same assistant");
    TalvenRoundLatency latency{};
    // The call succeeds even without a round. The struct starts zeroed, so the -1 in round_ms must
    // have been written by the library.
    host.Expect(talven_get_round_latency(handle, &latency) == 1 && latency.round == 0 &&
                    latency.round_ms == -1,
                "no round has been measured yet");

    TalvenDispatchMessages(0);
    // The handle is not used past this point. The log count is checked afterwards, so lines logged
    // during destruction count too, and host must still exist.
    DestroyVoiceHelper(helper);
    host.Expect(host.log_lines > 0, "the library logged through the host's callback");
    std::printf("%s\n", host.failures == 0 ? "example host passed" : "example host FAILED");
    return host.failures == 0 ? 0 : 1;
}
