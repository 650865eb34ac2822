// Completion latency of a spoken reply: from the moment the device has played the reply's last
// sample to the host's TTSCompleteCallback, over a number of replies, on the virtual device (its
// own clock tells when each frame played) and on a private PulseAudio null sink (its monitor,
// recorded with parec, tells when each sample came out; the capture's own latency makes that
// figure a little late, so the latency reads a little short). The reference is the device's
// render period: a completion checked once per period lands within one of it.
//
//   talven_completion_bench [--out DIR] [replies=50]
#include "assistant_rig.h"
#include "audio_support.h"
#include "bench_output.h"
#include "platform/audio/virtual_audio.h"
#include "util/json.h"
#include "util/logger.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using talven::bench::Percentile;
using talven::platform::VirtualAudio;

constexpr double kTargetMs = 30.0;
constexpr double kRenderPeriodMs = 10.0;

struct Completions {
    std::mutex mutex;
    std::vector<Clock::time_point> times;
    static void OnComplete(void* user) {
        auto* self = static_cast<Completions*>(user);
        const auto now = Clock::now();
        std::lock_guard lock(self->mutex);
        self->times.push_back(now);
    }
    std::size_t Count() {
        std::lock_guard lock(mutex);
        return times.size();
    }
};

// Where the played samples and their times come from.
struct Output {
    // One channel of what was played so far.
    std::function<std::vector<float>()> samples;
    // When sample `index` of that channel had been played.
    std::function<std::optional<Clock::time_point>(std::size_t)> time_of;
};

// Speaks `replies` short replies one after the other; for each, the milliseconds from its last
// played sample to its completion (negative: the host heard of it too early). Empty on failure.
std::vector<double> MeasureReplies(talven::bench::AssistantRig& rig, const Output& output,
                                   int replies) {
    Completions completions;
    talven::ai_voice_helper& helper = rig.Create();
    helper.SetTTSCompleteCallback(&Completions::OnComplete, &completions);
    if (!rig.InitializeTTS()) return {};
    std::vector<double> latencies;
    std::size_t searched = 0;
    for (int reply = 0; reply < replies; ++reply) {
        // 800 ms of tone: longer than the 500 ms a completion waits at least.
        helper.SendTextToTTS(R"({"text":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})");
        helper.SendTextToTTS(R"({"text":"[done]"})");
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (completions.Count() <= static_cast<std::size_t>(reply)) {
            if (Clock::now() > deadline) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // What a too-early completion left unplayed comes out within this.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::vector<float> played = output.samples();
        std::optional<std::size_t> last;
        for (std::size_t i = searched; i < played.size(); ++i) {
            if (std::abs(played[i]) > 1.0f / 32768) last = i;
        }
        searched = played.size();
        if (!last) return {};
        const auto played_at = output.time_of(*last + 1);
        if (!played_at) return {};
        Clock::time_point completed;
        {
            std::lock_guard lock(completions.mutex);
            completed = completions.times[static_cast<std::size_t>(reply)];
        }
        latencies.push_back(
            std::chrono::duration<double, std::milli>(completed - *played_at).count());
    }
    rig.Destroy();
    return latencies;
}

// `resolution_ms`: how late the output's time of a sample may read, so that a latency this much
// below zero is still not known to be negative.
void Report(const talven::bench::BenchOutput& out, const std::string& where,
            const std::string& series, const std::vector<double>& latencies, double resolution_ms) {
    const double p50 = Percentile(latencies, 0.5);
    const double p99 = Percentile(latencies, 0.99);
    const double lowest = *std::min_element(latencies.begin(), latencies.end());
    out.WriteSamples(series, "ms", latencies);
    out.Write({"completion latency p50, " + where, p50, "ms", "render period", kRenderPeriodMs,
               "<= 30 ms", p50 <= kTargetMs && p50 >= 0});
    out.Write({"completion latency p99, " + where, p99, "ms", "render period", kRenderPeriodMs,
               "<= 30 ms, never negative", p99 <= kTargetMs && lowest >= -resolution_ms});
    std::printf("%s: %zu replies, lowest %.2f ms\n", where.c_str(), latencies.size(), lowest);
}

}  // namespace

int main(int argc, char** argv) {
    const talven::bench::BenchOutput out(argc, argv);
    const int replies = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    talven::Logger::Instance().SetMinLevel(talven::LogLevel::ERROR);
    int failures = 0;

    {
        const talven::testing::ScopedEnv format("TALVEN_VIRTUAL_AUDIO_FORMAT", "48000:1:s16");
        const talven::testing::ScopedEnv no_wav("TALVEN_VIRTUAL_AUDIO_WAV", std::nullopt);
        VirtualAudio& device = VirtualAudio::Instance();
        device.Reset();
        device.SetCaptureEnabled(true);
        talven::bench::AssistantRig rig("virtual");
        const Output output{[&] { return device.PlayedSamples(VirtualAudio::kDefaultRenderId); },
                            [&](std::size_t index) {
                                return device.PlayTimeOf(VirtualAudio::kDefaultRenderId, index);
                            }};
        const std::vector<double> latencies =
            rig.PeersOk() ? MeasureReplies(rig, output, replies) : std::vector<double>{};
        if (latencies.empty()) {
            std::fprintf(stderr, "virtual device: the replies did not complete\n");
            ++failures;
        } else {
            Report(out, "virtual device", "completion_latency_virtual", latencies, 0.0);
        }
        device.Reset();
    }

    {
        talven::testing::PulseServer server;
        if (!server.Ok()) {
            std::fprintf(stderr, "PulseAudio: the server did not start\n");
            return 1;
        }
        server.UseInThisProcess();
        talven::testing::MonitorRecorder recorder(server, "s1.monitor");
        talven::bench::AssistantRig rig("pulse");
        const Output output{[&] {
                                const std::vector<std::int16_t> samples = recorder.Samples();
                                std::vector<float> out(samples.size());
                                for (std::size_t i = 0; i < samples.size(); ++i) {
                                    out[i] = samples[i] / 32768.0f;
                                }
                                return out;
                            },
                            [&](std::size_t index) -> std::optional<Clock::time_point> {
                                // The sample after the last one: its capture is when the last
                                // one had played.
                                return recorder.TimeOf(index - 1) +
                                       std::chrono::microseconds(1000000 / 48000);
                            }};
        const std::vector<double> latencies =
            rig.PeersOk() ? MeasureReplies(rig, output, replies) : std::vector<double>{};
        if (latencies.empty()) {
            std::fprintf(stderr, "PulseAudio: the replies did not complete\n");
            ++failures;
        } else {
            // A chunk's arrival at parec stands for its capture: up to about a millisecond late.
            Report(out, "PulseAudio null sink", "completion_latency_pulse", latencies, 1.0);
        }
    }
    return failures == 0 ? 0 : 1;
}
