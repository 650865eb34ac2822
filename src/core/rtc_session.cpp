// RTC configuration, the voice chat start and the RTC session stop. The RTC engine arrives with
// the RTC work; until then no engine can be created and no session can be active.
#include "core/ai_voice_helper.h"

#include "llm/llm_response.h"
#include "util/json.h"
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

void ai_voice_helper::OnPreVolcanoRtcResponse(const std::string& text) {
    Log(LogLevel::INFO, "[ai_voice_helper] PreVolcanoRtc(ws) response:", RedactToken(text));
    Json::Value parsed;
    const Json::Value& answer = parsed;
    if (!ParseJson(text, parsed) || !answer.isObject()) {
        Log(LogLevel::ERROR, "[ai_voice_helper] PreVolcanoRtc: parse response failed");
        OnRTCStartFailed();
        return;
    }
    const Json::Value& result = answer["result"];
    if (!result.isObject() || JsonAsInt(result["error_code"], -1) != 0) {
        Log(LogLevel::ERROR, "[ai_voice_helper] PreVolcanoRtc: server error");
        OnRTCStartFailed();
        return;
    }
    if (!answer.isMember("token")) {
        Log(LogLevel::ERROR, "[ai_voice_helper] PreVolcanoRtc: no token in response");
        OnRTCStartFailed();
        return;
    }
    token = JsonAsString(answer["token"]);
    if (answer.isMember("task_id")) task_id = JsonAsString(answer["task_id"]);
    Log(LogLevel::INFO, "[ai_voice_helper] Got token, starting RTC session...");
    if (!StartRTCSession()) {
        Log(LogLevel::ERROR, "[ai_voice_helper] StartRTCSession failed after getting token");
        OnRTCStartFailed();
    }
}

bool ai_voice_helper::StartRTCSession() {
    if (!rtc_initialized.load()) {
        Log(LogLevel::ERROR, "[ai_voice_helper] RTC not initialized, call InitializeRTC first");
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
