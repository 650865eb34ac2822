/*
 * Turns steady-clock nanosecond stamps into whole milliseconds, one round at a time: a start
 * resets the figures and opens the round, the first token and the first audio each fill their
 * figure once, and the end closes it.
 */
#include "core/round_latency.h"

namespace talven {
namespace {

// Rounds down, so 1'999'999 ns gives 1. A stamp at or before the start gives 0, because a negative
// result would read as unmeasured.
std::int64_t Milliseconds(std::int64_t from_ns, std::int64_t to_ns) {
    return to_ns > from_ns ? (to_ns - from_ns) / 1'000'000 : 0;
}

}  // namespace

void RoundLatencyRecorder::StartRound(std::int64_t sent_ns) {
    std::lock_guard lock(mutex_);
    // Taken before the reset below, which would otherwise put the round number back to 0.
    const std::uint64_t round = latest_.round + 1;
    latest_ = RoundLatency{};
    latest_.round = round;
    sent_ns_ = sent_ns;
    running_ = true;
}

void RoundLatencyRecorder::FirstToken(std::int64_t now_ns) {
    std::lock_guard lock(mutex_);
    if (running_ && latest_.first_token_ms < 0) {
        latest_.first_token_ms = Milliseconds(sent_ns_, now_ns);
    }
}

void RoundLatencyRecorder::FirstAudio(std::int64_t now_ns) {
    std::lock_guard lock(mutex_);
    if (running_ && latest_.first_audio_ms < 0) {
        latest_.first_audio_ms = Milliseconds(sent_ns_, now_ns);
    }
}

void RoundLatencyRecorder::EndRound(std::int64_t now_ns) {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    latest_.round_ms = Milliseconds(sent_ns_, now_ns);
    running_ = false;
}

RoundLatency RoundLatencyRecorder::Latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

}  // namespace talven
