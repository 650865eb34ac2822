/*
 * Starts the loopback peers, points the environment at them and takes one assistant through its
 * start-up. The constructor brings up certificates, variables and peers; the caller checks
 * PeersOk, calls Create, and only then the Initialize steps and WakeIntoRoom, which all use the
 * helper that Create made. Destroy ends the assistant but leaves the peers running.
 */
#include "assistant_rig.h"

#include <rtcsim/control.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace talven::bench {
namespace {

using namespace std::chrono_literals;

// Tries the condition before looking at the clock, so it gets one more try after the last sleep
// even when the deadline has passed by then.
template <typename Pred>
bool Until(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

AssistantRig::AssistantRig(const std::string& audio_backend, const std::string& model_piece_ms)
    : trust_(std::in_place, "TALVEN_CA_FILE", pki_.File("ca.pem")),
      backend_(std::in_place, "TALVEN_AUDIO_BACKEND", audio_backend),
      model_("model_service.py", {"--piece-ms", model_piece_ms}),
      speech_("tts_service.py",
              {"--cert", pki_.File("server.pem"), "--key", pki_.File("server.key")}),
      stop_endpoint_("http_peer.py", {"--reply", R"({"code":0,"message":"stopped"})"}) {
    // Set here and not in the initializer list because the port is known only once the speech peer
    // has been constructed.
    tts_host_.emplace("TALVEN_TTS_HOST", "localhost:" + std::to_string(speech_.port()));
    rtcsim::Reset();
}

AssistantRig::~AssistantRig() {
    Destroy();
}

bool AssistantRig::PeersOk() const {
    return pki_.ok() && model_.port() && speech_.port() && stop_endpoint_.port();
}

ai_voice_helper& AssistantRig::Create() {
    helper_ = std::make_unique<ai_voice_helper>();
    return *helper_;
}

bool AssistantRig::InitializeRTC() {
    const std::string stop_url =
        "http://127.0.0.1:" + std::to_string(stop_endpoint_.port()) + "/voice/stop";
    const RTCConfig rtc{"app-1", nullptr, "room-0", "user-1",        nullptr,
                        "vek-1", "",      "",       stop_url.c_str()};
    return helper_->InitializeRTC(&rtc);
}

bool AssistantRig::InitializeLLM() {
    if (!helper_->InitializeLLM("127.0.0.1", model_.port(), "/ws", "sid=bench", false)) {
        return false;
    }
    return Until([&] { return helper_->llm_client->IsConnected(); }, 5s);
}

bool AssistantRig::InitializeTTS() {
    return helper_->InitializeTTS("app-1", "speech-key", "voice-1");
}

bool AssistantRig::WakeIntoRoom() {
    helper_->SetVADTimeoutSuppressed(true);
    helper_->OnWakeEvent(true);
    // More than two pulls show that the pull thread keeps running, not just that it started.
    return rtcsim::WaitFor([](const rtcsim::Observed& o) { return o.joined && o.pulls > 2; }, 10s);
}

void AssistantRig::Destroy() {
    helper_.reset();
    rtcsim::Reset();
}

}  // namespace talven::bench
