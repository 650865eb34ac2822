/*
 * Keeps the application's volume, mute, name and icon, and passes them to the audio session that
 * is open. Each setter records its value before it tries the session, so a call that comes early
 * or is refused still leaves the value for Attach to hand to the next session. Setters, getters,
 * Attach and Detach hold one mutex for their whole run, so a service cannot be swapped while a
 * call uses it.
 */
#include "audio/session_settings.h"

#include "util/logger.h"

namespace talven {

using platform::HexCode;
using platform::HResult;

bool SessionSettings::SetAppVolume(float volume) {
    // The comparisons also settle NaN: it fails both and becomes 0. 1.5 becomes 1 and -0.2 becomes
    // 0.
    const float v = volume >= 1.0f ? 1.0f : (volume > 0.0f ? volume : 0.0f);
    std::lock_guard lock(mutex_);
    // Stored under the lock, so that an Attach either comes later and reads this value or has
    // already left a service for the call below.
    cached_volume_.store(v);
    if (!session_volume_) {
        Log(LogLevel::WARN, "[WASAPIRenderer] SetAppVolume: 接口尚未就绪，已缓存值=", v);
        return false;
    }
    const HResult hr = session_volume_->SetMasterVolume(v);
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR, "[WASAPIRenderer] SetAppVolume 失败: ", HexCode(hr));
        return false;
    }
    Log(LogLevel::INFO, "[WASAPIRenderer] 应用音量已设置: ", v);
    return true;
}

bool SessionSettings::SetAppMute(bool mute) {
    std::lock_guard lock(mutex_);
    cached_mute_.store(mute);
    if (!session_volume_) {
        Log(LogLevel::WARN, "[WASAPIRenderer] SetAppMute: 接口尚未就绪，已缓存值=", mute ? 1 : 0);
        return false;
    }
    const HResult hr = session_volume_->SetMute(mute);
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR, "[WASAPIRenderer] SetAppMute 失败: ", HexCode(hr));
        return false;
    }
    Log(LogLevel::INFO, "[WASAPIRenderer] 应用静音已设置: ", mute ? "MUTE" : "UNMUTE");
    return true;
}

float SessionSettings::GetAppVolume() {
    std::lock_guard lock(mutex_);
    float volume = 0.0f;
    // What the session reports is returned but not written to the cache: Attach restores the last
    // value set through this class.
    if (session_volume_ && platform::Succeeded(session_volume_->GetMasterVolume(&volume))) {
        return volume;
    }
    return cached_volume_.load();
}

bool SessionSettings::GetAppMute() {
    std::lock_guard lock(mutex_);
    bool mute = false;
    if (session_volume_ && platform::Succeeded(session_volume_->GetMute(&mute))) return mute;
    return cached_mute_.load();
}

void SessionSettings::SetDisplayName(const std::u16string& name) {
    std::lock_guard lock(mutex_);
    // Kept before the session is looked at; without a session this is all the call does.
    cached_display_name_ = name;
    if (!session_control_) return;
    const HResult hr = session_control_->SetDisplayName(name);
    if (platform::Failed(hr)) {
        Log(LogLevel::WARN, "[WASAPIRenderer] SetDisplayName 失败: ", HexCode(hr));
    }
}

void SessionSettings::SetIconPath(const std::u16string& path) {
    std::lock_guard lock(mutex_);
    cached_icon_path_ = path;
    if (!session_control_) return;
    const HResult hr = session_control_->SetIconPath(path);
    if (platform::Failed(hr)) {
        Log(LogLevel::WARN, "[WASAPIRenderer] SetIconPath 失败: ", HexCode(hr));
    }
}

void SessionSettings::Attach(platform::AudioClient& client) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<platform::SimpleAudioVolume> volume;
    HResult hr = client.GetSimpleAudioVolume(&volume);
    // Success without an object is turned into a failure, so the branch below can use the pointer
    // unchecked.
    if (platform::Succeeded(hr) && !volume) hr = platform::kEFail;
    if (platform::Succeeded(hr)) {
        const float cached_volume = cached_volume_.load();
        const bool cached_mute = cached_mute_.load();
        volume->SetMasterVolume(cached_volume);
        volume->SetMute(cached_mute);
        session_volume_ = volume;
        Log(LogLevel::DEBUG, "[WASAPIRenderer] Session 音量已恢复: volume=", cached_volume,
            ", mute=", cached_mute ? 1 : 0);
    } else {
        // Drops the previous session's service, so that setters fall back to caching instead of
        // addressing a closed session.
        session_volume_.reset();
        Log(LogLevel::WARN, "[WASAPIRenderer] 获取 ISimpleAudioVolume 失败: ", HexCode(hr));
    }

    // Independent of the volume service: either one may be missing while the other is in use.
    std::shared_ptr<platform::AudioSessionControl> control;
    hr = client.GetSessionControl(&control);
    if (platform::Succeeded(hr) && !control) hr = platform::kEFail;
    if (platform::Failed(hr)) {
        session_control_.reset();
        Log(LogLevel::WARN, "[WASAPIRenderer] 获取 IAudioSessionControl 失败: ", HexCode(hr));
        return;
    }
    session_control_ = control;
    if (!cached_display_name_.empty()) session_control_->SetDisplayName(cached_display_name_);
    if (!cached_icon_path_.empty()) session_control_->SetIconPath(cached_icon_path_);
}

void SessionSettings::Detach() {
    std::lock_guard lock(mutex_);
    // The cached values stay; they are what the next Attach restores.
    session_volume_.reset();
    session_control_.reset();
}

}  // namespace talven
