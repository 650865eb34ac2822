// RTC configuration, the voice chat start and the RTC session stop. The RTC engine arrives with
// the RTC work; until then no engine can be created and no session can be active.
#include "core/ai_voice_helper.h"

#include "util/logger.h"

namespace talven {
namespace {

std::string OrEmpty(const char* text) {
    return text ? text : "";
}

}  // namespace

bool ai_voice_helper::InitializeRTC(const RTCConfig* config) {
    if (!config || !config->app_id || !config->room_id || !config->uid || !config->vek_id) {
        Log(LogLevel::ERROR, "[ai_voice_helper] InitializeRTC: invalid config");
        return false;
    }
    app_id = config->app_id;
    room_id = config->room_id;
    uid = config->uid;
    token = OrEmpty(config->token);
    vek_id = config->vek_id;
    game_id = OrEmpty(config->game_id);
    account_type = OrEmpty(config->account_type);
    stop_voice_chat_url = OrEmpty(config->stop_voice_chat_url);
    if (!stop_voice_chat_url.empty()) {
        Log(LogLevel::INFO,
            "[ai_voice_helper] InitializeRTC: stop_voice_chat_url=", stop_voice_chat_url);
    } else {
        Log(LogLevel::WARN,
            "[ai_voice_helper] InitializeRTC: stop_voice_chat_url is empty; StopVoiceChat will "
            "be skipped when triggered");
    }
    Log(LogLevel::ERROR, "[ai_voice_helper] Failed to create RTC engine in InitializeRTC");
    return false;
}

bool ai_voice_helper::CallStartVoiceChat() {
    if (!rtc_initialized.load()) {
        Log(LogLevel::ERROR, "[ai_voice_helper] CallStartVoiceChat: RTC not initialized");
        return false;
    }
    return false;
}

void ai_voice_helper::OnRTCStartFailed() {
    if (silent_wake.load()) {
        Log(LogLevel::ERROR,
            "[ai_voice_helper] Silent wake: RTC start failed, staying in WaitingForInput "
            "(LLM-only mode)");
        return;
    }
    Log(LogLevel::ERROR, "[ai_voice_helper] RTC start failed, fallback to Closed");
    ChangeState(kClosed, kNormal);
}

void ai_voice_helper::StopRTCSession() {
    if (!rtc_session_active.load()) return;
}

}  // namespace talven
