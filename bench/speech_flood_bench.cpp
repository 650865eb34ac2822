// Peak memory of a speech flood: the speech simulator sends ten minutes of audio for one text as
// fast as the connection takes it, while the (virtual) device plays it in real time. The client
// reads the socket only as fast as the audio plays, so its resident memory grows by a bounded
// amount; next to it, in the same run, the size of the whole flood, which is what buffering it
// all would cost.
//
//   talven_speech_flood_bench [--out DIR] [seconds=6]
#include "bench_output.h"
#include "dev_service.h"
#include "platform/audio/virtual_audio.h"
#include "tts/tts_wrapper_bytedance.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using talven::platform::VirtualAudio;

constexpr int kFloodSeconds = 600;
constexpr double kFloodMb = kFloodSeconds * 48000.0 * 2 / (1024 * 1024);
// Growth allowed: the socket's receive backlog, the queued seconds of audio and the allocator's
// slack.
constexpr double kTargetMb = 32;

double RssMb() {
    return static_cast<double>(talven::bench::ProcStatusField("VmRSS")) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    talven::bench::BenchOutput out(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
    talven::testing::TestPki pki;
    if (!pki.ok()) return 1;
    talven::testing::ScopedEnv trust("TALVEN_CA_FILE", pki.File("ca.pem"));
    talven::testing::ScopedEnv backend("TALVEN_AUDIO_BACKEND", "virtual");
    talven::testing::ScopedEnv format("TALVEN_VIRTUAL_AUDIO_FORMAT", "48000:1:float");
    talven::testing::DevService speech(
        "tts_service.py", {"--cert", pki.File("server.pem"), "--key", pki.File("server.key"),
                           "--flood-seconds", std::to_string(kFloodSeconds)});
    if (!speech.port()) return 1;
    VirtualAudio::Instance().Reset();

    std::vector<double> growth;
    {
        talven::TTSWrapperByteDance client({}, talven::TTSEndpoint{"localhost", speech.port()});
        if (!client.Initialize("bench", "bench-key", "voice")) return 1;
        const double baseline = RssMb();
        client.OnServerResponse("flood");
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            growth.push_back(RssMb() - baseline);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        client.Stop();
    }
    if (growth.empty()) return 1;
    out.WriteSamples("speech_flood_rss_growth", "MB", growth);
    const double peak = *std::max_element(growth.begin(), growth.end());
    out.Write({"speech flood peak memory", peak, "MB",
               "the whole flood (" + std::to_string(kFloodSeconds) + " s of audio)", kFloodMb,
               "< 32 MB above the idle client", peak < kTargetMb});
    return 0;
}
