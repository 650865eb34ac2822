// The RTC engine (one per assistant) and the start and stop of an RTC session: captures, room,
// join, subtitles, external rendering and the pull thread.
#include "core/ai_voice_helper.h"

#include "util/logger.h"
#include "util/peer_text.h"
#include "util/test_point.h"

#include <utility>

namespace talven {
namespace {

// For the optional config fields: building a std::string from a null pointer is undefined
// behaviour.
std::string OrEmpty(const char* text) {
    return text ? text : "";
}

}  // namespace

bool ai_voice_helper::InitializeRTC(const RTCConfig* config) {
    // The token is not among the required fields. A null one is stored as empty, and
    // StartRTCSession then gives up before joining.
    if (!config || !config->app_id || !config->room_id || !config->uid || !config->vek_id) {
        Log(LogLevel::ERROR, "[ai_voice_helper] InitializeRTC: invalid config");
        return false;
    }
    // Local copies, so that the logging and the engine creation below can use these values without
    // holding rtc_texts_mutex.
    std::string engine_app_id;
    std::string url;
    {
        std::lock_guard lock(rtc_texts_mutex);
        app_id = config->app_id;
        room_id = config->room_id;
        uid = config->uid;
        token = OrEmpty(config->token);
        vek_id = config->vek_id;
        game_id = OrEmpty(config->game_id);
        account_type = OrEmpty(config->account_type);
        stop_voice_chat_url = OrEmpty(config->stop_voice_chat_url);
        engine_app_id = app_id;
        url = stop_voice_chat_url;
    }
    if (!url.empty()) {
        Log(LogLevel::INFO, "[ai_voice_helper] InitializeRTC: stop_voice_chat_url=", url);
    } else {
        Log(LogLevel::WARN,
            "[ai_voice_helper] InitializeRTC: stop_voice_chat_url is empty; StopVoiceChat will "
            "be skipped when triggered");
    }
    // Two host threads initialising at once create one engine and one handler.
    std::unique_lock engine_lock(rtc_engine_mutex);
    // A repeated call refreshes the stored texts but keeps an existing engine, which was created
    // with the app_id of the earlier call.
    if (!rtc_engine_instance.load()) {
        // The engine receives only a raw pointer to this handler, so engine_handler has to stay
        // alive for as long as the engine may call it. If creation fails, the next attempt
        // replaces the handler.
        engine_handler = std::make_unique<RTCEngineHandler>();
        engine_handler->on_engine_error = [this](int code) { OnEngineError(code); };
        engine_handler->on_connection_state = [this](bytertc::ConnectionState s) {
            OnConnectionStateChanged(s);
        };
        bytertc::EngineConfig engine_config;
        engine_config.app_id = engine_app_id.c_str();
        bytertc::IRTCEngine* engine = bytertc::createRTCEngine(engine_config, engine_handler.get());
        if (!engine) {
            Log(LogLevel::ERROR, "[ai_voice_helper] Failed to create RTC engine in InitializeRTC");
            return false;
        }
        rtc_engine_instance.store(engine);
        Log(LogLevel::INFO, "[ai_voice_helper] RTC engine created (module-level)");
    }
    // Released early, so that neither the microphone call nor the wait for rtc_texts_mutex happens
    // while other threads are kept from the engine lock.
    engine_lock.unlock();
    // The host may have muted before there was an engine.
    ApplyMicrophoneMute(rtc_engine_instance.load(), true);
    rtc_initialized.store(true);
    std::lock_guard lock(rtc_texts_mutex);
    Log(LogLevel::INFO, "[ai_voice_helper] RTC config set: app_id=", app_id, ", room_id=", room_id,
        ", uid=", uid);
    return true;
}

bool ai_voice_helper::StartRTCSession() {
    if (!rtc_initialized.load()) {
        Log(LogLevel::ERROR, "[ai_voice_helper] RTC not initialized, call InitializeRTC first");
        return false;
    }
    TALVEN_TEST_POINT("rtc_session.start");
    {
        // A start in the middle of a stop would get the stop's tail: its pull thread leaving at
        // once and its round state reset behind it. The stop waits for nothing of the network.
        std::unique_lock lock(session_stop_mutex);
        session_stopped.wait(lock, [this] { return !tearing_down.load(); });
    }
    if (rtc_session_active.load()) {
        Log(LogLevel::WARN, "[ai_voice_helper] RTC session already active");
        return true;
    }
    Log(LogLevel::INFO, "[ai_voice_helper] Starting RTC session...");
    bytertc::IRTCEngine* engine = rtc_engine_instance.load();
    if (!engine) {
        Log(LogLevel::ERROR,
            "[ai_voice_helper] RTC engine not available, call InitializeRTC first");
        return false;
    }
    engine->startAudioCapture();
    ApplyMicrophoneMute(engine, true);
    Log(LogLevel::INFO, "[ai_voice_helper] Audio capture started");
    if (const int r = engine->startScreenAudioCapture(); r != 0) {
        Log(LogLevel::WARN, "[ai_voice_helper] startScreenAudioCapture failed, ret=", r);
    } else {
        Log(LogLevel::INFO, "[ai_voice_helper] Screen audio capture started");
    }
    const auto stop_captures = [engine] {
        engine->stopAudioCapture();
        engine->stopScreenAudioCapture();
    };

    std::string room, join_token, user;
    {
        std::lock_guard lock(rtc_texts_mutex);
        room = room_id;
        join_token = token;
        user = uid;
    }
    if (room.empty()) {
        Log(LogLevel::ERROR,
            "[ai_voice_helper] room_id is empty, should be set before StartRTCSession");
        return false;
    }
    bytertc::IRTCRoom* new_room = engine->createRTCRoom(room.c_str());
    if (!new_room) {
        Log(LogLevel::ERROR, "[ai_voice_helper] Failed to create RTC room");
        stop_captures();
        return false;
    }
    {
        std::lock_guard lock(rtc_room_mutex);
        rtc_room_instance = new_room;
    }
    const auto release_room = [this, new_room] {
        {
            std::lock_guard lock(rtc_room_mutex);
            rtc_room_instance = nullptr;
        }
        new_room->destroy();
    };

    auto handler = std::make_unique<RTCRoomHandler>();
    handler->on_room_state = [this](const std::string& r, const std::string& u, int s,
                                    const std::string& extra) {
        OnRoomStateChanged(r, u, s, extra);
    };
    handler->on_user_joined = [this](const std::string& u) { OnUserJoined(u); };
    handler->on_user_left = [this](const std::string& u, bytertc::UserOfflineReason reason) {
        OnUserLeave(u, reason);
    };
    handler->on_user_audio = [this](const std::string& u, bool started) {
        OnUserAudioStateChanged(u, started);
    };
    handler->on_subtitle_state = [this](bytertc::SubtitleState s, bytertc::SubtitleErrorCode e,
                                        const std::string& m) { OnSubtitleState(s, e, m); };
    handler->on_subtitle_messages = [this](const bytertc::SubtitleMessage* m, int count) {
        OnSubtitleMessages(m, count);
    };
    handler->on_binary_message = [this](const char* u, int size, const unsigned char* data) {
        OnSubtitleBinaryMessage(u, size, data);
    };
    // The previous session's room is gone, so its handler can go too.
    room_handler = std::move(handler);
    new_room->setRTCRoomEventHandler(room_handler.get());

    if (join_token.empty()) {
        Log(LogLevel::ERROR, "[ai_voice_helper] token is empty, cannot join room");
        release_room();
        stop_captures();
        return false;
    }
    // The token itself is never written to the log.
    bytertc::UserInfo user_info;
    user_info.uid = user.c_str();
    user_info.extra_info = nullptr;
    bytertc::RTCRoomConfig room_config;
    room_config.room_profile_type = bytertc::RoomProfileType::VoiceChat;
    room_config.is_auto_publish_audio = true;
    room_config.is_auto_publish_video = false;
    room_config.is_auto_subscribe_audio = true;
    room_config.is_auto_subscribe_video = false;
    if (const int r = new_room->joinRoom(join_token.c_str(), user_info, true, room_config); r < 0) {
        Log(LogLevel::ERROR, "[ai_voice_helper] Failed to join room, ret=", r);
        release_room();
        stop_captures();
        return false;
    }
    Log(LogLevel::INFO, "[ai_voice_helper] Joining room: ", room);
    bytertc::SubtitleConfig subtitle_config;
    subtitle_config.mode = bytertc::SubtitleMode::Recognition;
    subtitle_config.target_language = "";
    new_room->startSubtitle(subtitle_config);
    Log(LogLevel::INFO, "[ai_voice_helper] Subtitle (ASR) started");
    const int render = engine->setAudioRenderType(bytertc::AudioRenderType::External);
    Log(LogLevel::INFO, "[ai_voice_helper] setAudioRenderType(External) returned: ", render);
    StartRTCAudioPullThread();
    rtc_session_active.store(true);
    Log(LogLevel::INFO, "[ai_voice_helper] RTC session started successfully");
    return true;
}

void ai_voice_helper::StopRTCSession() {
    if (!rtc_session_active.load()) return;
    if (tearing_down.exchange(true)) {
        Log(LogLevel::INFO, "[ai_voice_helper] StopRTCSession skipped, already tearing down");
        return;
    }
    Log(LogLevel::INFO, "[ai_voice_helper] Stopping RTC session...");
    CallStopVoiceChat();
    bytertc::IRTCRoom* room;
    {
        std::lock_guard lock(rtc_room_mutex);
        room = std::exchange(rtc_room_instance, nullptr);
    }
    if (room) {
        room->stopSubtitle();
        room->leaveRoom();
        room->destroy();
    }
    if (bytertc::IRTCEngine* engine = rtc_engine_instance.load()) {
        engine->stopAudioCapture();
        engine->stopScreenAudioCapture();
    }
    StopRTCAudioPullThread();
    room_handler.reset();
    {
        std::lock_guard lock(rtc_texts_mutex);
        task_id.clear();
        task_room.clear();
        ai_bot_uid.clear();
    }
    slow_lane.store(false);
    first_chunk_received.store(false);
    CancelPendingASRMerge();
    round_id.store(0);
    remote_audio_muted.store(false);
    vad_timeout_suppressed.store(false);
    ResetRoundGuards();
    {
        std::lock_guard lock(suppressed_signals_mutex);
        suppressed_signals.clear();
    }
    {
        std::lock_guard lock(trace_send_times_mutex);
        trace_send_times.clear();
    }
    TALVEN_TEST_POINT("rtc_session.stop_tail");
    {
        std::lock_guard lock(session_stop_mutex);
        rtc_session_active.store(false);
        tearing_down.store(false);
    }
    session_stopped.notify_all();
    Log(LogLevel::INFO, "[ai_voice_helper] RTC session stopped");
}

// Only logs; the session and the conversation state are left as they are.
void ai_voice_helper::OnEngineError(int code) {
    Log(LogLevel::ERROR, "[ai_voice_helper] RTC engine error: ", code);
}

void ai_voice_helper::OnConnectionStateChanged(bytertc::ConnectionState connection_state) {
    Log(LogLevel::INFO,
        "[ai_voice_helper] RTC connection state: ", static_cast<int>(connection_state));
}

// Only reports. Zero is the good state and any other value is logged as a failed join, but the
// session is not ended from here. Room, user id and extra text pass through PeerTextForLog before
// they reach the log.
void ai_voice_helper::OnRoomStateChanged(const std::string& room, const std::string& user_id,
                                         int room_state, const std::string& extra) {
    Log(LogLevel::INFO, "[ai_voice_helper] Room state changed: room=", PeerTextForLog(room),
        ", uid=", PeerTextForLog(user_id), ", state=", room_state);
    if (room_state != 0) {
        Log(LogLevel::ERROR, "[ai_voice_helper] Room join failed, state=", room_state,
            ", extra=", PeerTextForLog(extra));
    }
}

bool ai_voice_helper::IsAiBot(const std::string& user_id) {
    // Nothing learns the bot's user id, so this stays false; see OnUserAudioStateChanged.
    std::lock_guard lock(rtc_texts_mutex);
    // The emptiness test matters: without it, an empty user_id would match an unset ai_bot_uid.
    return !ai_bot_uid.empty() && user_id == ai_bot_uid;
}

void ai_voice_helper::OnUserJoined(const std::string& user_id) {
    Log(LogLevel::INFO, "[ai_voice_helper] User joined: ", PeerTextForLog(user_id));
    if (IsAiBot(user_id)) Log(LogLevel::INFO, "[ai_voice_helper] AI Bot joined room: ", user_id);
}

void ai_voice_helper::OnUserLeave(const std::string& user_id, bytertc::UserOfflineReason) {
    Log(LogLevel::INFO, "[ai_voice_helper] User leave: ", PeerTextForLog(user_id));
    if (IsAiBot(user_id)) Log(LogLevel::INFO, "[ai_voice_helper] AI Bot left room: ", user_id);
}

// The bot's audio state would end a round without the pull thread's silence detection; with the
// bot's id unknown, the silence decides.
void ai_voice_helper::OnUserAudioStateChanged(const std::string& user_id, bool started) {
    if (!IsAiBot(user_id)) return;
    if (started) {
        Log(LogLevel::INFO, "[ai_voice_helper] AI Bot started TTS audio");
        // Marks the step from awaiting the answer to hearing it.
        ChangeStateFrom(kModelResponse, kTTSPlaying, kNormal);
        return;
    }
    Log(LogLevel::INFO, "[ai_voice_helper] AI Bot stopped TTS audio");
    // The host is told only when ChangeStateFrom reports success, so a round that has already left
    // kTTSPlaying is not announced again from here.
    if (ChangeStateFrom(kTTSPlaying, kWaitingForInput, kQuiet)) NotifyTTSComplete();
}

}  // namespace talven
