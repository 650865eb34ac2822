/*
 * Feeds a playout policy scripted writes and checks, with every time passed in as a number, so
 * windows of many seconds are tested without sleeping or opening a device. The helpers turn audio,
 * zeros and late checks into calls on one policy per test, and the results are read back from its
 * figures, its start threshold and the captured log. Order matters throughout: zeros count as a
 * starvation only when audio follows them, and an endpoint underrun needs a write before the check
 * that finds it.
 */
#include "audio/playout_policy.h"
#include "log_capture.h"
#include "util/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talven::testing {
namespace {

constexpr std::uint32_t kRate = 48000;
// Times are in nanoseconds; lengths of audio are in frames, so k10Ms is 480.
constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kSecond = 1000 * kMs;
constexpr std::uint32_t k10Ms = kRate / 100;
// Steady-clock times in the tests start well after zero, as real ones do.
constexpr std::int64_t kT0 = 1000 * kSecond;

class PlayoutPolicyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        policy.SetDeviceRate(kRate);
        policy.Start(0, kT0);
    }

    // Each write reports 960 frames in the endpoint afterwards, 20 ms at 48 kHz, whatever its own
    // length. Underrun() relies on that figure.
    void WriteAudio(std::int64_t now_ns, std::uint32_t frames = k10Ms) {
        policy.NoteWrite(frames, frames, 2 * k10Ms, now_ns, clears);
    }
    void WriteZeros(std::int64_t now_ns, std::uint32_t frames) {
        policy.NoteWrite(0, frames, 2 * k10Ms, now_ns, clears);
    }
    // Audio, 10 ms of zeros, audio: one starvation.
    void Starve(std::int64_t now_ns) {
        // All three writes may carry the same time because a starvation is measured by the zero
        // frames written, not by the clock. Calls in a row add one starvation each, since the
        // audio ending one call meets the audio starting the next with no zeros between.
        WriteAudio(now_ns);
        WriteZeros(now_ns, k10Ms);
        WriteAudio(now_ns);
    }
    // A write that left 20 ms buffered, looked at again `late_ms` after that has played.
    void Underrun(std::int64_t now_ns, int late_ms) {
        // With late_ms = 5 the write is stamped 25 ms before now_ns, so its 20 ms ran out 5 ms
        // ago. The fresh write also makes each call a new gap; a repeated check alone would find
        // the old one.
        WriteAudio(now_ns - (20 + late_ms) * kMs);
        policy.CheckEndpointUnderrun(now_ns);
    }
    std::vector<std::string> Lines(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const LogLine& line : log.LinesStartingWith(prefix)) out.push_back(line.message);
        return out;
    }

    // Declared before the policy, so it is constructed first and destroyed last.
    LogCapture log;
    PlayoutPolicy policy;
    // Running count of queue clears, handed over with each write. Raising it between two writes
    // tells the policy that the queue was cleared in between.
    std::uint64_t clears = 0;
};

// --- stretches ---

struct PauseCase {
    const char* name;
    std::uint32_t pause_frames;
    bool cleared;  // the queue was cleared before the second piece was read
    std::uint64_t starvations;
};

class StretchPauseTest : public PlayoutPolicyTest,
                         public ::testing::WithParamInterface<PauseCase> {};

TEST_P(StretchPauseTest, ZerosInsideAStretchAreAStarvation) {
    const PauseCase& c = GetParam();
    WriteAudio(kT0);
    WriteZeros(kT0, c.pause_frames);
    // The next audio write then carries 1 where the earlier ones carried 0, and the zeros between
    // them are no longer held to be a gap.
    if (c.cleared) ++clears;
    WriteAudio(kT0);
    const UnderrunFigures figures = policy.Figures();
    EXPECT_EQ(figures.starvations, c.starvations);
    // The 64-bit count comes first to keep the product from wrapping: 9599 frames × 1000000
    // exceeds 32 bits. 960 frames give 20000 µs, and no starvation gives 0.
    EXPECT_EQ(figures.starved_us, c.starvations * c.pause_frames * 1000000 / kRate);
}

// 200 ms of zeros, 9600 frames, is the boundary: one frame less is still a starvation, exactly
// that many end the stretch.
INSTANTIATE_TEST_SUITE_P(Pauses, StretchPauseTest,
                         ::testing::Values(PauseCase{"Short", 2 * k10Ms, false, 1},
                                           PauseCase{"JustBelowAStretchPause", kRate / 5 - 1, false,
                                                     1},
                                           PauseCase{"AStretchPause", kRate / 5, false, 0},
                                           PauseCase{"ShortButCleared", 2 * k10Ms, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- jitter target ---

struct JitterGrowthCase {
    const char* name;
    int starvations;
    int jitter_ms;
};

class JitterGrowthTest : public PlayoutPolicyTest,
                         public ::testing::WithParamInterface<JitterGrowthCase> {};

TEST_P(JitterGrowthTest, EachStarvationRaisesTheTargetUpToItsMaximum) {
    const JitterGrowthCase& c = GetParam();
    for (int i = 0; i < c.starvations; ++i) Starve(kT0 + i * kMs);
    EXPECT_EQ(policy.Figures().jitter_ms, c.jitter_ms);
    // While a stretch is playing there is no threshold to read, so it has to end first.
    policy.EndStretch();
    EXPECT_EQ(policy.StartThresholdNs(kT0 + kSecond), c.jitter_ms * kMs);
}

// From 20 ms each starvation adds 20 ms: four reach 100 ms, and the remaining three of seven
// change nothing.
INSTANTIATE_TEST_SUITE_P(Starvations, JitterGrowthTest,
                         ::testing::Values(JitterGrowthCase{"None", 0, 20},
                                           JitterGrowthCase{"One", 1, 40},
                                           JitterGrowthCase{"Four", 4, 100},
                                           JitterGrowthCase{"BeyondTheMaximum", 7, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayoutPolicyTest, JitterTargetChangesAreLoggedUpToTheBound) {
    for (int i = 0; i < 7; ++i) Starve(kT0 + i * kMs);
    EXPECT_EQ(Lines("[WASAPIRenderer] 抖动缓冲: "),
              (std::vector<std::string>{"[WASAPIRenderer] 抖动缓冲: 20 ms -> 40 ms",
                                        "[WASAPIRenderer] 抖动缓冲: 40 ms -> 60 ms",
                                        "[WASAPIRenderer] 抖动缓冲: 60 ms -> 80 ms",
                                        "[WASAPIRenderer] 抖动缓冲: 80 ms -> 100 ms"}));
    for (const LogLine& line : log.LinesStartingWith("[WASAPIRenderer] 抖动缓冲: ")) {
        EXPECT_EQ(line.level, LogLevel::INFO);
    }
}

TEST_F(PlayoutPolicyTest, JitterTargetShrinksByHalfAStepPerCalmPeriodDownToItsStart) {
    Starve(kT0);
    Starve(kT0);  // 60 ms, set at kT0
    policy.EndStretch();
    // Taken from the policy's constant, so the checks one nanosecond either side of the boundary
    // follow it if it changes.
    const std::int64_t calm = std::chrono::nanoseconds(PlayoutPolicy::kJitterShrinkAfter).count();
    EXPECT_EQ(policy.StartThresholdNs(kT0 + calm - 1), 60 * kMs);
    EXPECT_EQ(policy.StartThresholdNs(kT0 + calm), 50 * kMs);
    // The next step counts from this one.
    EXPECT_EQ(policy.StartThresholdNs(kT0 + 2 * calm - 1), 50 * kMs);
    EXPECT_EQ(policy.StartThresholdNs(kT0 + 2 * calm), 40 * kMs);
    // Asking for the threshold is what applies a due step, hence the unused results. Periods 3 and
    // 4 bring 40 ms down to 20 ms; the later ones must neither lower it further nor log.
    for (int period = 3; period <= 8; ++period) policy.StartThresholdNs(kT0 + period * calm);
    EXPECT_EQ(policy.StartThresholdNs(kT0 + 9 * calm), 20 * kMs);
    EXPECT_EQ(policy.Figures().jitter_ms, 20);
    EXPECT_EQ(Lines("[WASAPIRenderer] 抖动缓冲: "),
              (std::vector<std::string>{"[WASAPIRenderer] 抖动缓冲: 20 ms -> 40 ms",
                                        "[WASAPIRenderer] 抖动缓冲: 40 ms -> 60 ms",
                                        "[WASAPIRenderer] 抖动缓冲: 60 ms -> 50 ms",
                                        "[WASAPIRenderer] 抖动缓冲: 50 ms -> 40 ms",
                                        "[WASAPIRenderer] 抖动缓冲: 40 ms -> 30 ms",
                                        "[WASAPIRenderer] 抖动缓冲: 30 ms -> 20 ms"}));
}

TEST_F(PlayoutPolicyTest, OnlyAStartingStretchWaitsForTheTarget) {
    EXPECT_EQ(policy.StartThresholdNs(kT0), 20 * kMs);  // nothing played yet
    WriteAudio(kT0);
    EXPECT_EQ(policy.StartThresholdNs(kT0), std::nullopt);  // playing
    WriteZeros(kT0, k10Ms);
    // Still 20 ms: these zeros become a starvation only with the audio that follows, which is why
    // 40 ms appears at the end.
    EXPECT_EQ(policy.StartThresholdNs(kT0), 20 * kMs);  // ran dry: resumes after the target
    WriteAudio(kT0);
    EXPECT_EQ(policy.StartThresholdNs(kT0), std::nullopt);
    policy.EndStretch();
    EXPECT_EQ(policy.StartThresholdNs(kT0), 40 * kMs);
}

// --- endpoint underruns and growth ---

TEST_F(PlayoutPolicyTest, AnUnderrunIsAWriteLaterThanTheBufferedAudioLastsByAMillisecond) {
    const std::int64_t written = kT0;
    WriteAudio(written);  // leaves 20 ms buffered
    // 1000 ns short of the limit: the 20 ms ran out 999 µs ago, which is not yet an underrun.
    policy.CheckEndpointUnderrun(written + 21 * kMs - 1000);
    EXPECT_EQ(policy.Figures().endpoint_underruns, 0u);
    policy.CheckEndpointUnderrun(written + 21 * kMs);
    EXPECT_EQ(policy.Figures().endpoint_underruns, 1u);
    // The gap runs from the moment the buffered audio ended, 21 - 20 = 1 ms, not from the write.
    EXPECT_EQ(policy.Figures().endpoint_gap_us, 1000u);
    policy.CheckEndpointUnderrun(written + 50 * kMs);  // the same gap
    EXPECT_EQ(policy.Figures().endpoint_underruns, 1u);

    // Zeros at the end of the last write, or an emptied endpoint: nothing to run dry.
    WriteZeros(written, k10Ms);
    policy.CheckEndpointUnderrun(written + kSecond);
    // Buffers audio again, so that only the emptied endpoint can explain why the check a second
    // later finds nothing.
    WriteAudio(written);
    policy.NoteEndpointEmptied();
    policy.CheckEndpointUnderrun(written + kSecond);
    EXPECT_EQ(policy.Figures().endpoint_underruns, 1u);
}

struct GrowthCase {
    const char* name;
    // Distance between the two underruns. Ten seconds exactly still counts as within the window;
    // one nanosecond more does not.
    std::int64_t second_underrun_after_ns;
    bool grows;
};

class GrowthTest : public PlayoutPolicyTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(GrowthTest, TwoUnderrunsWithinTheWindowDoubleTheBuffer) {
    Underrun(kT0, 5);
    EXPECT_FALSE(policy.GrowthDue());
    Underrun(kT0 + GetParam().second_underrun_after_ns, 5);
    ASSERT_EQ(policy.GrowthDue(), GetParam().grows);
    if (!GetParam().grows) return;
    // Returns the duration before the growth, which UndoGrowth() takes back. Durations are in
    // units of 100 ns, so 10000 make a millisecond.
    EXPECT_EQ(policy.GrowBuffer(kT0 + kSecond), 20 * 10000);
    EXPECT_EQ(policy.BufferDuration(), 40 * 10000);
    EXPECT_FALSE(policy.GrowthDue());
    // A new window starts with the growth.
    Underrun(kT0 + 2 * kSecond, 5);
    EXPECT_FALSE(policy.GrowthDue());
}

INSTANTIATE_TEST_SUITE_P(Windows, GrowthTest,
                         ::testing::Values(GrowthCase{"Within", 9 * kSecond, true},
                                           GrowthCase{"AtTheEnd", 10 * kSecond, true},
                                           GrowthCase{"After", 10 * kSecond + 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayoutPolicyTest, BufferGrowsUpToItsMaximumAndAFailedGrowthIsUndone) {
    std::int64_t now = kT0;
    // The values are the durations before each doubling, 20 to 40 to 80 to 160 ms. At 160 ms two
    // more underruns no longer make growth due.
    for (const int ms : {20, 40, 80}) {
        Underrun(now, 5);
        Underrun(now, 5);
        ASSERT_TRUE(policy.GrowthDue());
        EXPECT_EQ(policy.GrowBuffer(now), ms * 10000);
        now += kSecond;
    }
    EXPECT_EQ(policy.BufferDuration(), 160 * 10000);
    Underrun(now, 5);
    Underrun(now, 5);
    EXPECT_FALSE(policy.GrowthDue());

    // A second policy, because the first is already at its maximum.
    PlayoutPolicy fresh;
    fresh.SetDeviceRate(kRate);
    const std::int64_t before = fresh.GrowBuffer(kT0);
    fresh.UndoGrowth(before);
    EXPECT_EQ(fresh.BufferDuration(), 20 * 10000);
}

// --- the gap log ---

TEST_F(PlayoutPolicyTest, GapsAreLoggedAtMostOncePerIntervalWithWhatCameSince) {
    const char* const kPrefix = "[WASAPIRenderer] 播放出现空隙: ";
    const std::int64_t interval =
        std::chrono::nanoseconds(PlayoutPolicy::kUnderrunLogInterval).count();
    Underrun(kT0, 5);
    EXPECT_EQ(Lines(kPrefix),
              (std::vector<std::string>{"[WASAPIRenderer] 播放出现空隙: 端点欠载 1 次 5 ms, "
                                        "队列断流 0 次 0 ms (累计 1 次), 缓冲 20 ms"}));
    // This underrun and the starvation below fall inside the interval: counted, but not logged
    // yet.
    Underrun(kT0 + 5 * kSecond, 3);
    Starve(kT0 + interval - 1);
    EXPECT_EQ(Lines(kPrefix).size(), 1u);
    // The first gap past the interval logs the sum since the last line: underruns of 3 + 2 = 5 ms
    // and one starvation of 10 ms. The running total of 4 includes the gap already logged. The
    // buffer stays at 20 ms because nothing here calls GrowBuffer().
    Underrun(kT0 + interval, 2);
    const auto lines = log.LinesStartingWith(kPrefix);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, LogLevel::WARN);
    EXPECT_EQ(lines[1].message,
              "[WASAPIRenderer] 播放出现空隙: 端点欠载 2 次 5 ms, 队列断流 1 次 10 ms (累计 4 "
              "次), 缓冲 20 ms");
}

}  // namespace
}  // namespace talven::testing
