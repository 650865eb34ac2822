// Start and stop of the server-side voice chat: the pre_volcano_rtc instruction over the model
// connection, its answer with the room token, and the stop request to the host's endpoint.
#include "core/ai_voice_helper.h"

#include "llm/llm_response.h"
#include "net/http_client.h"
#include "rtc/voice_chat_messages.h"
#include "util/json.h"
#include "util/logger.h"

namespace talven {

bool ai_voice_helper::CallStartVoiceChat() {
    if (!rtc_initialized.load()) {
        Log(LogLevel::ERROR, "[ai_voice_helper] CallStartVoiceChat: RTC not initialized");
        return false;
    }
    std::string request;
    {
        std::lock_guard lock(rtc_texts_mutex);
        const std::int64_t numeric_game_id = NumericGameId(game_id);
        room_id = NewRoomId(numeric_game_id, vek_id);
        request = BuildPreRtcRequest(numeric_game_id, room_id, uid, account_type);
    }
    Log(LogLevel::INFO, "[ai_voice_helper] CallStartVoiceChat req:", request);
    if (!llm_client || !llm_initialized.load()) {
        Log(LogLevel::ERROR, "[ai_voice_helper] CallStartVoiceChat: LLM(ws) not initialized");
        OnRTCStartFailed();
        return false;
    }
    if (!llm_client->SendPreVolcanoRtc(request)) {
        Log(LogLevel::ERROR, "[ai_voice_helper] CallStartVoiceChat: ws send failed");
        OnRTCStartFailed();
        return false;
    }
    return true;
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
    {
        std::lock_guard lock(rtc_texts_mutex);
        token = JsonAsString(answer["token"]);
        if (answer.isMember("task_id")) task_id = JsonAsString(answer["task_id"]);
    }
    Log(LogLevel::INFO, "[ai_voice_helper] Got token, starting RTC session...");
    if (!StartRTCSession()) {
        Log(LogLevel::ERROR, "[ai_voice_helper] StartRTCSession failed after getting token");
        OnRTCStartFailed();
    }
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

bool ai_voice_helper::CallStopVoiceChat() {
    std::string request, url, task, cookie;
    {
        std::lock_guard lock(rtc_texts_mutex);
        if (task_id.empty()) return true;
        if (stop_voice_chat_url.empty()) {
            Log(LogLevel::ERROR,
                "[ai_voice_helper] CallStopVoiceChat: stop url not provided by caller (set "
                "RTCConfig::stop_voice_chat_url before InitializeRTC), task_id=",
                task_id);
            return false;
        }
        task = task_id;
        url = stop_voice_chat_url;
        cookie = auth_token;
        request = BuildStopRequest(vek_id, NumericGameId(game_id), room_id, task_id);
    }
    Log(LogLevel::WARN, "[ai_voice_helper] CallStopVoiceChat: task_id=", task);
    Log(LogLevel::INFO, "[main] CallStopVoiceChat req:", request);
    Log(LogLevel::INFO, "[ai_voice_helper] CallStopVoiceChat url:", url);
    std::vector<std::string> headers;
    if (!cookie.empty()) headers.push_back("Cookie:" + cookie);
    // The answer may come after the assistant is gone: the handler touches nothing of it.
    http_util::http_client::instance().post_json(
        url, request, headers, [](const http_util::http_res& response) {
            Log(LogLevel::INFO, "[main] CallStopVoiceChat response:", response.body);
            Json::Value parsed;
            if (!ParseJson(response.body, parsed)) {
                Log(LogLevel::ERROR, "[main] CallStopVoiceChat failed");
            }
        });
    std::lock_guard lock(rtc_texts_mutex);
    task_id.clear();
    return true;
}

}  // namespace talven
