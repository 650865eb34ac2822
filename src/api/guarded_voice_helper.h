// The object a host receives from CreateVoiceHelper: the assistant behind a wall that no
// exception crosses. Each operation forwards to the implementation; anything thrown is logged as
// an ERROR line and the operation returns its failure value.
#pragma once

#include "core/ai_voice_helper.h"

#include <talven/voice_helper.h>

#include <memory>

namespace talven {

class GuardedVoiceHelper final : public IVoiceHelper {
  public:
    explicit GuardedVoiceHelper(std::unique_ptr<IVoiceHelper> inner);
    ~GuardedVoiceHelper() override;

    GuardedVoiceHelper(const GuardedVoiceHelper&) = delete;
    GuardedVoiceHelper& operator=(const GuardedVoiceHelper&) = delete;

    int GetState() override;
    void SetStateChangedCallback(StateChangedCallback callback, void* user_data) override;
    void SetTTSCompleteCallback(TTSCompleteCallback callback, void* user_data) override;
    bool InitializeRTC(const RTCConfig* config) override;
    void SetAIConfig(const AIConfig* config) override;
    void SetOpenAPIAuth(const OpenAPIAuth* auth) override;
    void UpdateAuthToken(const char* token) override;
    bool InitializeTTS(const char* appid, const char* access_token,
                       const char* voice_type) override;
    void SendTextToTTS(const char* json) override;
    bool PlayMp3File(const char* path) override;
    bool InitializeLLM(const char* host, int port, const char* path, const char* auth_token,
                       bool use_ssl) override;
    bool SendQueryToLLM(const char* json) override;
    bool SendQueryWithImageToLLM(const char* query, const char* image_base64, const char* filename,
                                 const char* session_id) override;
    void OnWakeEvent(bool silent) override;
    void OnManualClose() override;
    void SetASRCallback(ASRCallback callback, void* user_data) override;
    void SetLLMCallback(LLMCallback callback, void* user_data) override;
    void StopTTS() override;
    void SetMicrophoneMuted(bool muted) override;
    bool IsMicrophoneMuted() override;
    int GetMicrophoneState() override;
    void SetVADTimeoutSuppressed(bool suppressed) override;
    void SetSignalSuppressed(const char* signal, bool suppressed) override;
    void CancelPendingASRMerge() override;
    void SetRemoteAudioMuted(bool muted) override;
    void SetLogCallback(LogCallback callback, void* user_data) override;
    void SetVoiceErrorCallback(VoiceErrorCallback callback, void* user_data) override;
    void SetTTSPlaybackDone(bool done) override;
    bool SetOutputVolume(float volume) override;
    float GetOutputVolume() override;
    bool SetOutputMute(bool mute) override;
    bool GetOutputMute() override;
    void SetSessionDisplayName(const char* name) override;
    void SetSessionIconPath(const char* path) override;

    // The library's assistant behind the wall; null for another implementation.
    ai_voice_helper* assistant() { return dynamic_cast<ai_voice_helper*>(inner_.get()); }

  private:
    const std::unique_ptr<IVoiceHelper> inner_;
};

}  // namespace talven
