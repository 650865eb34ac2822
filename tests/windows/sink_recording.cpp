#include "sink_recording.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <thread>

namespace talven::testing {
namespace {

constexpr int kRate = 48000;
std::atomic<int> g_sequence{0};

std::string SinkName() {
    const char* sink = std::getenv("TALVEN_TEST_PULSE_SINK");
    return sink != nullptr ? sink : "talven_test";
}

}  // namespace

SinkRecording::SinkRecording(const SharedScratch& scratch, std::chrono::milliseconds length)
    : scratch_(scratch), name_("recording-" + std::to_string(g_sequence.fetch_add(1))) {
    // parec keeps its buffered tail only with a short latency; SIGINT lets it flush and exit.
    const double seconds = static_cast<double>(length.count()) / 1000.0;
    const std::string raw = scratch.UnixPath(name_ + ".raw");
    StartUnixCommand("timeout -s INT " + std::to_string(seconds) +
                     " parec --latency-msec=20 --format=s16le --rate=48000 --channels=1 -d " +
                     SinkName() + ".monitor >'" + raw + "' 2>'" + raw + ".log'; touch '" + raw +
                     ".done'");
}

bool SinkRecording::WaitUntilRecording(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto data = ReadWholeFile(scratch_.WindowsPath(name_ + ".raw"));
        if (data && !data->empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::optional<std::vector<std::int16_t>> SinkRecording::Finish(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ReadWholeFile(scratch_.WindowsPath(name_ + ".raw.done"))) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto data = ReadWholeFile(scratch_.WindowsPath(name_ + ".raw"));
    if (!data) return std::nullopt;
    std::vector<std::int16_t> samples(data->size() / 2);
    std::memcpy(samples.data(), data->data(), samples.size() * 2);
    return samples;
}

ToneMeasurement MeasureTone(const std::vector<std::int16_t>& samples, int threshold) {
    // Sounding runs are separated by more than kGap samples at or below the threshold, longer
    // than any half period of the tones measured here.
    constexpr std::size_t kGap = kRate / 500;
    std::size_t best_first = 0;
    std::size_t best_last = 0;
    bool found = false;
    std::size_t first = 0;
    std::size_t last = 0;
    bool in_run = false;
    for (std::size_t i = 0; i <= samples.size(); ++i) {
        const bool loud = i < samples.size() && std::abs(samples[i]) > threshold;
        if (loud && in_run && i - last > kGap) {
            if (!found || last - first > best_last - best_first) {
                best_first = first;
                best_last = last;
                found = true;
            }
            in_run = false;
        }
        if (loud) {
            if (!in_run) first = i;
            in_run = true;
            last = i;
        }
        if (i == samples.size() && in_run && (!found || last - first > best_last - best_first)) {
            best_first = first;
            best_last = last;
            found = true;
        }
    }
    ToneMeasurement out;
    if (!found) return out;
    double sum = 0;
    std::size_t crossings = 0;
    for (std::size_t i = best_first; i <= best_last; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
        if (i > best_first && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    const std::size_t count = best_last - best_first + 1;
    out.rms = std::sqrt(sum / static_cast<double>(count));
    out.sounding_ms = static_cast<double>(count) * 1000.0 / kRate;
    out.frequency_hz = static_cast<double>(crossings) / 2.0 / (static_cast<double>(count) / kRate);
    return out;
}

std::vector<std::int16_t> MakeTone(double frequency, int amplitude, int ms) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(kRate) * ms / 1000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency * i / kRate)));
    }
    return samples;
}

}  // namespace talven::testing
