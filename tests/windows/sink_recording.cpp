#include "sink_recording.h"

#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <thread>

namespace talven::testing {
namespace {

constexpr int kRate = 48000;
constexpr int kTailMs = 300;
std::atomic<int> g_sequence{0};

std::string SinkName() {
    const char* sink = std::getenv("TALVEN_TEST_PULSE_SINK");
    return sink != nullptr ? sink : "talven_test";
}

}  // namespace

SinkRecording::SinkRecording(const SharedScratch& scratch)
    : scratch_(scratch), name_("recording-" + std::to_string(g_sequence.fetch_add(1))) {
    // parec keeps its buffered tail only with a short latency; SIGINT lets it flush and exit.
    // It records until the stop file appears (or for a minute at most).
    const std::string raw = scratch.UnixPath(name_ + ".raw");
    const std::string stop = scratch.UnixPath(name_ + ".stop");
    StartUnixCommand(
        "timeout -s INT 60 parec --latency-msec=20 --format=s16le --rate=48000 "
        "--channels=1 -d " +
        SinkName() + ".monitor >'" + raw + "' 2>'" + raw + ".log' & p=$!; " + "while [ ! -e '" +
        stop + "' ] && kill -0 $p 2>/dev/null; do sleep 0.02; " +
        "done; kill -INT $p 2>/dev/null; wait $p; touch '" + raw + ".done'");
}

std::size_t SinkRecording::RecordedBytes() const {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(scratch_.WindowsPath(name_ + ".raw").c_str(), GetFileExInfoStandard,
                              &data)) {
        return 0;
    }
    return static_cast<std::size_t>(data.nFileSizeLow);
}

bool SinkRecording::WaitUntilRecording(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (RecordedBytes() > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::optional<std::vector<std::int16_t>> SinkRecording::Finish(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // What was played has passed the server's buffers once the monitor delivered this much more.
    const std::size_t wanted = RecordedBytes() + kRate * 2 * kTailMs / 1000;
    while (RecordedBytes() < wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ofstream(scratch_.WindowsPath(name_ + ".stop")).put('\n');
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
    // Sounding runs are separated by more than kGap samples at or below the threshold: longer
    // than any half period of the tones measured here, shorter than a dropout of a loaded
    // machine, which delays the rest of the tone without removing it.
    constexpr std::size_t kGap = kRate / 500;
    double sum = 0;
    std::size_t count = 0;
    std::size_t crossings = 0;
    bool in_run = false;
    std::size_t first = 0;
    std::size_t last = 0;
    const auto add_run = [&] {
        for (std::size_t i = first; i <= last; ++i) {
            sum += static_cast<double>(samples[i]) * samples[i];
            if (i > first && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
        }
        count += last - first + 1;
    };
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) <= threshold) continue;
        if (in_run && i - last > kGap) {
            add_run();
            in_run = false;
        }
        if (!in_run) first = i;
        in_run = true;
        last = i;
    }
    if (in_run) add_run();
    ToneMeasurement out;
    if (count == 0) return out;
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
