// How a renderer plays out its queue, judged from what each write put into the endpoint and when:
// which gaps the sound had (counted in underrun_stats.h), when a starting stretch of audio may
// play, and when the endpoint buffer must grow.
//
// Stretches: audio written with pauses shorter than kStretchPause between its pieces is one
// stretch; zeros inside one are a queue starvation. A longer pause, a clear of the queue or the
// end of a reply ends it.
//
// Jitter target: a new stretch (and a stretch resuming after a starvation) starts to play once its
// queued audio reaches the target, or once its first piece has waited that long. The target
// starts at kJitterStart, grows by kJitterStep at each starvation up to kJitterMax, and shrinks by
// kJitterStep / 2 per kJitterShrinkAfter without one.
//
// Growth: kUnderrunsToGrow endpoint underruns within kUnderrunGrowWindow double the endpoint
// buffer, up to kMaxBufferDuration, the way sound servers raise their watermark.
//
// Gaps are logged at most once per kUnderrunLogInterval, each line with the gaps since the last.
//
// Threads: used by one thread at a time (the renderer's render_mutex_); Figures from any thread.
// Times are steady-clock nanoseconds.
#pragma once

#include "audio/underrun_stats.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace talven {

class PlayoutPolicy {
  public:
    static constexpr std::chrono::milliseconds kBufferDuration{20};
    static constexpr std::chrono::milliseconds kMaxBufferDuration{160};
    static constexpr int kUnderrunsToGrow = 2;
    static constexpr std::chrono::seconds kUnderrunGrowWindow{10};
    static constexpr std::chrono::seconds kUnderrunLogInterval{10};
    // Zeros between two pieces of audio count as a starvation when shorter than this; a longer
    // pause ends the stretch.
    static constexpr std::chrono::milliseconds kStretchPause{200};
    static constexpr std::chrono::milliseconds kJitterStart{20};
    static constexpr std::chrono::milliseconds kJitterStep{20};
    static constexpr std::chrono::milliseconds kJitterMax{100};
    static constexpr std::chrono::seconds kJitterShrinkAfter{20};

    PlayoutPolicy();

    // Rate of the open endpoint; nothing is counted at rate 0.
    void SetDeviceRate(std::uint32_t rate) { device_rate_ = rate; }

    // Playing starts: no stretch is open and the queue's `clears` so far are handled; the first
    // start sets the jitter target to kJitterStart.
    void Start(std::uint64_t clears, std::int64_t now_ns);

    // The endpoint was emptied (reset or reopened): no underrun can follow the last write.
    void NoteEndpointEmptied() { endpoint_tail_is_audio_ = false; }
    // Before a write: an endpoint underrun is a step that comes later than the audio the last
    // write left buffered lasts. Counts it, and asks for growth when they come too often.
    void CheckEndpointUnderrun(std::int64_t now_ns);
    // A write of `frames` frames, the first `audio_frames` of them audio, that left `padding`
    // frames in the endpoint; `clears_at_read`: the queue's clears when its samples were taken.
    // Counts a starvation when audio returns to a stretch that ran dry (and raises the jitter
    // target); ends a stretch after kStretchPause of zeros.
    void NoteWrite(std::size_t audio_frames, std::size_t frames, std::uint32_t padding,
                   std::int64_t now_ns, std::uint64_t clears_at_read);
    // Ends the stretch when `clears` (the queue's count of clears) shows one not yet handled.
    void EndStretchOnClear(std::uint64_t clears);
    void EndStretch();

    // While a stretch is starting, the jitter target it has to reach, in nanoseconds; nullopt
    // while one plays. Lets the target shrink first when it is due.
    std::optional<std::int64_t> StartThresholdNs(std::int64_t now_ns);

    // Endpoint underruns have asked for a larger buffer.
    bool GrowthDue() const { return grow_requested_; }
    // Doubles the buffer requested at the next open (up to kMaxBufferDuration) and starts a new
    // growth window; returns the duration before.
    std::int64_t GrowBuffer(std::int64_t now_ns);
    // The reopen with the grown buffer failed: back to `duration`.
    void UndoGrowth(std::int64_t duration) { buffer_duration_ = duration; }
    // Endpoint buffer to request, in hundred-nanosecond units.
    std::int64_t BufferDuration() const { return buffer_duration_; }

    // The open endpoint's latency, for the figures.
    void NoteStreamLatency(int ms);
    UnderrunFigures Figures() const { return underruns_.Figures(); }

  private:
    void CountStretch(std::size_t audio_frames, std::size_t frames, std::int64_t now_ns);
    void SetJitterTarget(std::int64_t ms, std::int64_t now_ns);
    void LogUnderruns(std::int64_t now_ns);

    std::uint32_t device_rate_ = 0;
    std::int64_t buffer_duration_;
    UnderrunStats underruns_;
    bool endpoint_tail_is_audio_ = false;  // the last write ended with audio
    std::int64_t last_release_ns_ = 0;
    std::uint32_t padding_after_release_ = 0;
    std::int64_t growth_window_start_ns_ = 0;
    int underruns_in_window_ = 0;
    bool grow_requested_ = false;
    bool in_stretch_ = false;       // audio was written and no pause of kStretchPause followed
    std::uint64_t dry_frames_ = 0;  // zeros written since the last audio of the stretch
    std::uint64_t clears_handled_ = 0;
    std::int64_t last_underrun_log_ns_ = 0;
    std::int64_t jitter_target_ms_ = 0;
    std::int64_t jitter_changed_ns_ = 0;
    UnderrunFigures logged_underruns_;
};

}  // namespace talven
