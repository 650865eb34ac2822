// The round-latency recorder: which events count for a round and what the figures read.
#include "core/round_latency.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace talven::testing {
namespace {

// Nanoseconds in a millisecond: the recorder is fed nanoseconds, while the tables and the figures
// it returns are in milliseconds.
constexpr std::int64_t kMs = 1'000'000;

struct Event {
    char kind;  // 's' start, 't' token, 'a' audio, 'e' end
    std::int64_t at_ms;
};

// One scenario: its events are applied in order to a new recorder. The expected values are first
// token, first audio and round time, then the round number.
struct Case {
    const char* name;
    std::vector<Event> events;
    RoundLatency expected;
};

// GoogleTest finds this overload by argument lookup and prints the case name for a parameter in
// place of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void Apply(RoundLatencyRecorder& recorder, const Event& event) {
    const std::int64_t ns = event.at_ms * kMs;
    switch (event.kind) {
        case 's':
            return recorder.StartRound(ns);
        case 't':
            return recorder.FirstToken(ns);
        case 'a':
            return recorder.FirstAudio(ns);
        case 'e':
            return recorder.EndRound(ns);
    }
}

class RoundLatencyFigures : public ::testing::TestWithParam<Case> {};

TEST_P(RoundLatencyFigures, ReadAsExpected) {
    RoundLatencyRecorder recorder;
    for (const Event& event : GetParam().events) Apply(recorder, event);
    const RoundLatency latest = recorder.Latest();
    const RoundLatency& expected = GetParam().expected;
    EXPECT_EQ(latest.first_token_ms, expected.first_token_ms);
    EXPECT_EQ(latest.first_audio_ms, expected.first_audio_ms);
    EXPECT_EQ(latest.round_ms, expected.round_ms);
    EXPECT_EQ(latest.round, expected.round);
}

// Times count from the start of the round, and -1 means not measured. FullRound starts at 100, so
// 180, 400 and 2100 read as 80, 300 and 2000. A token at 90 in a round started at 100 would give
// -10 and is reported as 0.
INSTANTIATE_TEST_SUITE_P(
    Rounds, RoundLatencyFigures,
    ::testing::Values(
        Case{"NoRoundYet", {}, {-1, -1, -1, 0}},
        Case{"EventsBeforeAnyRoundAreIgnored", {{'t', 5}, {'a', 6}, {'e', 7}}, {-1, -1, -1, 0}},
        Case{"RunningRoundHasNoRoundTime", {{'s', 100}, {'t', 150}}, {50, -1, -1, 1}},
        Case{"FullRound", {{'s', 100}, {'t', 180}, {'a', 400}, {'e', 2100}}, {80, 300, 2000, 1}},
        Case{"OnlyTheFirstTokenAndAudioCount",
             {{'s', 0}, {'t', 10}, {'t', 20}, {'a', 30}, {'a', 40}, {'e', 50}, {'e', 90}},
             {10, 30, 50, 1}},
        Case{"RoundWithoutAudio", {{'s', 0}, {'t', 10}, {'e', 25}}, {10, -1, 25, 1}},
        Case{"EventsAfterTheEndBelongToNoRound",
             {{'s', 0}, {'e', 25}, {'t', 30}, {'a', 40}},
             {-1, -1, 25, 1}},
        Case{"NewQueryStartsTheFiguresOver",
             {{'s', 0}, {'t', 10}, {'a', 20}, {'s', 100}, {'t', 130}},
             {30, -1, -1, 2}},
        Case{"ClockGoingBackReadsZero", {{'s', 100}, {'t', 90}}, {0, -1, -1, 1}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Four threads compete to record the first token and first audio of one round while also reading
// the figures.
TEST(RoundLatencyRecorderTest, ConcurrentRecordingKeepsOneConsistentRound) {
    RoundLatencyRecorder recorder;
    recorder.StartRound(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&recorder, t] {
            for (int i = 0; i < 1000; ++i) {
                // Thread t always offers t + 1 milliseconds, so whichever call wins, the figure
                // lies between 1 and 4. Token and audio may come from different threads, so each
                // is checked against the range separately.
                recorder.FirstToken((t + 1) * kMs);
                recorder.FirstAudio((t + 1) * kMs);
                (void)recorder.Latest();
            }
        });
    }
    // All threads must be finished before the round ends, because events after the end are no
    // longer counted.
    for (std::thread& thread : threads) thread.join();
    recorder.EndRound(10 * kMs);
    const RoundLatency latest = recorder.Latest();
    EXPECT_GE(latest.first_token_ms, 1);
    EXPECT_LE(latest.first_token_ms, 4);
    EXPECT_GE(latest.first_audio_ms, 1);
    EXPECT_LE(latest.first_audio_ms, 4);
    EXPECT_EQ(latest.round_ms, 10);
    EXPECT_EQ(latest.round, 1u);
}

}  // namespace
}  // namespace talven::testing
