// Values, records and codes shared by the engine, the room and their handlers.
#pragma once

#include <cstdint>

namespace bytertc {

// Results of the operations that return an int: 0 or more is success.
enum ReturnCode : int {
    kReturnOk = 0,
    kReturnFailed = -1,           // a scripted or internal failure
    kReturnInvalidArgument = -2,  // null or empty text, bad frame, unknown value
    kReturnWrongState = -3,       // e.g. a second join, a pull without external rendering
};

enum class ConnectionState : int {
    Disconnected = 1,
    Connecting = 2,
    Connected = 3,
    Reconnecting = 4,
    Reconnected = 5,
    Lost = 6,
    Failed = 7,
};

enum class UserOfflineReason : int {
    Quit = 0,
    Dropped = 1,
    SwitchToInvisible = 2,
    KickedByAdmin = 3,
};

enum class SubtitleState : int {
    Started = 0,
    Stopped = 1,
    Error = 2,
};

enum class SubtitleErrorCode : int {
    Success = 0,
    Unknown = -1,
    ServiceError = 1,
    NotInRoom = 2,
    AlreadyStarted = 3,
};

enum class SubtitleMode : int {
    Recognition = 0,
    Translation = 1,
};

// External: the engine no longer plays remote audio; the application pulls it.
enum class AudioRenderType : int {
    External = 0,
    Internal = 1,
};

enum class StreamIndex : int {
    Main = 0,
    Screen = 1,
};

enum class RoomProfileType : int {
    Communication = 0,
    VoiceChat = 19,
};

// Every field but app_id stays zero.
struct EngineConfig {
    const char* app_id = nullptr;
    const char* parameters = nullptr;
};

// A user of a room; extra_info may be null.
struct UserInfo {
    const char* uid = nullptr;
    const char* extra_info = nullptr;
};

struct RTCRoomConfig {
    RoomProfileType room_profile_type = RoomProfileType::Communication;
    bool is_auto_publish_audio = false;
    bool is_auto_publish_video = false;
    bool is_auto_subscribe_audio = false;
    bool is_auto_subscribe_video = false;
};

struct SubtitleConfig {
    SubtitleMode mode = SubtitleMode::Recognition;
    const char* target_language = "";
};

// One recognised piece of speech of a user.
struct SubtitleMessage {
    const char* user_id = nullptr;
    const char* text = nullptr;
    bool definite = false;
};

}  // namespace bytertc
