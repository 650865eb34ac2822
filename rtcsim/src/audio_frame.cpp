/*
 * Checks a builder's rate, channel layout and buffer, then wraps the PCM in a heap-allocated
 * frame, either over the caller's memory or over a private copy. All checks run before the frame
 * exists, so the getters just return stored values. A frame ends only through release, which
 * deletes it together with any copy.
 */
#include <cstring>
#include <memory>
#include <new>

#include "bytertc/rtc_audio_frame.h"

namespace {

using bytertc::AudioChannel;
using bytertc::AudioSampleRate;

constexpr std::int64_t kMaxFrameBytes = 1 << 20;

class AudioFrame final : public bytertc::IAudioFrame {
  public:
    AudioFrame(const bytertc::AudioFrameBuilder& b, std::unique_ptr<std::uint8_t[]> owned)
        : rate_(b.sample_rate),
          channel_(b.channel),
          timestamp_us_(b.timestamp_us),
          owned_(std::move(owned)),
          data_(owned_ ? owned_.get() : b.data),
          size_(b.data_size) {}

    bytertc::AudioFrameType frameType() const noexcept override {
        return bytertc::AudioFrameType::PCM16;
    }
    AudioSampleRate sampleRate() const noexcept override { return rate_; }
    AudioChannel channel() const noexcept override { return channel_; }
    std::int64_t timestampUs() const noexcept override { return timestamp_us_; }
    std::uint8_t* data() const noexcept override { return data_; }
    std::int64_t dataSize() const noexcept override { return size_; }
    void release() noexcept override { delete this; }

  private:
    AudioSampleRate rate_;
    AudioChannel channel_;
    std::int64_t timestamp_us_;
    // Must stay declared before data_: members are initialised in declaration order, and data_
    // takes its address from owned_ when there is a copy.
    std::unique_ptr<std::uint8_t[]> owned_;
    std::uint8_t* data_;
    std::int64_t size_;
};

bool KnownRate(AudioSampleRate r) {
    switch (r) {
        case AudioSampleRate::Rate8000:
        case AudioSampleRate::Rate16000:
        case AudioSampleRate::Rate32000:
        case AudioSampleRate::Rate44100:
        case AudioSampleRate::Rate48000:
            return true;
        default:
            return false;
    }
}

}  // namespace

namespace bytertc {

IAudioFrame* buildAudioFrame(const AudioFrameBuilder& b) noexcept {
    if (!KnownRate(b.sample_rate)) return nullptr;
    if (b.channel != AudioChannel::Mono && b.channel != AudioChannel::Stereo) return nullptr;
    // Two bytes for each channel, using the enum's numeric value as the channel count. A size that
    // is not a multiple would end in mid-sample and is refused.
    const std::int64_t sample_bytes = 2 * static_cast<int>(b.channel);
    if (b.data == nullptr || b.data_size <= 0 || b.data_size > kMaxFrameBytes ||
        b.data_size % sample_bytes != 0) {
        return nullptr;
    }
    std::unique_ptr<std::uint8_t[]> owned;
    // Without deep_copy, owned stays null and the frame points at the caller's buffer, which must
    // outlive it and is written by pulls.
    if (b.deep_copy) {
        owned.reset(new (std::nothrow) std::uint8_t[b.data_size]);
        if (!owned) return nullptr;
        std::memcpy(owned.get(), b.data, static_cast<std::size_t>(b.data_size));
    }
    return new (std::nothrow) AudioFrame(b, std::move(owned));
}

}  // namespace bytertc
