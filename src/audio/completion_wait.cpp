#include "audio/completion_wait.h"

#include "util/logger.h"

#include <utility>

namespace talven {

bool CompletionWait::EndIfDue(std::int64_t now_ns, bool endpoint_lost,
                              std::int64_t last_progress_ns,
                              const std::function<bool()>& holds_audio) {
    if (!armed_.load()) return false;
    bool drain_given_up = false;
    if (!endpoint_lost) {
        if (open_sources_.load() != 0) return false;
        if (holds_audio()) {
            // A device that stopped taking frames would hold the wait for ever: bounded.
            const std::int64_t bound = std::chrono::nanoseconds(kDrainBound).count();
            if (now_ns - last_progress_ns < bound || now_ns - wait_start_ns_.load() < bound) {
                return false;
            }
            drain_given_up = true;
        }
    }
    const std::int64_t waited_ms = (now_ns - wait_start_ns_.load()) / 1000000;
    if (waited_ms < kCompletionMinWait.count()) return false;
    // The exchange keeps a Stop or a second wake from firing it twice.
    if (!armed_.exchange(false)) return false;
    if (drain_given_up) {
        Log(LogLevel::WARN, "[WASAPIRenderer] 端点 ", kDrainBound.count(),
            " ms 未播完最后的音频，视为播放完成");
    }
    if (endpoint_lost) {
        Log(LogLevel::DEBUG, "[WASAPIRenderer] 输出端点缺失，视为播放完成 (等待了 ", waited_ms,
            " ms)");
    } else {
        Log(LogLevel::DEBUG, "[WASAPIRenderer] 队列已空，播放完成 (等待了 ", waited_ms, " ms)");
    }
    return true;
}

void CompletionWait::SetCallback(std::function<void()> callback) {
    std::lock_guard lock(callback_mutex_);
    callback_ = std::move(callback);
}

void CompletionWait::RunCallback() {
    std::function<void()> callback;
    {
        std::lock_guard lock(callback_mutex_);
        callback = callback_;
    }
    if (!callback) return;
    try {
        callback();
    } catch (...) {
        // The owner's callback must not end the render thread.
    }
}

}  // namespace talven
