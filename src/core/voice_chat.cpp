// Start and stop of the server-side voice chat: the pre_volcano_rtc instruction over the model
// connection, its answer with the room token, and the stop request to the host's endpoint.
#include "core/ai_voice_helper.h"

#include "llm/llm_response.h"
#include "net/http_client.h"
#include "rtc/voice_chat_messages.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/peer_text.h"

#include <utility>

namespace talven {
namespace {

// Requests whose answers are still owed; older ones are forgotten beyond this.
constexpr std::size_t kMaxVoiceChatRequestsInFlight = 16;

void LogMissingStopUrl(const std::string& task) {
    Log(LogLevel::ERROR,
        "[ai_voice_helper] CallStopVoiceChat: stop url not provided by caller (set "
        "RTCConfig::stop_voice_chat_url before InitializeRTC), task_id=",
        PeerTextForLog(task));
}

}  // namespace

bool ai_voice_helper::CallStartVoiceChat(bool* fell_back) {
    if (fell_back) *fell_back = false;
    const auto fall_back = [this, fell_back] {
        if (fell_back) *fell_back = true;
        OnRTCStartFailed();
    };
    if (!rtc_initialized.load()) {
        Log(LogLevel::ERROR, "[ai_voice_helper] CallStartVoiceChat: RTC not initialized");
        return false;
    }
    std::string request, room;
    {
        std::lock_guard lock(rtc_texts_mutex);
        const std::int64_t numeric_game_id = NumericGameId(game_id);
        room_id = NewRoomId(numeric_game_id, vek_id);
        room = room_id;
        request = BuildPreRtcRequest(numeric_game_id, room_id, uid, account_type);
    }
    Log(LogLevel::INFO, "[ai_voice_helper] CallStartVoiceChat req:", JsonTextForLog(request));
    std::shared_lock client_lock(llm_client_mutex);
    if (!llm_client || !llm_initialized.load()) {
        client_lock.unlock();
        Log(LogLevel::ERROR, "[ai_voice_helper] CallStartVoiceChat: LLM(ws) not initialized");
        fall_back();
        return false;
    }
    // Registered before sending: the answer may come back before the send returns.
    {
        std::lock_guard lock(rtc_texts_mutex);
        wanted_voice_chat_room = room;
        voice_chat_requests.push_back(room);
        if (voice_chat_requests.size() > kMaxVoiceChatRequestsInFlight) {
            voice_chat_requests.pop_front();
        }
    }
    const bool sent = llm_client->SendPreVolcanoRtc(request);
    client_lock.unlock();
    if (!sent) {
        {
            std::lock_guard lock(rtc_texts_mutex);
            if (!voice_chat_requests.empty() && voice_chat_requests.back() == room) {
                voice_chat_requests.pop_back();
            }
        }
        Log(LogLevel::ERROR, "[ai_voice_helper] CallStartVoiceChat: ws send failed");
        fall_back();
        return false;
    }
    return true;
}

std::string ai_voice_helper::WantedVoiceChatRoom() {
    std::lock_guard lock(rtc_texts_mutex);
    return wanted_voice_chat_room;
}

void ai_voice_helper::ForgetVoiceChatRequest(const std::string& room) {
    std::lock_guard lock(rtc_texts_mutex);
    if (wanted_voice_chat_room == room) wanted_voice_chat_room.clear();
}

void ai_voice_helper::DropVoiceChatRequestsInFlight() {
    std::lock_guard lock(rtc_texts_mutex);
    voice_chat_requests.clear();
}

void ai_voice_helper::OnPreVolcanoRtcResponse(const std::string& text) {
    Log(LogLevel::INFO,
        "[ai_voice_helper] PreVolcanoRtc(ws) response:", PeerTextForLog(RedactToken(text)));
    // Answers come back in the order the requests went out on the one connection. With none on
    // record (lost with a dropped connection) an answer is taken while the assistant is open.
    std::string answered_room;
    bool wanted = true;
    {
        std::lock_guard lock(rtc_texts_mutex);
        if (!voice_chat_requests.empty()) {
            answered_room = std::move(voice_chat_requests.front());
            voice_chat_requests.pop_front();
            wanted = answered_room == wanted_voice_chat_room;
        } else {
            answered_room = room_id;
        }
    }
    Json::Value parsed;
    const Json::Value& answer = parsed;
    const bool parsed_ok = ParseJson(text, parsed) && answer.isObject();
    if (!wanted || !alive.load() || state.load() == kClosed) {
        // The user closed (or woke again) before the answer came: opening the room now would put
        // a live microphone into a closed assistant. The server's voice chat is stopped instead.
        Log(LogLevel::WARN,
            "[ai_voice_helper] PreVolcanoRtc: answer for a voice chat no longer wanted, not "
            "starting it, room_id=",
            answered_room);
        const std::string late_task = parsed_ok ? JsonAsString(answer["task_id"]) : "";
        if (!late_task.empty()) StopVoiceChatTask(answered_room, late_task);
        return;
    }
    if (!parsed_ok) {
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
        if (answer.isMember("task_id")) {
            task_id = JsonAsString(answer["task_id"]);
            task_room = answered_room;
        }
    }
    Log(LogLevel::INFO, "[ai_voice_helper] Got token, starting RTC session...");
    if (!StartRTCSession()) {
        Log(LogLevel::ERROR, "[ai_voice_helper] StartRTCSession failed after getting token");
        OnRTCStartFailed();
        return;
    }
    // A close that ran while the session was starting found no session to stop; this thread
    // set the session active before reading the state, so one of the two stops it.
    if (state.load() == kClosed || !alive.load()) {
        Log(LogLevel::WARN,
            "[ai_voice_helper] PreVolcanoRtc: assistant closed while the session started, "
            "stopping it");
        StopRTCSession();
    }
}

bool ai_voice_helper::LogRTCStartFailed() {
    if (silent_wake.load()) {
        Log(LogLevel::ERROR,
            "[ai_voice_helper] Silent wake: RTC start failed, staying in WaitingForInput "
            "(LLM-only mode)");
        return false;
    }
    Log(LogLevel::ERROR, "[ai_voice_helper] RTC start failed, fallback to Closed");
    return true;
}

void ai_voice_helper::OnRTCStartFailed() {
    if (LogRTCStartFailed()) CloseAssistant(kAnyOpenState, kNormal, false);
}

bool ai_voice_helper::CallStopVoiceChat() {
    std::string room, task;
    {
        std::lock_guard lock(rtc_texts_mutex);
        if (task_id.empty()) return true;
        if (stop_voice_chat_url.empty()) {
            LogMissingStopUrl(task_id);
            return false;  // the task stays recorded
        }
        // The room the chat was opened for: a wake may have made a new one since.
        room = task_room.empty() ? room_id : std::exchange(task_room, std::string());
        task = std::exchange(task_id, std::string());
    }
    StopVoiceChatTask(room, task);
    return true;
}

bool ai_voice_helper::StopVoiceChatTask(const std::string& room, const std::string& task) {
    std::string request, url, cookie;
    {
        std::lock_guard lock(rtc_texts_mutex);
        if (stop_voice_chat_url.empty()) {
            LogMissingStopUrl(task);
            return false;
        }
        url = stop_voice_chat_url;
        cookie = auth_token;
        request = BuildStopRequest(vek_id, NumericGameId(game_id), room, task);
    }
    Log(LogLevel::WARN, "[ai_voice_helper] CallStopVoiceChat: task_id=", PeerTextForLog(task));
    Log(LogLevel::INFO, "[main] CallStopVoiceChat req:", JsonTextForLog(request));
    Log(LogLevel::INFO, "[ai_voice_helper] CallStopVoiceChat url:", PeerTextForLog(url));
    std::vector<std::string> headers;
    if (!cookie.empty()) headers.push_back("Cookie:" + cookie);
    // The answer may come after the assistant is gone: the handler touches nothing of it.
    http_util::http_client::instance().post_json(
        url, request, headers, [](const http_util::http_res& response) {
            Log(LogLevel::INFO,
                "[main] CallStopVoiceChat response:", PeerTextForLog(response.body));
            Json::Value parsed;
            if (!ParseJson(response.body, parsed)) {
                Log(LogLevel::ERROR, "[main] CallStopVoiceChat failed");
            }
        });
    return true;
}

}  // namespace talven
