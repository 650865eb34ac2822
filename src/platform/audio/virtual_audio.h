// The virtual audio device: render and capture endpoints that exist only in this process, paced
// by the steady clock, for machines without sound and for tests. It backs both the audio engine
// and WaveOut when TALVEN_AUDIO_BACKEND is `virtual`.
//
// Settings read by Reset (and on first use):
//   TALVEN_VIRTUAL_AUDIO_FORMAT  mix format of the default render device, "rate:channels:float|s16"
//                                (default "48000:2:float")
//   TALVEN_VIRTUAL_AUDIO_WAV     path of a WAV file that records every frame the render devices
//                                play, silence included, in the default device's mix format
//
// Tests script device events through this class; each raises the notifications the real system
// would, synchronously on the calling thread.
#pragma once

#include "platform/audio/audio_engine.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talven::platform {

// Parses "rate:channels:float|s16"; nullopt when malformed or out of range.
std::optional<WaveFormatExtensible> ParseVirtualAudioFormat(std::string_view text);

struct VirtualDeviceInfo {
    std::u16string id;
    DataFlow flow = DataFlow::kRender;
    std::u16string friendly_name;    // empty: the property is missing
    std::u16string enumerator_name;  // empty: the property is missing
    WaveFormatExtensible mix_format = MakeMixFormat(48000, 2, true);
};

// What the last audio session opened on a device holds.
struct VirtualSessionState {
    float volume = 1.0f;
    bool mute = false;
    std::u16string display_name;
    std::u16string icon_path;
};

class VirtualAudio {
  public:
    static constexpr std::u16string_view kDefaultRenderId = u"virtual:speakers";
    static constexpr std::u16string_view kDefaultCaptureId = u"virtual:microphone";

    static VirtualAudio& Instance();

    // Back to one render and one capture device, real-time pace, nothing recorded in memory,
    // every engine and WaveOut available; the settings above are read again. Clients opened
    // before keep running on their own.
    void Reset();

    // Playback speed relative to real time for clients started from now on (tests only).
    void SetPace(double speed);
    double Pace() const;
    // False makes CreateAudioEngine fail with kEClassNotRegistered.
    void SetEngineAvailable(bool available);
    // True: clients activated from now on take a render callback, which their device thread
    // calls each period in place of signalling the event, as an engine that fills the buffer
    // on its own thread does. Off after Reset.
    void SetRenderCallbacks(bool enabled);
    // False makes the virtual WaveOut fail to open with kMmSysErrNoDriver.
    void SetWaveOutAvailable(bool available);
    // Keeps every played frame in memory for PlayedSamples and WaveOutPlayed.
    void SetCaptureEnabled(bool enabled);

    // Device events.
    void AddDevice(const VirtualDeviceInfo& info);
    // Invalidates the device's streams and, when it was the default, makes the next device of
    // its flow the default (or none).
    void RemoveDevice(std::u16string_view id);
    // Notifies all three roles.
    void SetDefaultDevice(DataFlow flow, std::u16string_view id);
    // Only the notification, for one flow and role; the default does not change.
    void RaiseDefaultDeviceChanged(DataFlow flow, Role role, std::u16string_view id);
    void SetDeviceState(std::u16string_view id, std::uint32_t state);
    // The mix format the device reports to clients activated from now on.
    void SetMixFormat(std::u16string_view id, const WaveFormatExtensible& format);
    // Every open stream fails with `code` from now on (and wakes its owner).
    void InvalidateStreams(HResult code = kAudclntEDeviceInvalidated);
    // The next `count` GetCurrentPadding calls of open streams fail with `code`.
    void FailPadding(HResult code, int count);
    // While held, device threads neither play nor signal their events, as when the system's
    // audio engine is late; streams still play what is due whenever their owner looks at them.
    void HoldDeviceThreads(bool held);
    // Called on the writer's thread after each ReleaseBuffer of a render stream has queued its
    // frames, with no lock of the device held: what a test does there lands while the writer
    // is between handing its samples over and its own bookkeeping of them. Reset removes it.
    using ReleaseHook = std::function<void(std::uint32_t frames, bool silent)>;
    void SetReleaseHook(ReleaseHook hook);

    // Observation.
    // Every frame the device played while capture was enabled, interleaved, as floats in -1..1,
    // after the session's volume and mute.
    std::vector<float> PlayedSamples(std::u16string_view id) const;
    std::uint64_t PlayedFrames(std::u16string_view id) const;
    // When frame `frame` of PlayedSamples (counted in frames) was played, by the steady clock.
    std::optional<std::chrono::steady_clock::time_point> PlayTimeOf(std::u16string_view id,
                                                                    std::uint64_t frame) const;
    // Frames written to streams of the device (silent releases included).
    std::uint64_t WrittenFrames(std::u16string_view id) const;
    std::uint64_t SilentReleases(std::u16string_view id) const;
    // Frames the device played as zeros because its buffer was empty (underruns).
    std::uint64_t StarvedFrames(std::u16string_view id) const;
    bool WaitForPlayedFrames(std::u16string_view id, std::uint64_t frames,
                             std::chrono::milliseconds timeout) const;
    std::optional<VirtualSessionState> Session(std::u16string_view id) const;
    int OpenStreams() const;
    // WaveOut: the 16-bit samples played while capture was enabled, and the headers prepared
    // and not yet unprepared on open devices.
    std::vector<std::int16_t> WaveOutPlayed() const;
    int WaveOutPreparedHeaders() const;

    struct State;
    State& state() { return *state_; }

  private:
    VirtualAudio();
    std::unique_ptr<State> state_;
};

}  // namespace talven::platform
