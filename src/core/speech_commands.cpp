// Speech output commands. The speech client arrives with the speech work; until then every
// command takes its "not initialised" branch.
#include "core/ai_voice_helper.h"

#include "util/logger.h"

#include <algorithm>

namespace talven {

bool ai_voice_helper::InitializeTTS(const char* appid, const char* access_token,
                                    const char* /*voice_type*/) {
    if (!appid || !access_token) {
        Log(LogLevel::ERROR, "[ai_voice_helper] InitializeTTS: invalid params");
        return false;
    }
    Log(LogLevel::ERROR, "[ai_voice_helper] TTS initialization failed");
    return false;
}

void ai_voice_helper::SendTextToTTS(const char* /*json*/) {
    Log(LogLevel::WARN, "[ai_voice_helper] SendTextToTTS: TTS not initialized");
}

bool ai_voice_helper::PlayMp3File(const char* path) {
    if (!path || !*path) {
        Log(LogLevel::WARN, "[ai_voice_helper] PlayMp3File: empty path");
        return false;
    }
    Log(LogLevel::WARN,
        "[ai_voice_helper] PlayMp3File: TTS not initialized (PCMPlayer unavailable)");
    return false;
}

void ai_voice_helper::ResetTTSFirstAudio() {}

void ai_voice_helper::StopTTS() {
    Log(LogLevel::DEBUG, "[ai_voice_helper] StopTTS called");
}

bool ai_voice_helper::SetOutputVolume(float volume) {
    volume = std::clamp(volume, 0.0f, 1.0f);
    Log(LogLevel::WARN, "[ai_voice_helper] SetOutputVolume: TTS 尚未初始化，volume=", volume);
    return false;
}

float ai_voice_helper::GetOutputVolume() {
    return 1.0f;
}

bool ai_voice_helper::SetOutputMute(bool mute) {
    Log(LogLevel::WARN, "[ai_voice_helper] SetOutputMute: TTS 尚未初始化，mute=", mute ? 1 : 0);
    return false;
}

bool ai_voice_helper::GetOutputMute() {
    return false;
}

void ai_voice_helper::SetSessionDisplayName(const char* name) {
    if (!name || !*name) return;
    Log(LogLevel::WARN, "[ai_voice_helper] SetSessionDisplayName: TTS 尚未初始化");
}

void ai_voice_helper::SetSessionIconPath(const char* path) {
    if (!path || !*path) return;
    Log(LogLevel::WARN, "[ai_voice_helper] SetSessionIconPath: TTS 尚未初始化");
}

}  // namespace talven
