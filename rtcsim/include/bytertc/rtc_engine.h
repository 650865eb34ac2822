// The engine: one per process, from createRTCEngine to destroyRTCEngine. Every operation is
// safe to call from any thread.
#pragma once

#include "bytertc/rtc_audio_frame.h"
#include "bytertc/rtc_event_handler.h"
#include "bytertc/rtc_room.h"
#include "bytertc/rtc_types.h"
#include "rtcsim/export.h"

namespace bytertc {

class RTCSIM_API IRTCEngine {
  public:
    virtual int startAudioCapture() noexcept = 0;
    virtual int stopAudioCapture() noexcept = 0;
    // 0 or an error code.
    virtual int startScreenAudioCapture() noexcept = 0;
    virtual int stopScreenAudioCapture() noexcept = 0;
    // Null when room_id is null or empty, or names a room that still exists.
    virtual IRTCRoom* createRTCRoom(const char* room_id) noexcept = 0;
    // The engine starts with Internal.
    virtual int setAudioRenderType(AudioRenderType type) noexcept = 0;
    // Fills the whole frame with remote audio (silence where there is none); 0 on success.
    // Needs External rendering and a 48000 Hz mono frame.
    virtual int pullExternalAudioFrame(IAudioFrame* frame) noexcept = 0;
    virtual int muteAudioCapture(StreamIndex index, bool mute) noexcept = 0;

  protected:
    virtual ~IRTCEngine() = default;
};

// Null when config.app_id is null, an engine already exists, or creation fails. The handler
// may be null and must outlive the engine.
RTCSIM_API IRTCEngine* createRTCEngine(const EngineConfig& config,
                                       IRTCEngineEventHandler* handler) noexcept;
// Synchronous: destroys the engine and any room still alive (their pointers become invalid);
// no notification runs after it returns. Does nothing without an engine.
RTCSIM_API void destroyRTCEngine() noexcept;

}  // namespace bytertc
