// The SDK calls the handlers on its own threads: whatever a bound function throws ends in the
// handler, with an ERROR line.
#include "rtc/rtc_event_handlers.h"

#include "log_capture.h"
#include "util/logger.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace talven {
namespace {

using testing::LogCapture;

// Has no std::exception base, so only a catch-all handler can stop it and there is no what() text
// to log.
struct NotAStdException {};

TEST(RtcEventHandlers, ExceptionsFromBoundFunctionsNeverReachTheSdk) {
    RTCEngineHandler engine;
    RTCRoomHandler room;
    // Throws on either path: true gives an exception with the text "boom", false one without text.
    const auto fail = [](bool std_exception) {
        if (std_exception) throw std::runtime_error("boom");
        throw NotAStdException{};
    };
    // The error code picks the kind of exception, so one binding serves both onError cases: 1
    // throws the standard one, 2 the other.
    engine.on_engine_error = [&](int code) { fail(code == 1); };
    engine.on_connection_state = [&](bytertc::ConnectionState) { fail(true); };
    // The case below passes null for two of these strings, yet its log line must end in "boom".
    // The handler therefore has to turn null into valid strings and reach this function, not fail
    // on the way.
    room.on_room_state = [&](const std::string&, const std::string&, int, const std::string&) {
        fail(true);
    };
    room.on_user_joined = [&](const std::string&) { fail(false); };
    room.on_user_left = [&](const std::string&, bytertc::UserOfflineReason) { fail(true); };
    room.on_user_audio = [&](const std::string&, bool) { fail(true); };
    room.on_subtitle_state = [&](bytertc::SubtitleState, bytertc::SubtitleErrorCode,
                                 const std::string&) { fail(true); };
    room.on_subtitle_messages = [&](const bytertc::SubtitleMessage*, int) { fail(false); };
    room.on_binary_message = [&](const char*, int, const unsigned char*) { fail(true); };

    const bytertc::UserInfo user{"u", nullptr};
    const bytertc::SubtitleMessage message{};
    const unsigned char data[] = {1};
    // Each std_exception flag must agree with what the binding above throws, because it selects
    // the expected log text. The calls capture engine and room by reference.
    const struct {
        const char* event;
        bool std_exception;
        std::function<void()> call;
    } cases[] = {
        {"onError", true, [&] { engine.onError(1); }},
        {"onError", false, [&] { engine.onError(2); }},
        {"onConnectionStateChanged", true,
         [&] { engine.onConnectionStateChanged(bytertc::ConnectionState::Connected); }},
        {"onRoomStateChanged", true, [&] { room.onRoomStateChanged("r", nullptr, 0, nullptr); }},
        {"onUserJoined", false, [&] { room.onUserJoined(user); }},
        {"onUserLeave", true, [&] { room.onUserLeave("u", bytertc::UserOfflineReason::Quit); }},
        {"onRoomBinaryMessageReceived", true,
         [&] { room.onRoomBinaryMessageReceived("u", 1, data); }},
        {"onUserAudioStateChanged", true, [&] { room.onUserAudioStateChanged("u", true); }},
        {"onSubtitleStateChanged", true,
         [&] {
             room.onSubtitleStateChanged(bytertc::SubtitleState::Error,
                                         bytertc::SubtitleErrorCode::Unknown, "m");
         }},
        {"onSubtitleMessageReceived", false, [&] { room.onSubtitleMessageReceived(&message, 1); }},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps a line logged by an earlier one, such as the first
        // onError, from satisfying the next.
        LogCapture log;
        EXPECT_NO_THROW(c.call()) << c.event;
        const std::string line = std::string("[ai_voice_helper] RTC ") + c.event + " handler threw";
        // For onError(1) the expected text is "[ai_voice_helper] RTC onError handler threw: boom";
        // for onError(2) it ends at "threw".
        EXPECT_TRUE(log.Contains(LogLevel::ERROR, c.std_exception ? line + ": boom" : line))
            << c.event;
    }
}

}  // namespace
}  // namespace talven
