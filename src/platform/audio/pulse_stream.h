// A playback stream of the PulseAudio engine, shared by the audio client that made it
// (audio_client_pulse.h) and the services it hands out, with the stream's libpulse callbacks.
#pragma once

#include "platform/audio/audio_event.h"
#include "platform/audio/pulse_connection.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace talven::platform::pulse {

// One playback stream; its members other than the constants are used under the main-loop lock.
struct PulseStream {
    std::shared_ptr<PulseConnection> connection;
    std::string sink;
    WaveFormatExtensible mix_format;
    std::size_t frame_bytes = 0;
    pa_stream* stream = nullptr;
    std::shared_ptr<AudioEvent> event;
    std::function<bool()> render;  // fills the buffer on a write request; see SetRenderCallback
    std::uint32_t buffer_frames = 0;
    std::uint32_t sink_input = PA_INVALID_INDEX;
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;  // also read under the state mutex
    bool started = false;
    float last_volume = 1.0f;

    // libpulse's callbacks, on the main loop's thread.
    static void OnState(pa_stream* s, void* user);
    static void OnWrite(pa_stream*, std::size_t, void* user);
    static void OnMoved(pa_stream* s, void* user);

    ~PulseStream();

    // The code for a stream that no longer works; main-loop lock held.
    HResult BrokenCodeLocked();
};

}  // namespace talven::platform::pulse
