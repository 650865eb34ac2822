// The merge window for final speech recognition results and its re-armable one-shot timer.
#include "core/ai_voice_helper.h"
#include "core/host_call.h"

#include "util/clock.h"
#include "util/logger.h"

namespace talven {

// Runs a one-shot deadline on its own thread and closes the merge window when it passes. Arming
// and cancelling edit the timer fields under merge_timer_mutex and wake MergeTimerLoop, which
// reads them again. On expiry the loop releases that mutex before the handler takes
// asr_merge_mutex, so the two are never nested.
void ai_voice_helper::ArmAsrMergeTimer(std::int64_t milliseconds) {
    {
        std::lock_guard lock(merge_timer_mutex);
        if (merge_timer_stop) return;
        merge_timer_armed = true;
        // Arming again replaces the earlier deadline. For example, 1500 ms adds 1,500,000,000 ns,
        // and zero or less is due at once. The clock must share steady_clock's epoch, which the
        // loop assumes.
        merge_timer_deadline = SteadyNowNs() + milliseconds * 1'000'000;
        ++merge_timer_generation;
    }
    merge_timer_cv.notify_all();
}

void ai_voice_helper::CancelAsrMergeTimer() {
    {
        std::lock_guard lock(merge_timer_mutex);
        merge_timer_armed = false;
        ++merge_timer_generation;
    }
    merge_timer_cv.notify_all();
}

void ai_voice_helper::MergeTimerLoop() {
    const LibraryThreadScope library_thread;
    std::unique_lock lock(merge_timer_mutex);
    while (!merge_timer_stop) {
        if (!merge_timer_armed) {
            merge_timer_cv.wait(lock, [this] { return merge_timer_stop || merge_timer_armed; });
            continue;
        }
        const std::uint64_t generation = merge_timer_generation;
        const std::int64_t deadline = merge_timer_deadline;
        const auto unchanged = [&] {
            return !merge_timer_stop && merge_timer_armed && merge_timer_generation == generation &&
                   merge_timer_deadline == deadline;
        };
        const auto deadline_point =
            std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
        merge_timer_cv.wait_until(lock, deadline_point, [&] { return !unchanged(); });
        if (!unchanged() || std::chrono::steady_clock::now() < deadline_point) continue;
        merge_timer_armed = false;
        lock.unlock();
        OnAsrMergeTimerExpired();
        lock.lock();
    }
}

// Must not run on the timer thread, which cannot join itself.
void ai_voice_helper::StopMergeTimerThread() {
    {
        std::lock_guard lock(merge_timer_mutex);
        merge_timer_stop = true;
        merge_timer_armed = false;
        ++merge_timer_generation;
    }
    merge_timer_cv.notify_all();
    if (merge_timer_thread.joinable()) merge_timer_thread.join();
}

void ai_voice_helper::OnAsrMergeTimerExpired() {
    std::lock_guard lock(asr_merge_mutex);
    Log(LogLevel::INFO,
        "[ai_voice_helper] ASR merge timer expired, has_new_asr=", asr_has_new ? 1 : 0);
    if (asr_has_new) {
        // The user is still talking: wait for the next final result to re-arm the window.
        Log(LogLevel::INFO,
            "[ai_voice_helper] ASR merge: timer expired but user still speaking, keep waiting "
            "for definite");
        return;
    }
    asr_merge_pending = false;
    asr_has_new = false;
    asr_cached_text.clear();
}

void ai_voice_helper::CancelPendingASRMerge() {
    // The timer is cancelled first, but a handler already under way may still run. If it comes
    // after the clearing below, it finds nothing left to drop.
    CancelAsrMergeTimer();
    std::lock_guard lock(asr_merge_mutex);
    const bool was_open = asr_merge_pending;
    asr_merge_pending = false;
    asr_has_new = false;
    asr_cached_text.clear();
    if (was_open) Log(LogLevel::INFO, "[ai_voice_helper] Pending ASR merge cancelled");
}

}  // namespace talven
