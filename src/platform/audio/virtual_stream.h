// One audio client stream of the virtual engine: the endpoint buffer, played at the pace of the
// steady clock. Whatever is due is played whenever the stream is looked at (padding, GetBuffer,
// ReleaseBuffer, Stop) as well as by the device thread, which also signals the event every
// period (or, on a stream given a render callback, calls that and signals only if it declines); so
// a late device thread delays only the event, and the buffer runs dry only when its writer is late.
// The device goes on playing while its owner has stopped the stream: those frames are zeros, not
// underruns, and are accounted when the stream is next looked at; the device thread sleeps until
// the stream starts again, as the system's engine does not signal a stopped stream.
#pragma once

#include "platform/audio/virtual_audio_state.h"

#include <functional>
#include <thread>

namespace talven::platform {

struct VirtualStream {
    VirtualStream(VirtualAudio::State& system, std::u16string device_id,
                  WaveFormatExtensible mix_format, bool accepts_render_callback);
    ~VirtualStream();  // stops the device thread

    // Makes every later call fail with `code` and wakes the owner through the event.
    void Break(HResult code);
    // Plays the frames due by the clock: queued ones first (while started), then zeros. Mutex
    // held.
    void AdvanceLocked();

    VirtualAudio::State& system;
    const std::u16string device_id;
    const WaveFormatExtensible mix_format;
    const std::size_t frame_bytes;

    std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    bool initialized = false;
    bool started = false;
    bool clock_running = false;  // started once; the device's time runs from then on
    bool closing = false;
    HResult broken = kSOk;
    std::uint32_t buffer_frames = 0;
    std::vector<std::uint8_t> ring;  // buffer_frames frames
    std::size_t ring_read = 0;       // frame index of the oldest queued frame
    std::uint32_t fill = 0;          // frames queued (the padding)
    std::vector<std::uint8_t> scratch;
    bool buffer_out = false;
    std::uint32_t buffer_requested = 0;
    std::shared_ptr<AudioEvent> event;
    VirtualSessionState session;
    double pace = 1.0;
    std::chrono::steady_clock::time_point origin;
    std::uint64_t consumed_at_origin = 0;
    std::uint64_t consumed = 0;
    std::vector<std::uint8_t> played_chunk;

    // The render callback, called by the device thread with only render_mutex held; set only
    // on a stream that accepts one.
    const bool accepts_render_callback;
    std::mutex render_mutex;
    std::function<bool()> render;

  private:
    void Run();
    // Calls the render callback; false when there is none or it declined.
    bool RenderHere();
    std::thread thread_;
};

}  // namespace talven::platform
