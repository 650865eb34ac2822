// Conversation state changes, the two round guards and the trace bookkeeping.
#include "core/ai_voice_helper.h"
#include "core/host_call.h"

#include "util/clock.h"
#include "util/logger.h"
#include "util/peer_text.h"
#include "util/test_point.h"

namespace talven {

// Moves the conversation between its states and decides when a round has ended. The three
// ChangeState variants swap the atomic state under different conditions and pass the old and new
// values to OnStateChanged, which ends the latency round, aligns idle detection and tells the
// host. A round returns to waiting through TryTransitionToWaiting once llm_done and tts_done are
// both set, in whichever order onTTSComplete and SetTTSPlaybackDone run. ResetRoundGuards has to
// clear both flags between rounds, or a finished round would end the next one early.
const char* StateName(std::int32_t state) {
    switch (state) {
        case kClosed:
            return "Closed";
        case kWaitingForInput:
            return "WaitingForInput";
        case kSpeechInput:
            return "SpeechInput";
        case kModelResponse:
            return "ModelResponse";
        case kTTSPlaying:
            return "TTSPlaying";
        default:
            return "Unknown";
    }
}

// Swaps without a condition, so it can also leave Closed. The exchange returns exactly the state
// that was replaced, even when other threads change it at the same moment.
void ai_voice_helper::ChangeState(std::int32_t new_state, std::int32_t reason) {
    OnStateChanged(state.exchange(new_state), new_state, reason);
}

bool ai_voice_helper::ChangeStateFrom(std::int32_t expected, std::int32_t new_state,
                                      std::int32_t reason) {
    std::int32_t old_state = expected;
    // The strong form is needed because there is no retry loop: a weak exchange may fail although
    // the state matches. On failure nothing is reported.
    if (!state.compare_exchange_strong(old_state, new_state)) return false;
    OnStateChanged(old_state, new_state, reason);
    return true;
}

bool ai_voice_helper::ChangeStateUnlessClosed(std::int32_t new_state, std::int32_t reason) {
    std::int32_t old_state = state.load();
    do {
        // A failed exchange reloads old_state, so this test runs again before each attempt. If
        // ModelResponse was read and another thread closes first, the retry sees kClosed and
        // returns false instead of reopening.
        if (old_state == kClosed) return false;
    } while (!state.compare_exchange_weak(old_state, new_state));
    OnStateChanged(old_state, new_state, reason);
    return true;
}

void ai_voice_helper::OnStateChanged(std::int32_t old_state, std::int32_t new_state,
                                     std::int32_t reason) {
    if (old_state == new_state) {
        // Only the idle notice is reported without a change: the host is told the user is idle.
        if (reason == kIdleNotice) {
            if (const StateCallback cb = state_changed(); cb.callback) {
                CallHost("StateChangedCallback",
                         [&] { cb.callback(new_state, reason, cb.user_data); });
            }
        }
        return;
    }
    if (new_state == kWaitingForInput || new_state == kClosed) {
        round_latency.EndRound(SteadyNowNs());
        // The round is over, answered or not: no answer of it is awaited any more.
        awaiting_answer_socket.store(0);
    }
    Log(LogLevel::DEBUG, "[ai_voice_helper] State changed: ", StateName(old_state), " -> ",
        StateName(new_state));
    if (new_state == kWaitingForInput || old_state == kWaitingForInput) {
        SyncIdleDetection(new_state == kWaitingForInput);
    }
    SyncRoundDeadline(new_state);
    if (const StateCallback cb = state_changed(); cb.callback) {
        CallHost("StateChangedCallback", [&] { cb.callback(new_state, reason, cb.user_data); });
    }
}

// Changes racing on other threads may switch detection in any order; each change re-reads the
// state after switching, until detection and state agree, so the last switch always follows
// the final state. Every entry into waiting starts a new idle period.
void ai_voice_helper::SyncIdleDetection(bool entered_waiting) {
    if (entered_waiting) ResetTimeoutTimer();
    for (;;) {
        const bool waiting = state.load() == kWaitingForInput;
        SetVADTimeoutDetection(waiting);
        // Example: this thread reads waiting, another leaves waiting and switches detection off,
        // then this one switches it on. The second read disagrees, and the next pass switches it
        // off.
        if ((state.load() == kWaitingForInput) == waiting) return;
    }
}

bool ai_voice_helper::TryTransitionToWaiting() {
    const bool llm = llm_done.load();
    const bool tts = tts_done.load();
    const std::int32_t current = state.load();
    Log(LogLevel::INFO, "[ai_voice_helper] TryTransitionToWaiting: llm_done=", llm ? 1 : 0,
        ", tts_done=", tts ? 1 : 0, ", state=", StateName(current));
    // Each caller stores its own flag before both are read here, so of two racing callers at least
    // one sees both set. If both do, the exchange lets only one of them make the change.
    if (llm && tts && (current == kModelResponse || current == kTTSPlaying)) {
        Log(LogLevel::INFO, "[ai_voice_helper] Both conditions met, transition to WaitingForInput");
        return ChangeStateFrom(current, kWaitingForInput, kQuiet);
    }
    return false;
}

void ai_voice_helper::ResetRoundGuards() {
    round_number.fetch_add(1);
    llm_done.store(false);
    tts_done.store(false);
    Log(LogLevel::DEBUG, "[ai_voice_helper] Round guards reset");
}

void ai_voice_helper::onTTSComplete() {
    const std::int32_t current = state.load();
    const char* name = StateName(current);
    Log(LogLevel::DEBUG, "[ai_voice_helper] onTTSComplete (LLM done), current state: ", name);
    llm_done.store(true);
    // The answer is complete: a later reconnection has nothing of this round to report lost.
    awaiting_answer_socket.store(0);
    if (current == kSpeechInput || current == kModelResponse) {
        Log(LogLevel::DEBUG, "[ai_voice_helper] LLM done, transition to TTSPlaying");
        ChangeStateFrom(current, kTTSPlaying, kNormal);
    } else if (slow_lane.load() && current == kWaitingForInput) {
        Log(LogLevel::DEBUG,
            "[ai_voice_helper] 慢车道模式, LLM done, transition WaitingForInput -> TTSPlaying");
        ChangeStateFrom(current, kTTSPlaying, kNormal);
    } else {
        Log(LogLevel::WARN, "[ai_voice_helper] onTTSComplete: unexpected state ", name,
            ", skip TTSPlaying transition");
    }
    TryTransitionToWaiting();
    first_chunk_received.store(false);
}

void ai_voice_helper::SetTTSPlaybackDone(bool done) {
    tts_done.store(done);
    Log(LogLevel::INFO, "[ai_voice_helper] SetTTSPlaybackDone: ", done ? "true" : "false");
    if (done) TryTransitionToWaiting();
}

void ai_voice_helper::ResetStateAfterLLMError(const char* code, const std::string& message) {
    const std::int32_t current = state.load();
    Log(LogLevel::WARN, "[ai_voice_helper] ResetStateAfterLLMError: code=", code ? code : "UNKNOWN",
        ", state=", StateName(current), ", message=", PeerTextForLog(message));
    awaiting_answer_socket.store(0);
    StopTTS();
    TALVEN_TEST_POINT("llm_error.speech_stopped");
    first_chunk_received.store(false);
    CancelPendingASRMerge();
    slow_lane.store(false);
    ResetRoundGuards();
    // Room audio may have reached the speech client while speech stopped: the next answer's
    // first audio is still its first.
    ResetTTSFirstAudio();
    {
        std::lock_guard lock(trace_send_times_mutex);
        trace_send_times.clear();
    }
    if (current != kSpeechInput && current != kModelResponse && current != kTTSPlaying) return;
    // The guards are clear now: a round that moved on while speech stopped ("[done]" taking it to
    // TTSPlaying) could never complete, so it ends here from whichever round state it reached.
    std::int32_t now = state.load();
    while (now == kSpeechInput || now == kModelResponse || now == kTTSPlaying) {
        if (ChangeStateFrom(now, kWaitingForInput, kQuiet)) return;
        now = state.load();
    }
}

bool ai_voice_helper::IsCurrentRound(const std::string& trace_id) {
    std::lock_guard lock(trace_mutex);
    // An empty id on either side matches: with "a1" active, "a1" and "" pass while "b2" does not.
    return active_trace_id.empty() || trace_id.empty() || active_trace_id == trace_id;
}

}  // namespace talven
