// Audio benchmarks, each side by side with a reference tool on the same input:
//   render  CPU the library spends per second of audio played on PulseAudio, and paplay's
//   decode  MP3 decoding speed (times real time) of Mp3Decoder, and the mpg123 decoder's
// A private PulseAudio daemon and the input files are made on the spot.
// Usage: talven_audio_bench [render|decode]...
#include "audio/mp3_decoder.h"
#include "audio/pcm_player.h"
#include "audio_support.h"
#include "platform/audio/backend.h"
#include "util/text.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using talven::testing::AudioTempDir;

double CpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double SelfCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return CpuSeconds(usage);
}

double ChildrenCpu() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return CpuSeconds(usage);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int Render() {
    constexpr double kSeconds = 10.0;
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

    double library_cpu = 0.0;
    double library_wall = 0.0;
    {
        talven::PCMPlayer player;
        if (!player.Init(48000, 1, 16) || player.Mode() != talven::PlaybackMode::WASAPI) {
            std::printf("render: the player did not open PulseAudio\n");
            return 1;
        }
        std::promise<void> done;
        player.SetCompletionCallback([&] { done.set_value(); });
        const double cpu_before = SelfCpu();
        const auto wall_before = Clock::now();
        player.Enqueue(pcm.data(), pcm.size());
        player.StartWaitingForCompletion();
        done.get_future().wait();
        library_cpu = SelfCpu() - cpu_before;
        library_wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    }

    std::printf("render: %.1f s of 48 kHz mono on a PulseAudio null sink\n", kSeconds);
    std::printf("  %-26s %7.2f ms CPU per second of audio (%.2f %% of a core), %.2f s wall\n",
                "PCMPlayer/renderer (20 ms)", 1000.0 * library_cpu / kSeconds,
                100.0 * library_cpu / library_wall, library_wall);
    // paplay as it comes (a large buffer), and asked for the renderer's 20 ms.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"paplay", wav},
          std::vector<std::string>{"paplay", "--latency-msec=20", wav}}) {
        const double children_before = ChildrenCpu();
        const auto start = Clock::now();
        const int status =
            talven::testing::RunCommand(argv, server.ClientEnv(), std::chrono::seconds(60));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = ChildrenCpu() - children_before;
        const std::string label = argv.size() == 2 ? "paplay" : "paplay --latency-msec=20";
        if (status != 0) {
            std::printf("  %s failed (%d)\n", label.c_str(), status);
            continue;
        }
        std::printf("  %-26s %7.2f ms CPU per second of audio (%.2f %% of a core), %.2f s wall\n",
                    label.c_str(), 1000.0 * cpu / kSeconds, 100.0 * cpu / wall, wall);
    }
    return 0;
}

int Decode() {
    constexpr double kSeconds = 60.0;
    constexpr int kRounds = 5;
    AudioTempDir dir;
    struct Source {
        const char* label;
        int rate;
        int channels;
    };
    for (const Source& source : {Source{"48 kHz mono (no resampling)", 48000, 1},
                                 Source{"44.1 kHz stereo (resampled, mixed down)", 44100, 2}}) {
        const std::string mp3 =
            talven::testing::MakeToneMp3(dir, "in.mp3", source.rate, source.channels, kSeconds);
        if (mp3.empty()) {
            std::printf("decode: sox and lame are needed\n");
            return 1;
        }
        talven::Mp3Decoder decoder;
        if (!decoder.Start()) return 1;
        double best = 1e9;
        std::size_t bytes = 0;
        for (int round = 0; round < kRounds; ++round) {
            std::promise<std::size_t> done;
            const auto start = Clock::now();
            decoder.DecodeAsync(
                talven::Utf8ToWide(mp3), 48000, 1,
                [&](bool, const std::vector<char>& pcm) { done.set_value(pcm.size()); });
            bytes = done.get_future().get();
            best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        }
        decoder.Stop();

        double reference = 1e9;
        bool have_reference = true;
        for (int round = 0; round < kRounds && have_reference; ++round) {
            const auto start = Clock::now();
            // Decoded to raw samples at the file's own rate, written nowhere.
            have_reference =
                talven::testing::RunCommand({"mpg123", "-q", "-s", mp3}, {"HOME=" + dir.path()},
                                            std::chrono::seconds(120)) == 0;
            reference =
                std::min(reference, std::chrono::duration<double>(Clock::now() - start).count());
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("decode: %.0f s MP3, %s, to 48 kHz mono (%zu bytes)\n", kSeconds, source.label,
                    bytes);
        std::printf("  %-22s %8.0f x real time (%.1f ms)\n", "Mp3Decoder", kSeconds / best,
                    1000.0 * best);
        if (have_reference) {
            std::printf("  %-22s %8.0f x real time (%.1f ms, process start included)\n",
                        "mpg123 -s", kSeconds / reference, 1000.0 * reference);
        } else {
            std::printf("  mpg123 (command line) not available\n");
        }
        std::printf("  peak resident memory of the benchmark: %.1f MB\n", usage.ru_maxrss / 1024.0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool render = argc < 2;
    bool decode = argc < 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        render = render || arg == "render";
        decode = decode || arg == "decode";
    }
    int status = 0;
    if (decode) status |= Decode();
    if (render) status |= Render();
    return status;
}
