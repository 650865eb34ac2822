// A room made by IRTCEngine::createRTCRoom. Every operation is safe to call from any thread.
#pragma once

#include "bytertc/rtc_event_handler.h"
#include "bytertc/rtc_types.h"
#include "rtcsim/export.h"

namespace bytertc {

class RTCSIM_API IRTCRoom {
  public:
    // Null detaches. Once it returns, the previous handler receives nothing more (a notification
    // already running on it has finished), unless called from that very notification.
    virtual int setRTCRoomEventHandler(IRTCRoomEventHandler* handler) noexcept = 0;
    // Returns 0 or more when the join is under way; its outcome arrives as onRoomStateChanged.
    // Negative when the token or uid is null or empty, the room is already joined, or the join
    // fails (no notification then).
    virtual int joinRoom(const char* token, const UserInfo& user_info, bool user_visibility,
                         const RTCRoomConfig& config) noexcept = 0;
    virtual int startSubtitle(const SubtitleConfig& config) noexcept = 0;
    virtual int stopSubtitle() noexcept = 0;
    virtual int leaveRoom() noexcept = 0;
    // Synchronous: stops the room's event thread, dropping what it has not delivered yet; no
    // notification of this room runs after it returns. The pointer is invalid afterwards.
    virtual void destroy() noexcept = 0;
    virtual int pauseAllRemoteAudio() noexcept = 0;
    virtual int resumeAllRemoteAudio() noexcept = 0;

  protected:
    virtual ~IRTCRoom() = default;
};

}  // namespace bytertc
