// The host's wake and close events.
#include "core/ai_voice_helper.h"

#include "util/logger.h"

namespace talven {

void ai_voice_helper::OnWakeEvent(bool silent) {
    const std::int32_t current = state.load();
    if (current == kClosed) {
        silent_wake.store(silent);
        ChangeState(kWaitingForInput, silent ? kQuiet : kNormal);
        if (!CallStartVoiceChat()) {
            Log(LogLevel::ERROR, "[ai_voice_helper] Failed to call StartVoiceChat");
            OnRTCStartFailed();
        }
    } else if (current == kWaitingForInput) {
        Log(LogLevel::DEBUG, "[ai_voice_helper] Wake event in WaitingForInput, reset");
    }
}

void ai_voice_helper::OnManualClose() {
    const std::int32_t current = state.load();
    Log(LogLevel::DEBUG, "[ai_voice_helper] OnManualClose, current state: ", StateName(current));
    if (current == kClosed || tearing_down.load()) {
        Log(LogLevel::INFO,
            "[ai_voice_helper] OnManualClose skipped, already closed or tearing down");
        return;
    }
    CancelPendingASRMerge();
    {
        std::lock_guard lock(trace_mutex);
        stale_trace_id = active_trace_id;
        active_trace_id.clear();
        Log(LogLevel::DEBUG, "[ai_voice_helper] Marked stale trace_id: ", stale_trace_id);
    }
    SetVADTimeoutDetection(false);
    ChangeState(kClosed, kNormal);
    StopRTCSession();
}

}  // namespace talven
