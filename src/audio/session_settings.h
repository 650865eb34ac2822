// The application's settings for its audio session: volume, mute, display name and icon. Set
// while no endpoint is open they are kept, and each endpoint's session gets them when it opens, so
// they survive a rebuild.
//
// Threads: any. The session's services are swapped on the render thread (Attach, Detach) while
// the owner's setters use them.
#pragma once

#include "platform/audio/audio_engine.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace talven {

class SessionSettings {
  public:
    // False while no session exists (the value is kept for the next one) or when the session
    // refuses it.
    bool SetAppVolume(float volume);  // clamped to 0..1
    bool SetAppMute(bool mute);
    // The session's own value, else the kept one.
    float GetAppVolume();
    bool GetAppMute();
    void SetDisplayName(const std::u16string& name);
    void SetIconPath(const std::u16string& path);

    // Takes the session services of a newly opened client and gives them the kept settings.
    void Attach(platform::AudioClient& client);
    void Detach();

  private:
    std::mutex mutex_;  // guards the two services and the kept name and icon
    std::shared_ptr<platform::SimpleAudioVolume> session_volume_;
    std::shared_ptr<platform::AudioSessionControl> session_control_;
    std::u16string cached_display_name_;
    std::u16string cached_icon_path_;
    std::atomic<float> cached_volume_{1.0f};
    std::atomic<bool> cached_mute_{false};
};

}  // namespace talven
