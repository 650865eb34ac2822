/*
 * Turns what each endpoint write left behind into three judgements: whether the sound had a gap,
 * how much queued audio a starting stretch needs, and when the endpoint buffer should double. A
 * render step first calls CheckEndpointUnderrun, which judges the previous write by the clock,
 * then StartThresholdNs, and after its write NoteWrite. Gaps go both to this object's figures and
 * to the process totals. Growth is only requested here; the caller sees GrowthDue, calls
 * GrowBuffer and reopens the endpoint itself.
 */
#include "audio/playout_policy.h"

#include "util/logger.h"

#include <algorithm>

namespace talven {
namespace {

constexpr std::int64_t kHundredNsPerMs = 10000;

}  // namespace

// In hundred-nanosecond units: 20 ms becomes 20 * 10000 = 200000.
PlayoutPolicy::PlayoutPolicy() : buffer_duration_(kBufferDuration.count() * kHundredNsPerMs) {}

void PlayoutPolicy::Start(std::uint64_t clears, std::int64_t now_ns) {
    endpoint_tail_is_audio_ = false;
    EndStretch();
    clears_handled_ = clears;
    // Zero means no target was ever set. A later start keeps the target that earlier playback had
    // reached.
    if (jitter_target_ms_ == 0) SetJitterTarget(kJitterStart.count(), now_ns);
}

void PlayoutPolicy::CheckEndpointUnderrun(std::int64_t now_ns) {
    if (!endpoint_tail_is_audio_) return;
    // Longer since the last write than what it left buffered takes to play: the device played
    // that, then zeros. Told by the clock, not by an empty padding: a PulseAudio stream that ran
    // dry asks for nothing more, so its padding does not read empty.
    const std::int64_t rate = device_rate_;
    if (rate <= 0) return;
    // At 48000 Hz, 960 frames left buffered last 20000 us, so a step 25 ms after that write finds
    // a gap of 5000 us.
    const std::int64_t buffered_us =
        static_cast<std::int64_t>(padding_after_release_) * 1000000 / rate;
    const std::int64_t gap_us = (now_ns - last_release_ns_) / 1000 - buffered_us;
    if (gap_us < 1000) return;  // still playing, or shorter than a click
    // One gap counts once: nothing more is counted until another write ends with audio.
    endpoint_tail_is_audio_ = false;
    underruns_.AddEndpointUnderrun(static_cast<std::uint64_t>(gap_us));
    UnderrunStats::Process().AddEndpointUnderrun(static_cast<std::uint64_t>(gap_us));
    LogUnderruns(now_ns);

    // The window does not slide. One opened by an underrun at 5 s takes in another at 14 s and
    // asks for growth; one at 16 s opens a new window and counts as its first.
    if (now_ns - growth_window_start_ns_ > std::chrono::nanoseconds(kUnderrunGrowWindow).count()) {
        growth_window_start_ns_ = now_ns;
        underruns_in_window_ = 0;
    }
    if (++underruns_in_window_ >= kUnderrunsToGrow &&
        buffer_duration_ < kMaxBufferDuration.count() * kHundredNsPerMs) {
        grow_requested_ = true;
    }
}

std::int64_t PlayoutPolicy::GrowBuffer(std::int64_t now_ns) {
    grow_requested_ = false;
    underruns_in_window_ = 0;
    growth_window_start_ns_ = now_ns;
    const std::int64_t old_duration = buffer_duration_;
    // Steps through 20, 40, 80 and 160 ms and stays there. The old value is returned so that a
    // failed reopen can hand it to UndoGrowth.
    buffer_duration_ = std::min(buffer_duration_ * 2, kMaxBufferDuration.count() * kHundredNsPerMs);
    return old_duration;
}

void PlayoutPolicy::NoteWrite(std::size_t audio_frames, std::size_t frames, std::uint32_t padding,
                              std::int64_t now_ns, std::uint64_t clears_at_read) {
    last_release_ns_ = now_ns;
    padding_after_release_ = padding;
    // A write that ends with zeros lets the device run dry without cutting any sound.
    endpoint_tail_is_audio_ = audio_frames == frames && frames > 0;
    // A clear that came before this write's samples were taken ends the stretch before them.
    EndStretchOnClear(clears_at_read);
    CountStretch(audio_frames, frames, now_ns);
}

void PlayoutPolicy::CountStretch(std::size_t audio_frames, std::size_t frames,
                                 std::int64_t now_ns) {
    const std::uint64_t rate = device_rate_;
    if (rate == 0) return;
    if (audio_frames > 0) {
        if (in_stretch_ && dry_frames_ > 0) {
            // Counted only when audio returns, since until then the zeros may just as well follow
            // the end of the stretch. 2400 zeros at 48000 Hz give 50000 us.
            const std::uint64_t starved_us = dry_frames_ * 1000000 / rate;
            underruns_.AddStarvation(starved_us);
            UnderrunStats::Process().AddStarvation(starved_us);
            SetJitterTarget(std::min(jitter_target_ms_ + kJitterStep.count(), kJitterMax.count()),
                            now_ns);
            LogUnderruns(now_ns);
        }
        in_stretch_ = true;
        dry_frames_ = 0;
    }
    if (!in_stretch_ || audio_frames == frames) return;
    dry_frames_ += frames - audio_frames;
    // At 48000 Hz the stretch ends at 9600 zeros, which are 200 ms; they are then never counted as
    // a starvation.
    if (dry_frames_ * 1000 >= rate * static_cast<std::uint64_t>(kStretchPause.count())) {
        EndStretch();
    }
}

void PlayoutPolicy::EndStretchOnClear(std::uint64_t clears) {
    if (clears == clears_handled_) return;
    clears_handled_ = clears;
    EndStretch();
}

void PlayoutPolicy::EndStretch() {
    in_stretch_ = false;
    dry_frames_ = 0;
}

std::optional<std::int64_t> PlayoutPolicy::StartThresholdNs(std::int64_t now_ns) {
    // A stretch that ran dry does not return here, so its next audio is held back like that of a
    // new one.
    if (in_stretch_ && dry_frames_ == 0) return std::nullopt;
    if (jitter_target_ms_ > kJitterStart.count() &&
        now_ns - jitter_changed_ns_ >= std::chrono::nanoseconds(kJitterShrinkAfter).count()) {
        // SetJitterTarget restarts the clock, so a target of 60 ms needs 20 s to reach 50 ms and
        // another 20 s to reach 40 ms.
        SetJitterTarget(std::max(jitter_target_ms_ - kJitterStep.count() / 2, kJitterStart.count()),
                        now_ns);
    }
    return jitter_target_ms_ * 1000000;
}

void PlayoutPolicy::SetJitterTarget(std::int64_t ms, std::int64_t now_ns) {
    // Renewed even when the value stays: a starvation at the 100 ms limit still postpones the next
    // shrink.
    jitter_changed_ns_ = now_ns;
    if (ms == jitter_target_ms_) return;
    if (jitter_target_ms_ != 0) {
        Log(LogLevel::INFO, "[WASAPIRenderer] 抖动缓冲: ", jitter_target_ms_, " ms -> ", ms, " ms");
    }
    jitter_target_ms_ = ms;
    underruns_.SetJitterMs(static_cast<int>(ms));
    UnderrunStats::Process().SetJitterMs(static_cast<int>(ms));
}

void PlayoutPolicy::LogUnderruns(std::int64_t now_ns) {
    if (last_underrun_log_ns_ != 0 &&
        now_ns - last_underrun_log_ns_ < std::chrono::nanoseconds(kUnderrunLogInterval).count()) {
        return;
    }
    last_underrun_log_ns_ = now_ns;
    const UnderrunFigures now = underruns_.Figures();
    const UnderrunFigures& before = logged_underruns_;
    Log(LogLevel::WARN, "[WASAPIRenderer] 播放出现空隙: 端点欠载 ",
        now.endpoint_underruns - before.endpoint_underruns, " 次 ",
        (now.endpoint_gap_us - before.endpoint_gap_us) / 1000, " ms, 队列断流 ",
        now.starvations - before.starvations, " 次 ", (now.starved_us - before.starved_us) / 1000,
        " ms (累计 ", now.endpoint_underruns + now.starvations, " 次), 缓冲 ",
        buffer_duration_ / kHundredNsPerMs, " ms");
    // Moved only when a line is written, so gaps held back by the interval appear in the next
    // line's differences.
    logged_underruns_ = now;
}

void PlayoutPolicy::NoteStreamLatency(int ms) {
    underruns_.SetBufferMs(ms);
    UnderrunStats::Process().SetBufferMs(ms);
}

}  // namespace talven
