// Audio benchmarks, each side by side with a reference tool on the same input:
//   render  CPU the library spends per second of audio played on PulseAudio, and paplay's at
//           the same 20 ms latency (medians of alternating rounds)
//   decode  MP3 decoding speed (times real time) of Mp3Decoder, and the mpg123 decoder's; beside
//           it what the 44.1 -> 48 kHz conversion leaves of a 1 kHz tone besides the tone (its
//           noise and aliasing, in dB under the tone), so that speed is not bought with quality
//   gaps    dropouts (runs of exact zeros over 1 ms inside sound) in what a 10 s tone played
//           through the library left on a PulseAudio null sink's monitor and on the virtual
//           device, with 0 and 2 busy processes beside it; paplay --latency-msec=20 playing the
//           same WAV at the same time of the run is the reference
// A private PulseAudio daemon and the input files are made on the spot.
// Usage: talven_audio_bench [--out DIR] [render|decode|gaps]...
#include "audio/mp3_decoder.h"
#include "audio/pcm_player.h"
#include "audio/underrun_stats.h"
#include "audio_support.h"
#include "bench_output.h"
#include "platform/audio/backend.h"
#include "platform/audio/virtual_audio.h"
#include "util/text.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using talven::testing::AudioTempDir;

using talven::bench::BenchOutput;
using talven::bench::ChildrenCpuSeconds;
using talven::bench::Percentile;
using talven::bench::ProcessCpuSeconds;
using talven::bench::ReadProcStat;

// Context switches (voluntary and not): about one per thread wake-up.
long Switches(int who) {
    rusage usage{};
    // RUSAGE_SELF sums up all threads of this process. RUSAGE_CHILDREN covers only children that
    // have ended and been waited for.
    getrusage(who, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

std::string ReadFile(const std::string& path) {
    // A file that can't be opened gives an empty string, which the callers catch with their size
    // check.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// CPU seconds a process has used so far; 0 when it cannot be read.
double ProcessCpuSecondsOf(pid_t pid) {
    const auto stat = ReadProcStat("/proc/" + std::to_string(pid) + "/stat");
    return stat ? stat->cpu_seconds : 0.0;
}

// CPU time and context switches per second of audio for one playback, and the server's CPU
// time for it.
struct RenderCost {
    double cpu_ms = 0.0;
    double switches = 0.0;
    double server_cpu_ms = 0.0;
};

double Median(std::vector<double> values) {
    // For three rounds the index is 0.5 * 3 cut down to 1, the middle value. With an even count it
    // is the upper of the two middle ones.
    return Percentile(std::move(values), 0.5);
}

// Plays `pcm` (48 kHz mono 16-bit, `seconds` long) through the library's player.
std::optional<RenderCost> RenderThroughLibrary(const std::string& pcm, double seconds) {
    talven::PCMPlayer player;
    // Init can succeed in another mode, and the figures would then describe a different output
    // path, so the mode is checked as well.
    if (!player.Init(48000, 1, 16) || player.Mode() != talven::PlaybackMode::WASAPI) {
        std::printf("render: the player did not open PulseAudio\n");
        return std::nullopt;
    }
    std::promise<void> done;
    player.SetCompletionCallback([&] { done.set_value(); });
    // Read after Init, so opening the device is not part of the library's cost. The paplay figure
    // covers its whole process, start included.
    const double cpu_before = ProcessCpuSeconds();
    const long switches_before = Switches(RUSAGE_SELF);
    // All the audio is queued before the player is told to wait for completion, so the callback
    // marks the end of the whole tone.
    player.Enqueue(pcm.data(), pcm.size());
    player.StartWaitingForCompletion();
    done.get_future().wait();
    return RenderCost{1000.0 * (ProcessCpuSeconds() - cpu_before) / seconds,
                      static_cast<double>(Switches(RUSAGE_SELF) - switches_before) / seconds};
}

std::optional<RenderCost> RenderThroughPaplay(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env, double seconds) {
    // Children's usage is added when they are waited for, which RunCommand has done by the time it
    // returns the status. The difference is therefore this one command, while the still running
    // PulseAudio daemon is not in it.
    const double cpu_before = ChildrenCpuSeconds();
    const long switches_before = Switches(RUSAGE_CHILDREN);
    const int status = talven::testing::RunCommand(argv, env, std::chrono::seconds(60));
    if (status != 0) {
        std::fprintf(stderr, "render: %s failed (%d)\n", argv.back().c_str(), status);
        return std::nullopt;
    }
    return RenderCost{1000.0 * (ChildrenCpuSeconds() - cpu_before) / seconds,
                      static_cast<double>(Switches(RUSAGE_CHILDREN) - switches_before) / seconds};
}

int Render(const BenchOutput& out) {
    constexpr double kSeconds = 10.0;
    constexpr int kRounds = 5;
    AudioTempDir dir;
    talven::testing::PulseServer server;
    if (!server.Ok()) {
        std::printf("render: no PulseAudio daemon could be started\n");
        return 1;
    }
    server.UseInThisProcess();
    talven::platform::SetAudioBackendOverride(talven::platform::AudioBackend::kPulse);
    const std::string wav = talven::testing::MakeToneWav(dir, "tone.wav", 48000, 1, kSeconds);
    const std::string file = ReadFile(wav);
    if (wav.empty() || file.size() <= 44) return 1;
    const std::string pcm = file.substr(44);

    // Rounds alternate the library and paplay at the renderer's 20 ms, so that a slow moment of
    // the machine falls on both; the medians are compared.
    std::vector<double> ours_cpu, ours_switches, ours_server, paplay_cpu, paplay_switches,
        paplay_server;
    for (int round = 0; round < kRounds; ++round) {
        const double server_before = ProcessCpuSecondsOf(server.daemon_pid());
        auto ours = RenderThroughLibrary(pcm, kSeconds);
        const double server_between = ProcessCpuSecondsOf(server.daemon_pid());
        auto theirs =
            RenderThroughPaplay({"paplay", "--latency-msec=20", wav}, server.ClientEnv(), kSeconds);
        if (!ours || !theirs) return 1;
        ours->server_cpu_ms = 1000.0 * (server_between - server_before) / kSeconds;
        theirs->server_cpu_ms =
            1000.0 * (ProcessCpuSecondsOf(server.daemon_pid()) - server_between) / kSeconds;
        ours_server.push_back(ours->server_cpu_ms);
        paplay_server.push_back(theirs->server_cpu_ms);
        ours_cpu.push_back(ours->cpu_ms);
        ours_switches.push_back(ours->switches);
        paplay_cpu.push_back(theirs->cpu_ms);
        paplay_switches.push_back(theirs->switches);
        std::printf(
            "render round %d: library %.1f ms, %.0f switches/s, server %.0f ms; "
            "paplay --latency-msec=20 %.1f ms, %.0f switches/s, server %.0f ms\n",
            round + 1, ours->cpu_ms, ours->switches, ours->server_cpu_ms, theirs->cpu_ms,
            theirs->switches, theirs->server_cpu_ms);
    }
    const auto relaxed = RenderThroughPaplay({"paplay", wav}, server.ClientEnv(), kSeconds);
    if (!relaxed) return 1;
    const talven::UnderrunFigures gaps = talven::UnderrunStats::Process().Figures();
    std::printf(
        "render: %.1f s of 48 kHz mono on a PulseAudio null sink, %d rounds; the library "
        "counted %llu underruns and %llu starvations\n",
        kSeconds, kRounds, static_cast<unsigned long long>(gaps.endpoint_underruns),
        static_cast<unsigned long long>(gaps.starvations));
    const double ours = Median(ours_cpu);
    const double reference = Median(paplay_cpu);
    out.Write({"renderer CPU per s of audio, median", ours, "ms", "paplay --latency-msec=20",
               reference, "<= reference", ours <= reference});
    out.Write({"  context switches per s of audio, median", Median(ours_switches), "1/s",
               "paplay --latency-msec=20", Median(paplay_switches), "", std::nullopt});
    out.Write({"  server CPU per s of audio it played, median", Median(ours_server), "ms",
               "paplay --latency-msec=20", Median(paplay_server), "", std::nullopt});
    out.Write({"  renderer CPU per s of audio, vs paplay's 2 s buffer", ours, "ms", "paplay",
               relaxed->cpu_ms, "", std::nullopt});
    return 0;
}

struct Gaps {
    int count = 0;
    double total_ms = 0.0;
};

// Runs of exact zeros over 1 ms between the first and the last non-zero sample of 48 kHz audio.
Gaps FindGaps(const std::vector<std::int16_t>& samples) {
    Gaps gaps;
    // Silence before and after the sound is trimmed, so it can't count as a dropout. Input that is
    // all zeros, or empty, leaves first equal to last and gives no gaps.
    std::size_t first = 0;
    while (first < samples.size() && samples[first] == 0) ++first;
    std::size_t last = samples.size();
    while (last > first && samples[last - 1] == 0) --last;
    std::size_t run = 0;
    // The sample at last - 1 is not zero, so each run of zeros is closed inside the loop and none
    // is left over at the end.
    for (std::size_t i = first; i < last; ++i) {
        if (samples[i] == 0) {
            ++run;
            continue;
        }
        // 48 samples are 1 ms at 48 kHz. A run of 96 counts as one gap of 2 ms, a run of 48 does
        // not count, and neither do the single zeros where the tone crosses the axis.
        if (run > 48) {
            ++gaps.count;
            gaps.total_ms += static_cast<double>(run) / 48.0;
        }
        run = 0;
    }
    return gaps;
}

// Plays `pcm` (48 kHz mono 16-bit) through the library until its completion callback.
bool PlayThroughLibrary(const std::string& pcm) {
    talven::PCMPlayer player;
    if (!player.Init(48000, 1, 16) || player.Mode() != talven::PlaybackMode::WASAPI) return false;
    std::promise<void> done;
    player.SetCompletionCallback([&] { done.set_value(); });
    player.Enqueue(pcm.data(), pcm.size());
    player.StartWaitingForCompletion();
    // A playback that gets stuck gives false after 60 s, so the caller can report it and stop.
    return done.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

int GapsUnderLoad(const BenchOutput& out) {
    constexpr double kSeconds = 10.0;
    AudioTempDir dir;
    talven::testing::PulseServer server;
    if (!server.Ok()) {
        std::printf("gaps: no PulseAudio daemon could be started\n");
        return 1;
    }
    server.UseInThisProcess();
    const std::string wav = talven::testing::MakeToneWav(dir, "tone.wav", 48000, 1, kSeconds);
    const std::string file = ReadFile(wav);
    if (wav.empty() || file.size() <= 44) return 1;
    const std::string pcm = file.substr(44);
    // Scales the counts to a rate: 10 s is a sixth of a minute, so one dropout is shown as 6 per
    // minute.
    const double minutes = kSeconds / 60.0;
    for (int hogs : {0, 2}) {
        // Lives until the end of the iteration, so the same load runs beside all three playbacks.
        std::vector<std::unique_ptr<talven::testing::ChildProcess>> busy;
        for (int i = 0; i < hogs; ++i) {
            busy.push_back(std::make_unique<talven::testing::ChildProcess>(
                std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"},
                std::vector<std::string>{}, false, ""));
        }
        Gaps ours;
        Gaps theirs;
        Gaps virtual_device;
        {
            // One recorder covers the library's playback and paplay's, one after the other. The
            // block ends it before the virtual device has its turn.
            talven::testing::MonitorRecorder monitor(server, "s1.monitor");
            // 4800 samples are 100 ms at 48 kHz. Waiting for them makes sure that the recording is
            // flowing before the tone starts.
            if (!monitor.WaitForSamples(4800, std::chrono::seconds(15))) return 1;
            // The position in the recording where the library's part begins.
            std::size_t mark = monitor.Samples().size();
            talven::platform::SetAudioBackendOverride(talven::platform::AudioBackend::kPulse);
            if (!PlayThroughLibrary(pcm)) {
                std::printf("gaps: the player did not play on PulseAudio\n");
                return 1;
            }
            // Records another 100 ms, so that the end of the tone has time to reach the monitor
            // before the samples are taken.
            monitor.WaitForSamples(monitor.Samples().size() + 4800, std::chrono::seconds(5));
            std::vector<std::int16_t> all = monitor.Samples();
            ours = FindGaps({all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()});
            // Everything recorded up to here belongs to the library, so paplay's part starts at
            // this index and the two can't mix.
            mark = all.size();
            if (talven::testing::RunCommand({"paplay", "--latency-msec=20", wav},
                                            server.ClientEnv(), std::chrono::seconds(60)) != 0) {
                std::fprintf(stderr, "gaps: paplay failed\n");
                return 1;
            }
            monitor.WaitForSamples(monitor.Samples().size() + 4800, std::chrono::seconds(5));
            all = monitor.Samples();
            theirs = FindGaps({all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()});
        }
        {
            auto& device = talven::platform::VirtualAudio::Instance();
            talven::platform::SetAudioBackendOverride(talven::platform::AudioBackend::kVirtual);
            // Clears the device first, so that the samples read back come from this playback
            // alone.
            device.Reset();
            device.SetCaptureEnabled(true);
            if (!PlayThroughLibrary(pcm)) return 1;
            const std::vector<float> played = device.PlayedSamples(
                std::u16string(talven::platform::VirtualAudio::kDefaultRenderId));
            std::vector<std::int16_t> left;
            // Takes the first sample of each pair, that is, one channel of interleaved stereo.
            // FindGaps needs a single channel, as it counts 48 samples to the millisecond.
            for (std::size_t i = 0; i < played.size(); i += 2) {
                // The cast cuts towards zero: 0.5 becomes 16383, and a value smaller than 1/32767
                // becomes 0 and so counts as silence.
                left.push_back(static_cast<std::int16_t>(played[i] * 32767.0f));
            }
            virtual_device = FindGaps(left);
            device.Reset();
        }
        // Lifts the override, so the virtual device doesn't stay selected after this iteration.
        talven::platform::SetAudioBackendOverride(std::nullopt);
        std::printf(
            "gaps with %d busy processes: PulseAudio %d (%.1f ms), paplay %d (%.1f ms), "
            "virtual device %d (%.1f ms)\n",
            hogs, ours.count, ours.total_ms, theirs.count, theirs.total_ms, virtual_device.count,
            virtual_device.total_ms);
        const std::string load = std::to_string(hogs) + " busy processes";
        const std::string reference = "paplay --latency-msec=20, same run";
        // Both sides played the same length, so comparing the counts gives the same verdict as
        // comparing the rates shown.
        out.Write({"dropouts per min, PulseAudio, " + load, ours.count / minutes, "1/min",
                   reference, theirs.count / minutes, "<= reference, target 0",
                   ours.count <= theirs.count});
        out.Write({"  gap time per min, PulseAudio, " + load, ours.total_ms / minutes, "ms",
                   reference, theirs.total_ms / minutes, "", std::nullopt});
        out.Write({"dropouts per min, virtual device, " + load, virtual_device.count / minutes,
                   "1/min", reference, theirs.count / minutes, "<= reference, target 0",
                   virtual_device.count <= theirs.count});
        out.Write({"  gap time per min, virtual device, " + load, virtual_device.total_ms / minutes,
                   "ms", reference, theirs.total_ms / minutes, "", std::nullopt});
    }
    // A missed target shows in the figure's pass field. The return value tells only whether the
    // measurement could be made.
    return 0;
}

// What is left of 16-bit mono samples once the best-fitting tone of `frequency` is taken out,
// in dB relative to that tone: noise, aliasing and distortion together (lower is better). The
// first and last quarter second, where the encoder's and converter's edges are, stay out.
double ToneResidualDb(const std::vector<std::int16_t>& samples, int rate, double frequency) {
    const std::size_t edge = static_cast<std::size_t>(rate / 4);
    if (samples.size() < 4 * edge) return 0.0;
    const std::size_t count = samples.size() - 2 * edge;
    const double step = 2.0 * M_PI * frequency / rate;
    // Least squares for a sine, a cosine and an offset (the normal equations, solved exactly).
    double m[3][4] = {};
    for (std::size_t i = 0; i < count; ++i) {
        const double basis[3] = {std::sin(step * i), std::cos(step * i), 1.0};
        const double x = samples[edge + i];
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
            m[r][3] += basis[r] * x;
        }
    }
    for (int p = 0; p < 3; ++p) {
        for (int r = 0; r < 3; ++r) {
            if (r == p) continue;
            const double factor = m[r][p] / m[p][p];
            for (int c = 0; c < 4; ++c) m[r][c] -= factor * m[p][c];
        }
    }
    const double a = m[0][3] / m[0][0];
    const double b = m[1][3] / m[1][1];
    const double offset = m[2][3] / m[2][2];
    double residual = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double fit = a * std::sin(step * i) + b * std::cos(step * i) + offset;
        const double e = samples[edge + i] - fit;
        residual += e * e;
    }
    const double tone = (a * a + b * b) / 2.0;
    return 10.0 * std::log10(std::max(residual / count, 1e-12) / tone);
}

std::vector<std::int16_t> Pcm16(const char* bytes, std::size_t size) {
    std::vector<std::int16_t> samples(size / 2);
    if (!samples.empty()) std::memcpy(samples.data(), bytes, samples.size() * 2);
    return samples;
}

// The samples of a 16-bit WAV file's data chunk; empty when there is none.
std::vector<std::int16_t> WavSamples(const std::string& path) {
    const std::string file = ReadFile(path);
    for (std::size_t at = 12; at + 8 <= file.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, file.data() + at + 4, 4);
        if (file.compare(at, 4, "data") == 0) {
            return Pcm16(file.data() + at + 8, std::min<std::size_t>(size, file.size() - at - 8));
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// A 1 kHz tone, 44.1 kHz stereo MP3, to 48 kHz mono: Mp3Decoder's and mpg123 -r 48000's.
bool ResampleQuality(const BenchOutput& out, const AudioTempDir& dir) {
    constexpr double kFrequency = 1000.0;
    const std::string wav =
        talven::testing::MakeToneWav(dir, "tone.wav", 44100, 2, 5.0, kFrequency);
    const std::string mp3 = dir.File("tone.mp3");
    if (wav.empty() || talven::testing::RunCommand({"lame", "--quiet", "-b", "320", wav, mp3},
                                                   {"HOME=" + dir.path()}) != 0) {
        return false;
    }
    talven::Mp3Decoder decoder;
    if (!decoder.Start()) return false;
    const auto decode = [&](int rate) {
        std::promise<std::vector<char>> done;
        decoder.DecodeAsync(talven::Utf8ToWide(mp3), rate, 1,
                            [&](bool, const std::vector<char>& pcm) { done.set_value(pcm); });
        return done.get_future().get();
    };
    const std::vector<char> ours = decode(48000);
    // The codec's own floor: the same file at its own rate, nothing resampled.
    const std::vector<char> native = decode(44100);
    decoder.Stop();
    const std::string theirs = dir.File("tone-mpg123.wav");
    if (talven::testing::RunCommand({"mpg123", "-q", "-m", "-r", "48000", "-w", theirs, mp3},
                                    {"HOME=" + dir.path()}) != 0) {
        return false;
    }
    const std::vector<std::int16_t> reference = WavSamples(theirs);
    if (ours.empty() || native.empty() || reference.empty()) return false;
    const double residual = ToneResidualDb(Pcm16(ours.data(), ours.size()), 48000, kFrequency);
    const double reference_residual = ToneResidualDb(reference, 48000, kFrequency);
    out.Write({"MP3 44.1k -> 48k, 1 kHz tone: noise and aliasing", residual, "dB",
               "mpg123 -m -r 48000", reference_residual, "<= reference + 0.5 dB",
               residual <= reference_residual + 0.5});
    out.Write({"  the same tone at 44.1k, not resampled (codec floor)",
               ToneResidualDb(Pcm16(native.data(), native.size()), 44100, kFrequency), "dB", "",
               std::nullopt, "", std::nullopt});
    return true;
}

int Decode(const BenchOutput& out) {
    constexpr double kSeconds = 30.0;
    constexpr int kRounds = 5;
    AudioTempDir dir;
    struct Source {
        const char* label;
        const char* tag;
        int rate;
        int channels;
    };
    for (const Source& source :
         {Source{"48 kHz mono (no resampling)", "48k mono", 48000, 1},
          Source{"44.1 kHz stereo (resampled, mixed down)", "44.1k stereo", 44100, 2}}) {
        const std::string mp3 =
            talven::testing::MakeToneMp3(dir, "in.mp3", source.rate, source.channels, kSeconds);
        if (mp3.empty()) {
            std::printf("decode: sox and lame are needed\n");
            return 1;
        }
        talven::Mp3Decoder decoder;
        if (!decoder.Start()) return 1;
        // Rounds alternate between the two so that a busy spell of the machine hits both. The
        // judged figure is per CPU second (the decoder thread's, mpg123's whole process), which a
        // shared machine disturbs far less than the wall time, shown beside it.
        double best_wall = 1e9;
        double best_cpu = 1e9;
        double reference_wall = 1e9;
        double reference_cpu = 1e9;
        bool have_reference = true;
        std::size_t bytes = 0;
        for (int round = 0; round < kRounds && have_reference; ++round) {
            std::promise<std::size_t> done;
            double cpu = ProcessCpuSeconds();
            auto start = Clock::now();
            decoder.DecodeAsync(
                talven::Utf8ToWide(mp3), 48000, 1,
                [&](bool, const std::vector<char>& pcm) { done.set_value(pcm.size()); });
            bytes = done.get_future().get();
            best_wall =
                std::min(best_wall, std::chrono::duration<double>(Clock::now() - start).count());
            best_cpu = std::min(best_cpu, ProcessCpuSeconds() - cpu);

            // The same output: 48 kHz mono 16-bit raw samples (mpg123's own resampler and
            // mix-down), written nowhere.
            cpu = ChildrenCpuSeconds();
            start = Clock::now();
            have_reference =
                talven::testing::RunCommand({"mpg123", "-q", "-s", "-m", "-r", "48000", mp3},
                                            {"HOME=" + dir.path()}, std::chrono::seconds(120)) == 0;
            reference_wall = std::min(reference_wall,
                                      std::chrono::duration<double>(Clock::now() - start).count());
            reference_cpu = std::min(reference_cpu, ChildrenCpuSeconds() - cpu);
        }
        decoder.Stop();
        if (!have_reference) {
            std::fprintf(stderr, "decode: the mpg123 command line decoder did not run\n");
            return 1;
        }
        std::printf("decode: %.0f s MP3, %s, to 48 kHz mono (%zu bytes)\n", kSeconds, source.label,
                    bytes);
        const std::string reference = "mpg123 -s -m -r 48000 (process start included)";
        const double ours = kSeconds / std::max(best_cpu, 1e-6);
        const double theirs = kSeconds / std::max(reference_cpu, 1e-6);
        out.Write({std::string("MP3 decode speed per CPU s, ") + source.tag, ours, "x realtime",
                   reference, theirs, ">= reference", ours >= theirs});
        out.Write({std::string("  MP3 decode speed wall clock, ") + source.tag,
                   kSeconds / best_wall, "x realtime", reference, kSeconds / reference_wall, "",
                   std::nullopt});
    }
    if (!ResampleQuality(out, dir)) {
        std::fprintf(stderr, "decode: the resampling quality could not be measured\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Takes --out DIR out of argv first. Otherwise argc < 2 would not hold for a run that names
    // only the directory, and no benchmark would be selected.
    const BenchOutput out(argc, argv);
    bool render = argc < 2;
    bool decode = argc < 2;
    bool gaps = argc < 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Names add up, so several can be given, in whatever order; the running order below stays
        // the same. An unknown name selects nothing.
        render = render || arg == "render";
        decode = decode || arg == "decode";
        gaps = gaps || arg == "gaps";
    }
    // Statuses are combined, so a benchmark that fails doesn't keep the next from running but
    // still makes the exit status non-zero.
    int status = 0;
    if (decode) status |= Decode(out);
    if (render) status |= Render(out);
    if (gaps) status |= GapsUnderLoad(out);
    return status;
}
