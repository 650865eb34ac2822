// Room audio played while two CPU-bound processes run beside it: 10 ms pieces of a tone arrive
// every 10 ms, as the room's pull delivers them, and the recording of what the output played must
// hold no run of exact zeros over 1 ms inside the sound.
//
// Runs only with TALVEN_LOAD_TESTS=1 (TALVEN_LOAD_TEST_SECONDS sets how long, default 3): on a
// virtual machine whose host pauses it under load, every thread of the guest, real-time ones
// included, can stall for 100 ms, and then no output with a short buffer plays on without a gap.
// So that such a pause can be told apart from a fault of the output, a real-time thread pinned to
// each CPU wakes every millisecond and records how late it woke; the result lists the stalls they
// saw beside the dropouts.
#include "audio/pcm_player.h"
#include "audio/underrun_stats.h"
#include "audio_support.h"
#include "platform/audio/backend.h"
#include "platform/audio/thread_priority.h"
#include "platform/audio/virtual_audio.h"
#include "platform/steady_sleep.h"
#include "util/clock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

namespace talven::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::seconds(20);
constexpr int kRate = 48000;
constexpr int kPieceFrames = kRate / 100;  // 10 ms
constexpr std::size_t kDefaultSeconds = 3;
constexpr std::size_t kDropoutFrames = kRate / 1000;

std::vector<std::int16_t> Tone(std::size_t count) {
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::int16_t>(
            std::lround(12000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / kRate)));
    }
    return out;
}

// Runs of exact zeros longer than 1 ms between the first and the last non-zero sample, as
// (start, length) pairs.
template <typename Sample>
std::vector<std::pair<std::size_t, std::size_t>> Dropouts(const std::vector<Sample>& samples) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t first = 0;
    while (first < samples.size() && samples[first] == 0) ++first;
    std::size_t last = samples.size();
    while (last > first && samples[last - 1] == 0) --last;
    std::size_t run = 0;
    for (std::size_t i = first; i < last; ++i) {
        if (samples[i] == 0) {
            ++run;
            continue;
        }
        if (run > kDropoutFrames) out.emplace_back(i - run, run);
        run = 0;
    }
    return out;
}

std::string Describe(const std::vector<std::pair<std::size_t, std::size_t>>& dropouts) {
    std::ostringstream text;
    for (const auto& [start, length] : dropouts) {
        text << " " << static_cast<double>(length) * 1000.0 / kRate << " ms at "
             << static_cast<double>(start) * 1000.0 / kRate << " ms;";
    }
    return text.str();
}

// Stalls of the machine: one real-time thread per CPU, pinned to it, asks to wake every
// millisecond and records each wake-up more than kStallNs late. A paused CPU runs no thread at
// all, so a stall there holds up the output's threads on that CPU as well.
class StallWatch {
  public:
    static constexpr std::int64_t kStallNs = 2'000'000;

    StallWatch() {
        const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        for (long cpu = 0; cpu < std::max(cpus, 1L); ++cpu) {
            threads_.emplace_back([this, cpu] { Watch(static_cast<int>(cpu)); });
        }
    }
    ~StallWatch() { Stop(); }

    void Stop() {
        stop_.store(true);
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    struct Stall {
        std::int64_t at_ns;  // when the late wake-up was due, from the watch's start
        std::int64_t late_ns;
    };

    // Longest first.
    std::vector<std::int64_t> StallsNs() const {
        std::lock_guard lock(mutex_);
        std::vector<std::int64_t> out;
        for (const Stall& stall : stalls_) out.push_back(stall.late_ns);
        std::sort(out.rbegin(), out.rend());
        return out;
    }

    // The longest stall due within `window_ns` before `at_ns` or during [at_ns, at_ns + span_ns).
    std::optional<Stall> LongestNear(std::int64_t at_ns, std::int64_t span_ns,
                                     std::int64_t window_ns) const {
        std::lock_guard lock(mutex_);
        std::optional<Stall> out;
        for (const Stall& stall : stalls_) {
            if (stall.at_ns < at_ns - window_ns || stall.at_ns >= at_ns + span_ns) continue;
            if (!out || stall.late_ns > out->late_ns) out = stall;
        }
        return out;
    }

  private:
    void Watch(int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        const platform::AudioThreadPriority priority;
        platform::SteadySleeper sleeper;
        std::int64_t due = SteadyNowNs() + 1'000'000;
        while (!stop_.load()) {
            sleeper.SleepUntil(due);
            const std::int64_t now = SteadyNowNs();
            if (now - due > kStallNs) {
                std::lock_guard lock(mutex_);
                stalls_.push_back({due - start_ns_, now - due});
            }
            due = now + 1'000'000;
        }
    }

    const std::int64_t start_ns_ = SteadyNowNs();
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Stall> stalls_;
    std::vector<std::thread> threads_;
};

std::string DescribeStalls(const std::vector<std::int64_t>& stalls) {
    std::ostringstream text;
    text << stalls.size() << " machine stalls over " << StallWatch::kStallNs / 1'000'000 << " ms";
    for (std::size_t i = 0; i < std::min<std::size_t>(stalls.size(), 10); ++i) {
        text << (i == 0 ? ": " : ", ") << static_cast<double>(stalls[i]) / 1e6 << " ms";
    }
    return text.str();
}

// For each dropout, the longest machine stall in the 150 ms before it or during it. The sound
// began a few milliseconds after the watch did, and reached the recording an output latency
// later, so the times match within the window.
std::string StallsBefore(const std::vector<std::pair<std::size_t, std::size_t>>& dropouts,
                         const std::vector<std::int16_t>& recording, const StallWatch& watch) {
    std::size_t first = 0;
    while (first < recording.size() && recording[first] == 0) ++first;
    std::ostringstream text;
    text << " the longest machine stall near each:";
    for (const auto& [start, length] : dropouts) {
        const std::int64_t at_ns = static_cast<std::int64_t>(start - first) * 1'000'000'000 / kRate;
        const std::int64_t span_ns = static_cast<std::int64_t>(length) * 1'000'000'000 / kRate;
        const auto stall = watch.LongestNear(at_ns, span_ns, 150'000'000);
        if (stall) {
            text << " " << static_cast<double>(stall->late_ns) / 1e6 << " ms, "
                 << static_cast<double>(at_ns - stall->at_ns) / 1e6 << " ms before;";
        } else {
            text << " none;";
        }
    }
    return text.str();
}

// Two busy loops at normal priority, one per core of a small machine.
class CpuHogs {
  public:
    CpuHogs() {
        for (int i = 0; i < 2; ++i) {
            hogs_.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"},
                std::vector<std::string>{}, false, ""));
        }
    }

  private:
    std::vector<std::unique_ptr<ChildProcess>> hogs_;
};

std::size_t Pieces() {
    const char* text = std::getenv("TALVEN_LOAD_TEST_SECONDS");
    const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return (seconds > 0 ? static_cast<std::size_t>(seconds) : kDefaultSeconds) * 100;
}

enum class Output { kVirtual, kPulse };

class DropoutUnderLoadTest : public ::testing::TestWithParam<Output> {
  protected:
    void SetUp() override {
        const char* enabled = std::getenv("TALVEN_LOAD_TESTS");
        if (enabled == nullptr || std::string_view(enabled) != "1") {
            GTEST_SKIP() << "set TALVEN_LOAD_TESTS=1 to run";
        }
        if (GetParam() == Output::kPulse) {
            for (const char* program : {"pulseaudio", "pactl", "parec"}) {
                if (!HaveProgram(program)) GTEST_SKIP() << program << " is needed";
            }
            server_ = std::make_unique<PulseServer>();
            ASSERT_TRUE(server_->Ok()) << "the PulseAudio daemon did not come up";
            server_->UseInThisProcess();
            platform::SetAudioBackendOverride(platform::AudioBackend::kPulse);
            monitor_ = std::make_unique<MonitorRecorder>(*server_, "s1.monitor");
            ASSERT_TRUE(monitor_->WaitForSamples(kRate / 10, kTimeout));
        } else {
            platform::SetAudioBackendOverride(platform::AudioBackend::kVirtual);
            platform::VirtualAudio::Instance().Reset();
            platform::VirtualAudio::Instance().SetCaptureEnabled(true);
        }
    }

    void TearDown() override {
        monitor_.reset();
        server_.reset();
        platform::VirtualAudio::Instance().Reset();
        platform::SetAudioBackendOverride(std::nullopt);
    }

    // What the output played from `mark` on, one channel.
    std::vector<std::int16_t> Recording(std::size_t mark, std::size_t at_least) {
        if (monitor_) {
            EXPECT_TRUE(monitor_->WaitForSamples(mark + at_least, kTimeout));
            const std::vector<std::int16_t> all = monitor_->Samples();
            return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())),
                    all.end()};
        }
        const std::u16string speakers(platform::VirtualAudio::kDefaultRenderId);
        const std::vector<float> played =
            platform::VirtualAudio::Instance().PlayedSamples(speakers);
        std::vector<std::int16_t> out;
        for (std::size_t i = 0; i < played.size(); i += 2) {
            out.push_back(static_cast<std::int16_t>(std::lround(played[i] * 32767.0f)));
        }
        return out;
    }

    std::unique_ptr<PulseServer> server_;
    std::unique_ptr<MonitorRecorder> monitor_;
};

TEST_P(DropoutUnderLoadTest, RoomAudioPlaysWithoutGapsBesideTwoBusyProcesses) {
    PCMPlayer player;
    ASSERT_TRUE(player.Init(kRate, 1, 16));
    std::atomic<int> completions{0};
    player.SetCompletionCallback([&] { ++completions; });
    const std::size_t mark = monitor_ ? monitor_->Samples().size() : 0;
    const std::size_t pieces = Pieces();
    const std::vector<std::int16_t> tone = Tone(pieces * kPieceFrames);
    StallWatch watch;
    {
        const CpuHogs hogs;
        // The room's audio arrives as the pull thread delivers it: a piece every 10 ms.
        std::thread feeder([&] {
            const platform::AudioThreadPriority priority;
            platform::SteadySleeper sleeper;
            std::int64_t deadline = SteadyNowNs();
            for (std::size_t piece = 0; piece < pieces; ++piece) {
                player.Enqueue(tone.data() + piece * kPieceFrames, kPieceFrames * 2);
                deadline += 10'000'000;
                sleeper.SleepUntil(deadline);
            }
        });
        feeder.join();
        player.StartWaitingForCompletion();
        const auto until = Clock::now() + kTimeout;
        while (completions.load() == 0 && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        watch.Stop();
    }
    const std::vector<std::int64_t> stalls = watch.StallsNs();
    ASSERT_GT(completions.load(), 0);
    player.Close();
    const std::vector<std::int16_t> recording = Recording(mark, tone.size());
    const auto dropouts = Dropouts(recording);
    const UnderrunFigures gaps = UnderrunStats::Process().Figures();
    EXPECT_TRUE(dropouts.empty()) << dropouts.size() << " dropouts:" << Describe(dropouts)
                                  << StallsBefore(dropouts, recording, watch)
                                  << " (renderer: " << gaps.endpoint_underruns
                                  << " endpoint underruns, " << gaps.endpoint_gap_us / 1000
                                  << " ms; " << gaps.starvations << " starvations, "
                                  << gaps.starved_us / 1000 << " ms; jitter target "
                                  << gaps.jitter_ms << " ms); " << DescribeStalls(stalls);
    std::printf("%s\n", DescribeStalls(stalls).c_str());
}

INSTANTIATE_TEST_SUITE_P(Output, DropoutUnderLoadTest,
                         ::testing::Values(Output::kVirtual, Output::kPulse), [](const auto& info) {
                             return std::string(info.param == Output::kPulse ? "Pulse" : "Virtual");
                         });

}  // namespace
}  // namespace talven::testing
