// Audio frames: made by buildAudioFrame, filled by IRTCEngine::pullExternalAudioFrame.
#pragma once

#include <cstdint>

#include "rtcsim/export.h"

namespace bytertc {

enum class AudioSampleRate : int {
    Auto = -1,
    Rate8000 = 8000,
    Rate16000 = 16000,
    Rate32000 = 32000,
    Rate44100 = 44100,
    Rate48000 = 48000,
};

enum class AudioChannel : int {
    Auto = -1,
    Mono = 1,
    Stereo = 2,
};

enum class AudioFrameType : int {
    PCM16 = 0,  // signed 16-bit little-endian samples, channels interleaved
};

// Description of a frame. With deep_copy the frame owns a copy of data and the caller may free
// its buffer as soon as buildAudioFrame returns; without it the frame uses the caller's buffer,
// which must outlive the frame.
struct AudioFrameBuilder {
    AudioSampleRate sample_rate = AudioSampleRate::Auto;
    AudioChannel channel = AudioChannel::Auto;
    std::int64_t timestamp_us = 0;
    std::uint8_t* data = nullptr;
    std::int64_t data_size = 0;  // bytes
    bool deep_copy = false;
};

class RTCSIM_API IAudioFrame {
  public:
    virtual AudioFrameType frameType() const noexcept = 0;
    virtual AudioSampleRate sampleRate() const noexcept = 0;
    virtual AudioChannel channel() const noexcept = 0;
    virtual std::int64_t timestampUs() const noexcept = 0;
    virtual std::uint8_t* data() const noexcept = 0;
    virtual std::int64_t dataSize() const noexcept = 0;  // bytes
    // Frees the frame; it must not be used afterwards.
    virtual void release() noexcept = 0;

  protected:
    virtual ~IAudioFrame() = default;
};

// Null when the description is unusable: a rate or channel count other than the enumerators
// (Auto included), a null buffer, a size that is not positive, not whole samples or above 1 MiB.
RTCSIM_API IAudioFrame* buildAudioFrame(const AudioFrameBuilder& builder) noexcept;

}  // namespace bytertc
