// The WaveOut stand-in: open a device for one PCM format, prepare and write buffers that play in
// the order written, reset, close. Backends: alsa (ALSA's default PCM, paced by the sound
// device) and virtual (paced by the steady clock, virtual_audio.h); selected by
// TALVEN_AUDIO_BACKEND (backend.h), and `none` fails to open.
//
// Threads: a device may be driven from several threads when the caller serializes the calls.
// The device's own thread sets kWhdrDone on a written header once it has been played; callers
// poll that flag.
#pragma once

#include "platform/audio/audio_engine.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace talven::platform {

using MmResult = std::uint32_t;

constexpr MmResult kMmSysErrNoError = 0;
constexpr MmResult kMmSysErrError = 1;
constexpr MmResult kMmSysErrBadDeviceId = 2;
constexpr MmResult kMmSysErrAllocated = 4;
constexpr MmResult kMmSysErrInvalHandle = 5;
constexpr MmResult kMmSysErrNoDriver = 6;
constexpr MmResult kMmSysErrNoMem = 7;
constexpr MmResult kMmSysErrInvalParam = 11;
constexpr MmResult kWavErrBadFormat = 32;
constexpr MmResult kWavErrStillPlaying = 33;
constexpr MmResult kWavErrUnprepared = 34;

constexpr std::uint32_t kWaveMapper = 0xffffffff;

constexpr std::uint32_t kWhdrDone = 0x01;
constexpr std::uint32_t kWhdrPrepared = 0x02;
constexpr std::uint32_t kWhdrInQueue = 0x10;

struct WaveHeader {
    const char* data = nullptr;
    std::uint32_t buffer_length = 0;
    std::atomic<std::uint32_t> flags{0};  // set by the device thread while queued
};

class WaveOutDevice {
  public:
    virtual ~WaveOutDevice() = default;  // resets and closes
    virtual MmResult Prepare(WaveHeader* header) = 0;
    virtual MmResult Write(WaveHeader* header) = 0;
    // kWavErrStillPlaying while the header is queued.
    virtual MmResult Unprepare(WaveHeader* header) = 0;
    // Stops playback at once; every queued header is marked done and leaves the queue.
    virtual MmResult Reset() = 0;
    // kWavErrStillPlaying while headers are queued.
    virtual MmResult Close() = 0;
};

// Opens an output device for 8- or 16-bit PCM (only kWaveMapper is known) with no callback.
MmResult WaveOutOpen(std::unique_ptr<WaveOutDevice>* device, std::uint32_t device_id,
                     const WaveFormatEx& format);

// Backends, for WaveOutOpen.
// The platform's own output: ALSA's default PCM on Linux, WinMM on Windows.
MmResult OpenSystemWaveOut(std::unique_ptr<WaveOutDevice>* device, const WaveFormatEx& format);
MmResult OpenVirtualWaveOut(std::unique_ptr<WaveOutDevice>* device, const WaveFormatEx& format);

}  // namespace talven::platform
