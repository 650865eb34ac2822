// The audio client of the PulseAudio engine: one playback stream on its sink. The padding is the
// part of the stream's target length the server has not asked for yet, and ReleaseBuffer writes to
// the stream. The session volume and mute are the stream's sink-input volume and mute, and the
// session's display name and icon its application.name and application.icon_name.
//
// Rendering: a stream with a render callback is filled from the write request itself, on the
// main loop's thread, as a plain libpulse client does. Signalling a render thread instead costs
// three thread wake-ups per request (the loop's, the render thread's, and the loop's again to
// send what it wrote) where this costs one. The loop's thread then gets an audio thread's
// priority.
#pragma once

#include "platform/audio/audio_engine.h"
#include "platform/audio/pulse_connection.h"

#include <memory>
#include <string>

namespace talven::platform::pulse {

// A client for a playback stream on `sink`, in the sink's `mix_format`.
std::unique_ptr<AudioClient> MakePulseAudioClient(std::shared_ptr<PulseConnection> connection,
                                                  std::string sink,
                                                  WaveFormatExtensible mix_format);

}  // namespace talven::platform::pulse
