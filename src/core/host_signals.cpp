// Signals that steer the conversation: the host's wake and close events, and the stop, quit and
// action signals inside model messages.
#include "core/ai_voice_helper.h"

#include "util/logger.h"
#include "util/peer_text.h"

namespace talven {

void ai_voice_helper::OnWakeEvent(bool silent) {
    const std::int32_t current = state.load();
    if (current == kClosed) {
        // Stored ahead of the state change, so code reacting to WaitingForInput already finds the
        // kind of this wake.
        silent_wake.store(silent);
        // Two wakes racing open the assistant once.
        if (!ChangeStateFrom(kClosed, kWaitingForInput, silent ? kQuiet : kNormal)) return;
        // The state is already WaitingForInput while the voice chat is being requested, so a
        // failed start needs OnRTCStartFailed to deal with an assistant that counts as open.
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
        // While the assistant is closed, the Closed check in onLLMResponse drops late answers.
        // After a new wake that check no longer helps, and this id does: if round "a" was closed,
        // its messages are still recognised by trace id "a". With no active trace the stale id
        // becomes empty, which matches nothing.
        stale_trace_id = active_trace_id;
        active_trace_id.clear();
        Log(LogLevel::DEBUG, "[ai_voice_helper] Marked stale trace_id: ", stale_trace_id);
    }
    SetVADTimeoutDetection(false);
    // This change names no expected state, unlike those for stop and quit: a close by the user
    // applies to any round that has started meanwhile.
    ChangeState(kClosed, kNormal);
    ForgetVoiceChatRequests();
    StopRTCSession();
}

void ai_voice_helper::HandleStopSignal() {
    // This value is also what the final change expects to find. If the user closes the assistant
    // while playback is being stopped, the state no longer equals it and Closed stands.
    const std::int32_t current = state.load();
    Log(LogLevel::DEBUG, "[ai_voice_helper] HandleStopSignal, current state: ", StateName(current));
    if (current != kModelResponse && current != kTTSPlaying) {
        Log(LogLevel::DEBUG,
            "[ai_voice_helper] Stop signal ignored in state: ", StateName(current));
        return;
    }
    Log(LogLevel::INFO, "[ai_voice_helper] 收到停止信号，打断 TTS 播放");
    StopTTS();
    first_chunk_received.store(false);
    ResetTTSFirstAudio();
    CancelPendingASRMerge();
    ResetRoundGuards();
    // A close or another signal that came first wins.
    if (!ChangeStateFrom(current, kWaitingForInput, kQuiet)) return;
    Log(LogLevel::DEBUG, "[ai_voice_helper] 停止信号处理完成，已切换到 WaitingForInput 状态");
}

void ai_voice_helper::HandleQuitSignal() {
    {
        // Suppression is checked before anything is touched, so playback, idle detection and the
        // round carry on. The message still ends in onLLMResponse, which returns after this call
        // and delivers nothing to the host.
        std::lock_guard lock(suppressed_signals_mutex);
        if (suppressed_signals.count("quit") != 0) {
            Log(LogLevel::INFO, "[ai_voice_helper] Signal 'quit' is suppressed, ignored");
            return;
        }
    }
    const std::int32_t current = state.load();
    Log(LogLevel::DEBUG, "[ai_voice_helper] HandleQuitSignal, current state: ", StateName(current));
    if (current != kModelResponse && current != kTTSPlaying) {
        Log(LogLevel::DEBUG,
            "[ai_voice_helper] Quit signal ignored in state: ", StateName(current));
        return;
    }
    Log(LogLevel::INFO, "[ai_voice_helper] 收到退出信号，关闭语音助手");
    StopTTS();
    first_chunk_received.store(false);
    CancelPendingASRMerge();
    SetVADTimeoutDetection(false);
    if (!ChangeStateFrom(current, kClosed, kNormal)) {
        // The round ended first (or was closed): detection must follow that state.
        SyncIdleDetection(false);
        return;
    }
    // Reached only by the call that made the change to Closed; a quit that lost the race has
    // returned above and leaves the session to whoever won.
    ForgetVoiceChatRequests();
    StopRTCSession();
    Log(LogLevel::INFO, "[ai_voice_helper] 退出信号处理完成，已关闭语音助手");
}

// Unlike a stop, an action leaves playback and the round guards alone and only moves the state.
// onLLMResponse calls it before delivering the piece, so the host receives the action when the
// assistant is no longer in the answering state.
void ai_voice_helper::HandleActionSignal(const LLMResponse& response) {
    Log(LogLevel::INFO,
        "[ai_voice_helper] HandleActionSignal: ", PeerTextForLog(response.send_client_action),
        ", current state: ", StateName(state.load()));
    // An action never reopens an assistant the user has closed in the meantime.
    if (!ChangeStateUnlessClosed(kWaitingForInput, kQuiet)) return;
    Log(LogLevel::DEBUG, "[ai_voice_helper] Action 信号处理完成，已切换到 WaitingForInput 状态");
}

}  // namespace talven
