// A whole assistant wired to the loopback peers, as a host would have it: the model simulator,
// the speech simulator over TLS, the stop endpoint and the RTC stand-in. Every step says whether
// it worked; the benchmarks report a step that failed and stop.
#pragma once

#include "core/ai_voice_helper.h"
#include "dev_service.h"

#include <memory>
#include <optional>
#include <string>

namespace talven::bench {

class AssistantRig {
  public:
    // `audio_backend` is TALVEN_AUDIO_BACKEND for the assistant (e.g. "virtual", "pulse").
    AssistantRig(const std::string& audio_backend, const std::string& model_piece_ms = "2");
    ~AssistantRig();
    AssistantRig(const AssistantRig&) = delete;
    AssistantRig& operator=(const AssistantRig&) = delete;

    // The peers came up.
    bool PeersOk() const;
    int model_port() const { return model_.port(); }
    // Creates the assistant (callbacks are the caller's to set afterwards).
    ai_voice_helper& Create();
    ai_voice_helper& helper() { return *helper_; }
    bool InitializeRTC();
    bool InitializeLLM();  // and waits until the model socket is open
    bool InitializeTTS();
    // Wakes the assistant silently and waits until the room is joined and the pull thread pulls;
    // idle timeouts are suppressed so the session stays up.
    bool WakeIntoRoom();
    void Destroy();

  private:
    testing::TestPki pki_;
    std::optional<testing::ScopedEnv> trust_;
    std::optional<testing::ScopedEnv> backend_;
    std::optional<testing::ScopedEnv> tts_host_;
    testing::DevService model_;
    testing::DevService speech_;
    testing::DevService stop_endpoint_;
    std::unique_ptr<ai_voice_helper> helper_;
};

}  // namespace talven::bench
