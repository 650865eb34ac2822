// The two handler objects the RTC SDK reports to. Each notification goes to a function object
// bound by the assistant; an unbound one is ignored. Null texts arrive as empty strings. An
// exception from a bound function ends in the handler with an ERROR line: none reaches the SDK.
#pragma once

#include <bytertc/rtc_event_handler.h>

#include <functional>
#include <string>

namespace talven {

class RTCEngineHandler : public bytertc::IRTCEngineEventHandler {
  public:
    std::function<void(int code)> on_engine_error;
    std::function<void(bytertc::ConnectionState state)> on_connection_state;

    void onError(int code) override;
    void onConnectionStateChanged(bytertc::ConnectionState state) override;
};

class RTCRoomHandler : public bytertc::IRTCRoomEventHandler {
  public:
    std::function<void(const std::string& room_id, const std::string& user_id, int state,
                       const std::string& extra)>
        on_room_state;
    std::function<void(const std::string& user_id)> on_user_joined;
    std::function<void(const std::string& user_id, bytertc::UserOfflineReason reason)> on_user_left;
    std::function<void(const std::string& user_id, bool started)> on_user_audio;
    std::function<void(bytertc::SubtitleState state, bytertc::SubtitleErrorCode error,
                       const std::string& message)>
        on_subtitle_state;
    std::function<void(const bytertc::SubtitleMessage* messages, int count)> on_subtitle_messages;
    std::function<void(const char* user_id, int size, const unsigned char* data)> on_binary_message;

    void onRoomStateChanged(const char* room_id, const char* uid, int state,
                            const char* extra_info) override;
    void onUserJoined(const bytertc::UserInfo& user_info) override;
    void onUserLeave(const char* uid, bytertc::UserOfflineReason reason) override;
    void onRoomBinaryMessageReceived(const char* uid, int size, const std::uint8_t* data) override;
    void onUserAudioStateChanged(const char* uid, bool started) override;
    void onSubtitleStateChanged(bytertc::SubtitleState state, bytertc::SubtitleErrorCode error,
                                const char* message) override;
    void onSubtitleMessageReceived(const bytertc::SubtitleMessage* messages, int count) override;
};

}  // namespace talven
