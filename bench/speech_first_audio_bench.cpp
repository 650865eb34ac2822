// First-audio latency of a spoken reply: from the first OnServerResponse of a reply to the first
// audible frame the (virtual) device renders, against the speech simulator on loopback with no
// synthesis delay. Next to it, in the same run, the bare session-start round trip: StartSession
// out, SessionStarted back, on a plain WebSocket connection to the same simulator.
//
//   talven_speech_bench [--out DIR] [replies=50]
#include "bench_output.h"
#include "dev_service.h"
#include "net/websocket_client_lws.h"
#include "platform/audio/virtual_audio.h"
#include "platform/uuid.h"
#include "tts/tts_message.h"
#include "tts/tts_wrapper_bytedance.h"
#include "util/logger.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using talven::bench::Percentile;
using talven::platform::VirtualAudio;

// First audio may take this much longer than the bare session start.
constexpr double kAllowanceMs = 25.0;

// Waits until the virtual speakers (one channel) have rendered an audible sample past `from`;
// the time the device had played it. Woken by each device period rather than by polling, so
// that the copy of the played samples stays off the library's cores.
std::optional<Clock::time_point> WaitForAudible(std::size_t& from, std::chrono::seconds limit) {
    VirtualAudio& device = VirtualAudio::Instance();
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        device.WaitForPlayedFrames(VirtualAudio::kDefaultRenderId,
                                   device.PlayedFrames(VirtualAudio::kDefaultRenderId) + 1,
                                   std::chrono::milliseconds(20));
        const auto now = Clock::now();
        const std::vector<float> played = device.PlayedSamples(VirtualAudio::kDefaultRenderId);
        for (std::size_t i = from; i < played.size(); ++i) {
            if (std::abs(played[i]) > 0.01f) {
                from = played.size();
                return now;
            }
        }
        from = played.size();
    }
    return std::nullopt;
}

// StartSession -> SessionStarted on a bare connection, `rounds` times; milliseconds each.
std::vector<double> BareSessionStart(int port, int rounds) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<talven::TTSMessage> frames;
    talven::net::WebSocketClientLws socket;
    socket.SetServer("localhost", port, "/api/v3/tts/bidirection", true);
    socket.SetProtocolName("tts-protocol");
    socket.SetOnMessage([&](const std::vector<std::uint8_t>& bytes) {
        std::lock_guard lock(mutex);
        frames.push_back(talven::DecodeMessage(bytes));
        changed.notify_all();
    });
    std::vector<double> times;
    if (!socket.Connect()) return times;
    const auto wait_for = [&](std::int32_t event) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const auto& f : frames) {
                if (f.event == event) return true;
            }
            return false;
        });
    };
    while (!socket.IsConnected()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    socket.SendBinary(
        talven::EncodeMessage(talven::ClientEvent(talven::kStartConnection, "", "{}")));
    if (!wait_for(talven::kConnectionStarted)) return times;
    for (int i = 0; i < rounds; ++i) {
        {
            std::lock_guard lock(mutex);
            frames.clear();
        }
        const std::string id = talven::platform::NewUuid();
        const auto start = Clock::now();
        socket.SendBinary(
            talven::EncodeMessage(talven::ClientEvent(talven::kStartSession, id, "{}")));
        if (!wait_for(talven::kSessionStarted)) break;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        socket.SendBinary(
            talven::EncodeMessage(talven::ClientEvent(talven::kFinishSession, id, "{}")));
        wait_for(talven::kSessionFinished);
    }
    socket.Disconnect();
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    talven::bench::BenchOutput out(argc, argv);
    const int replies = argc > 1 ? std::atoi(argv[1]) : 50;
    talven::testing::TestPki pki;
    if (!pki.ok()) return 1;
    talven::testing::ScopedEnv trust("TALVEN_CA_FILE", pki.File("ca.pem"));
    talven::testing::ScopedEnv backend("TALVEN_AUDIO_BACKEND", "virtual");
    talven::testing::ScopedEnv format("TALVEN_VIRTUAL_AUDIO_FORMAT", "48000:1:float");
    talven::testing::DevService speech(
        "tts_service.py",
        {"--cert", pki.File("server.pem"), "--key", pki.File("server.key"), "--ms-per-char", "5"});
    if (!speech.port()) return 1;
    VirtualAudio::Instance().Reset();
    VirtualAudio::Instance().SetCaptureEnabled(true);

    std::vector<double> first_audio;
    {
        talven::TTSWrapperByteDance client({}, talven::TTSEndpoint{"localhost", speech.port()});
        if (!client.Initialize("bench", "bench-key", "voice")) return 1;
        std::size_t seen = 0;
        for (int i = 0; i < replies; ++i) {
            seen = VirtualAudio::Instance().PlayedFrames(VirtualAudio::kDefaultRenderId);
            const auto start = Clock::now();
            client.OnServerResponse("bench reply");
            const auto audible = WaitForAudible(seen, std::chrono::seconds(5));
            client.OnServerResponse("[done]");
            if (!audible) {
                std::fprintf(stderr, "reply %d: no audio\n", i);
                continue;
            }
            first_audio.push_back(
                std::chrono::duration<double, std::milli>(*audible - start).count());
            client.Stop();
        }
    }
    const std::vector<double> round_trip = BareSessionStart(speech.port(), replies);

    if (first_audio.size() < static_cast<std::size_t>(replies) / 2 || round_trip.empty()) {
        std::fprintf(stderr, "speech: %zu replies with audio, %zu session starts\n",
                     first_audio.size(), round_trip.size());
        return 1;
    }
    out.WriteSamples("first_audio_ours", "ms", first_audio);
    out.WriteSamples("session_start_round_trip", "ms", round_trip);
    const std::string reference = "bare StartSession round trip";
    for (const double fraction : {0.5, 0.99}) {
        const double ours = Percentile(first_audio, fraction);
        const double bare = Percentile(round_trip, fraction);
        out.Write({std::string("speech first audio ") + (fraction < 0.9 ? "p50" : "p99"), ours,
                   "ms", reference, bare, "<= reference + 25 ms", ours <= bare + kAllowanceMs});
    }
    return 0;
}
