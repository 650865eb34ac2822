// Signals that steer the conversation: the host's wake and close events, and the stop, quit and
// action signals inside model messages.
#include "core/ai_voice_helper.h"

#include "core/host_call.h"
#include "util/logger.h"
#include "util/peer_text.h"
#include "util/test_point.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace talven {

bool ai_voice_helper::CloseAssistant(std::int32_t from, std::int32_t reason, bool stop_session) {
    {
        std::lock_guard lock(close_mutex);
        closing_threads.push_back(std::this_thread::get_id());
    }
    // Read while the assistant is still open: no wake can ask for a new chat before the change.
    const std::string wanted_room = WantedVoiceChatRoom();
    std::int32_t old_state = from;
    bool closed;
    if (from == kAnyOpenState) {
        old_state = state.load();
        do {
            closed = old_state != kClosed;
        } while (closed && !state.compare_exchange_weak(old_state, kClosed));
    } else {
        closed = state.compare_exchange_strong(old_state, kClosed);
    }
    if (closed) {
        closes.fetch_add(1);
        TALVEN_TEST_POINT("close.state_closed");
        ForgetVoiceChatRequest(wanted_room);
        if (stop_session) StopRTCSession();
    }
    const auto me = std::this_thread::get_id();
    {
        std::lock_guard lock(close_mutex);
        closing_threads.erase(std::find(closing_threads.begin(), closing_threads.end(), me));
        reporting_threads.push_back(me);
    }
    close_finished.notify_all();
    TALVEN_TEST_POINT("close.reporting");
    // A wake that reopened the assistant meanwhile has told the host so; Closed, reported after
    // that, would tell the host the opposite of the state it is in.
    if (closed && state.load() == kClosed) OnStateChanged(old_state, kClosed, reason);
    int wake = 0;
    {
        std::lock_guard lock(close_mutex);
        reporting_threads.erase(std::find(reporting_threads.begin(), reporting_threads.end(), me));
        if (closing_threads.empty() && reporting_threads.empty()) {
            wake = std::exchange(deferred_wake, 0);
        }
    }
    if (wake != 0) {
        Log(LogLevel::DEBUG, "[ai_voice_helper] Wake deferred during the close, running it now");
        OnWakeEvent(wake == 2);
    }
    return closed;
}

void ai_voice_helper::WaitForCloseToFinish() {
    // Inside a host callback the close may be joining this very thread (the room's event
    // thread, say): waiting there would never end.
    if (InsideHostCallback()) return;
    std::unique_lock lock(close_mutex);
    const auto finished = [this] {
        return closing_threads.empty() ||
               std::find(closing_threads.begin(), closing_threads.end(),
                         std::this_thread::get_id()) != closing_threads.end();
    };
    if (finished()) return;
    lock.unlock();
    TALVEN_TEST_POINT("close.wake_waits");
    lock.lock();
    close_finished.wait(lock, finished);
}

void ai_voice_helper::OnWakeEvent(bool silent) {
    // A close still stopping on another thread would forget this wake's voice chat, and its
    // stop request would name this wake's room. Inside a host callback that close may be joining
    // this very thread, so the wake cannot wait for it: the close runs it once it has told the
    // host (or, once stopped, while it is telling the host), which would otherwise hear "Closed"
    // last about an assistant that is open.
    if (InsideHostCallback()) {
        std::lock_guard lock(close_mutex);
        const auto other = [me = std::this_thread::get_id()](std::thread::id id) {
            return id != me;
        };
        if (std::any_of(closing_threads.begin(), closing_threads.end(), other) ||
            std::any_of(reporting_threads.begin(), reporting_threads.end(), other)) {
            deferred_wake = silent ? 2 : 1;
            return;
        }
    }
    WaitForCloseToFinish();
    const std::int32_t current = state.load();
    if (current == kClosed) {
        silent_wake.store(silent);
        // Two wakes racing open the assistant once.
        if (!ChangeStateFrom(kClosed, kWaitingForInput, silent ? kQuiet : kNormal)) return;
        bool fell_back = false;
        if (!CallStartVoiceChat(&fell_back)) {
            Log(LogLevel::ERROR, "[ai_voice_helper] Failed to call StartVoiceChat");
            // The start fell back already: this fallback only logs, since closing again would
            // close an assistant the host woke again from inside that close's state callback.
            if (fell_back) {
                LogRTCStartFailed();
            } else {
                OnRTCStartFailed();
            }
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
    CloseAssistant(kAnyOpenState, kNormal, true);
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
    if (!CloseAssistant(current, kNormal, true)) {
        // The round ended first (or was closed): detection must follow that state.
        SyncIdleDetection(false);
        return;
    }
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
