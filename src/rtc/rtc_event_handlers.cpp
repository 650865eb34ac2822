/*
 * Passes each SDK notification on to its bound function, synchronously on the thread that raised
 * it. The overrides share one shape: Guarded runs a lambda that tests the function object and then
 * calls it, with C strings made non-null on the way. Nothing here locks the function objects, so
 * they must not be rebound while a notification may be running.
 */
#include "rtc/rtc_event_handlers.h"

#include "util/logger.h"

#include <exception>

namespace talven {
namespace {

std::string Text(const char* text) {
    // Constructing a std::string from a null pointer is undefined, hence the test.
    return text ? text : "";
}

// These run on the SDK's threads: an exception must end here, not unwind into the SDK.
template <typename Fn>
void Guarded(const char* event, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        Log(LogLevel::ERROR, "[ai_voice_helper] RTC ", event, " handler threw: ", e.what());
    } catch (...) {
        // Catches what does not derive from std::exception, so there is no what() to log.
        Log(LogLevel::ERROR, "[ai_voice_helper] RTC ", event, " handler threw");
    }
}

}  // namespace

void RTCEngineHandler::onError(int code) {
    Guarded("onError", [&] {
        // Calling an empty std::function would throw std::bad_function_call, and Guarded would
        // then log an error for an event nobody wanted.
        if (on_engine_error) on_engine_error(code);
    });
}

void RTCEngineHandler::onConnectionStateChanged(bytertc::ConnectionState state) {
    Guarded("onConnectionStateChanged", [&] {
        if (on_connection_state) on_connection_state(state);
    });
}

void RTCRoomHandler::onRoomStateChanged(const char* room_id, const char* uid, int state,
                                        const char* extra_info) {
    Guarded("onRoomStateChanged", [&] {
        if (on_room_state) on_room_state(Text(room_id), Text(uid), state, Text(extra_info));
    });
}

void RTCRoomHandler::onUserJoined(const bytertc::UserInfo& user_info) {
    Guarded("onUserJoined", [&] {
        if (on_user_joined) on_user_joined(Text(user_info.uid));
    });
}

void RTCRoomHandler::onUserLeave(const char* uid, bytertc::UserOfflineReason reason) {
    Guarded("onUserLeave", [&] {
        if (on_user_left) on_user_left(Text(uid), reason);
    });
}

void RTCRoomHandler::onRoomBinaryMessageReceived(const char* uid, int size,
                                                 const std::uint8_t* data) {
    Guarded("onRoomBinaryMessageReceived", [&] {
        // The payload is neither copied nor checked: the bound function gets the SDK's own pointer
        // and size, and only a null uid is replaced.
        if (on_binary_message) on_binary_message(uid ? uid : "", size, data);
    });
}

void RTCRoomHandler::onUserAudioStateChanged(const char* uid, bool started) {
    Guarded("onUserAudioStateChanged", [&] {
        if (on_user_audio) on_user_audio(Text(uid), started);
    });
}

void RTCRoomHandler::onSubtitleStateChanged(bytertc::SubtitleState state,
                                            bytertc::SubtitleErrorCode error, const char* message) {
    Guarded("onSubtitleStateChanged", [&] {
        if (on_subtitle_state) on_subtitle_state(state, error, Text(message));
    });
}

void RTCRoomHandler::onSubtitleMessageReceived(const bytertc::SubtitleMessage* messages,
                                               int count) {
    Guarded("onSubtitleMessageReceived", [&] {
        // Hands over the SDK's array as it came, so the bound function has to cope with a null
        // pointer or a count of 0 itself.
        if (on_subtitle_messages) on_subtitle_messages(messages, count);
    });
}

}  // namespace talven
