// Handler bases the application derives from. Every notification has an empty default.
//
// Thread contract: notifications run on the SDK's own threads, never on the thread of the call
// that caused them. Each engine and each room has one event thread that delivers its
// notifications one at a time, in the order they arose. Text pointers are never null and are
// valid only during the call. A notification may call the SDK, including destroying its own room
// or engine; it must not wait for another notification of the same room or engine.
#pragma once

#include <cstdint>

#include "bytertc/rtc_types.h"
#include "rtcsim/export.h"

namespace bytertc {

class RTCSIM_API IRTCEngineEventHandler {
  public:
    virtual ~IRTCEngineEventHandler() = default;

    virtual void onError(int code) { (void)code; }
    virtual void onConnectionStateChanged(ConnectionState state) { (void)state; }
};

class RTCSIM_API IRTSRoomEventHandler {
  public:
    virtual ~IRTSRoomEventHandler() = default;

    // state 0 is a successful join; extra_info is JSON text.
    virtual void onRoomStateChanged(const char* room_id, const char* uid, int state,
                                    const char* extra_info) {
        (void)room_id, (void)uid, (void)state, (void)extra_info;
    }
    virtual void onUserJoined(const UserInfo& user_info) { (void)user_info; }
    virtual void onUserLeave(const char* uid, UserOfflineReason reason) { (void)uid, (void)reason; }
    // data is never null, even when size is 0.
    virtual void onRoomBinaryMessageReceived(const char* uid, int size, const std::uint8_t* data) {
        (void)uid, (void)size, (void)data;
    }
};

class RTCSIM_API IRTCRoomEventHandler : public IRTSRoomEventHandler {
  public:
    virtual void onUserAudioStateChanged(const char* uid, bool started) {
        (void)uid, (void)started;
    }
    virtual void onSubtitleStateChanged(SubtitleState state, SubtitleErrorCode error,
                                        const char* message) {
        (void)state, (void)error, (void)message;
    }
    // messages is null only when count is 0.
    virtual void onSubtitleMessageReceived(const SubtitleMessage* messages, int count) {
        (void)messages, (void)count;
    }
};

}  // namespace bytertc
