// Idle timeouts: while the assistant waits for input, a thread notices idleness, tells the host
// once and then closes the assistant.
#include "core/ai_voice_helper.h"
#include "core/host_call.h"

#include "util/clock.h"
#include "util/logger.h"

#include <exception>

namespace talven {

void ai_voice_helper::SetVADTimeoutDetection(bool enable) {
    // Only a call that flips the flag goes on. Enabling detection twice therefore does not restart
    // an idle period already under way.
    if (vad_timeout_enabled.exchange(enable) == enable) return;
    if (!enable) {
        first_timeout_fired.store(false);
        Log(LogLevel::INFO, "[ai_voice_helper] VAD timeout detection disabled");
        timeout_cv.notify_all();
        return;
    }
    ResetTimeoutTimer();
    // Disabling does not end the thread, it only makes the loop skip its checks. A later enable
    // usually finds it running, and this call then returns at once.
    StartTimeoutThread();
    Log(LogLevel::INFO, "[ai_voice_helper] VAD timeout detection enabled");
}

void ai_voice_helper::ResetTimeoutTimer() {
    {
        std::lock_guard lock(timeout_mutex);
        // The stamp and the notice flag are reset together, so each new idle period starts from
        // zero and gets a notice of its own before it can close the assistant.
        last_activity_ns = SteadyNowNs();
        first_timeout_fired.store(false);
    }
    Log(LogLevel::DEBUG, "[ai_voice_helper] Timeout timer reset");
}

void ai_voice_helper::TimeoutCheckLoop() {
    const LibraryThreadScope library_thread;
    Log(LogLevel::INFO, "[ai_voice_helper] Timeout check thread started");
    while (timeout_thread_running.load()) {
        {
            std::unique_lock lock(timeout_wait_mutex);
            // Wake-ups before the period is over (detection switched off) only matter for stop.
            timeout_cv.wait_for(lock, timings_.idle_check_period,
                                [this] { return !timeout_thread_running.load(); });
        }
        if (!timeout_thread_running.load()) break;
        if (!vad_timeout_enabled.load()) continue;
        std::int64_t started;
        {
            std::lock_guard lock(timeout_mutex);
            started = last_activity_ns;
        }
        const std::int64_t elapsed_ms = (SteadyNowNs() - started) / 1'000'000;
        if (!first_timeout_fired.load() && elapsed_ms >= timings_.idle_notice_after.count()) {
            first_timeout_fired.store(true);
            Log(LogLevel::INFO, "[ai_voice_helper] First timeout triggered, elapsed=", elapsed_ms,
                "ms");
            OnVADTimeout(1);
        } else if (first_timeout_fired.load() && elapsed_ms >= timings_.idle_close_after.count()) {
            Log(LogLevel::INFO, "[ai_voice_helper] Second timeout triggered, elapsed=", elapsed_ms,
                "ms");
            OnVADTimeout(2);
        }
    }
    Log(LogLevel::INFO, "[ai_voice_helper] Timeout check thread stopped");
}

void ai_voice_helper::OnVADTimeout(int timeout_type) {
    const std::int32_t current = state.load();
    Log(LogLevel::INFO, "[ai_voice_helper] OnVADTimeout, timeout_type=", timeout_type,
        ", state=", StateName(current));
    if (current != kWaitingForInput) {
        Log(LogLevel::WARN, "[ai_voice_helper] OnVADTimeout ignored, not in WaitingForInput state");
        return;
    }
    if (vad_timeout_suppressed.load()) {
        Log(LogLevel::INFO, "[ai_voice_helper] OnVADTimeout suppressed (large panel open)");
        ResetTimeoutTimer();
        return;
    }
    if (slow_lane.load()) {
        Log(LogLevel::INFO, "[ai_voice_helper] OnVADTimeout ignored, in slow lane");
        ResetTimeoutTimer();
        return;
    }
    // A round that began since the state was read wins over the timeout.
    if (timeout_type == 1) {
        Log(LogLevel::INFO, "[ai_voice_helper] First timeout (13s): notifying proxy");
        ChangeStateFrom(kWaitingForInput, kWaitingForInput, kIdleNotice);
    } else if (timeout_type == 2) {
        Log(LogLevel::INFO, "[ai_voice_helper] Second timeout (18s): closing voice assistant");
        SetVADTimeoutDetection(false);
        if (!CloseAssistant(kWaitingForInput, kIdleClose, true)) SyncIdleDetection(false);
    }
}

void ai_voice_helper::StartTimeoutThread() {
    // Another thread may enter WaitingForInput while the assistant is being destroyed; once
    // `alive` is clear no thread starts that the destructor would not join.
    std::lock_guard lock(timeout_thread_mutex);
    if (!alive.load() || timeout_thread_running.exchange(true)) return;
    // Assigning to a std::thread that is still joinable ends the program, so an earlier thread is
    // joined first.
    if (timeout_thread.joinable()) timeout_thread.join();
    try {
        timeout_thread = std::thread(&ai_voice_helper::TimeoutCheckLoop, this);
    } catch (const std::exception& e) {
        // Otherwise the flag would stand for a thread that does not exist, and later starts would
        // return early.
        timeout_thread_running.store(false);
        Log(LogLevel::ERROR, "[ai_voice_helper] Failed to start timeout thread: ", e.what());
    }
}

void ai_voice_helper::StopTimeoutThread() {
    std::thread thread;
    {
        std::lock_guard lock(timeout_thread_mutex);
        timeout_thread_running.store(false);
        // The handle is moved out so that the join below happens without this mutex. A thread
        // being joined while it waits for the mutex in StartTimeoutThread would otherwise never
        // finish.
        thread = std::move(timeout_thread);
    }
    {
        // Taking the wait mutex orders the store before the thread's predicate check.
        std::lock_guard lock(timeout_wait_mutex);
    }
    timeout_cv.notify_all();
    if (thread.joinable()) thread.join();
}

}  // namespace talven
