// Conversion of the renderer's 16-bit input to what the device plays: rate by linear
// interpolation, channels by repetition, samples as float or 16-bit.
#pragma once

#include "platform/audio/audio_engine.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace talven {

// Appends `frames` frames of `channels` interleaved samples, converted by linear interpolation
// from `from_rate` to `to_rate`. One frame in, ⌊frames × to/from⌋ frames out; nothing carries
// over between calls.
template <typename Source, typename Sink>
void AppendResampled(const Source& source, std::size_t frames, std::size_t channels,
                     std::uint32_t from_rate, std::uint32_t to_rate, Sink& sink) {
    const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
    const std::uint64_t out_frames = static_cast<std::uint64_t>(frames) * to_rate / from_rate;
    for (std::uint64_t i = 0; i < out_frames; ++i) {
        const double p = static_cast<double>(i) / ratio;
        const std::size_t k = static_cast<std::size_t>(std::floor(p));
        const double f = p - static_cast<double>(k);
        for (std::size_t c = 0; c < channels; ++c) {
            std::int16_t value = 0;
            if (k + 1 < frames) {
                const double next = source[(k + 1) * channels + c];
                const double here = source[k * channels + c];
                value = static_cast<std::int16_t>(next * f + (1.0 - f) * here);
            } else if (k < frames) {
                value = source[k * channels + c];
            }
            sink.push_back(value);
        }
    }
}

// Writes `frames` frames of `channels` 16-bit samples as `device_channels` samples of type T,
// repeating the source channels across the device's.
template <typename T>
void ConvertFrames(const std::int16_t* source, std::size_t frames, std::size_t channels,
                   std::size_t device_channels, std::uint8_t* out) {
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const std::int16_t* in = source + frame * channels;
        std::size_t from = 0;
        for (std::size_t c = 0; c < device_channels; ++c) {
            T value;
            if constexpr (std::is_same_v<T, float>) {
                value = static_cast<float>(in[from]) * (1.0f / 32768.0f);
            } else {
                value = in[from];
            }
            std::memcpy(out, &value, sizeof value);
            out += sizeof value;
            if (++from == channels) from = 0;
        }
    }
}

// The device's mix format as it is written to: without its extension (cb_size 0) unless the
// device gave a whole one, which sets *extensible. Logs the format.
platform::WaveFormatExtensible WritableDeviceFormat(const platform::WaveFormatExtensible& mix,
                                                    bool* extensible);
bool IsFloatDeviceFormat(const platform::WaveFormatExtensible& format, bool extensible);

// Fills a device buffer of `buffer_frames` frames: the `frames` frames of `source` converted
// (ConvertFrames, float or 16-bit), then zeros.
void WriteDeviceFrames(const std::int16_t* source, std::size_t frames, std::size_t channels,
                       std::size_t device_channels, bool is_float, std::size_t buffer_frames,
                       std::uint8_t* buffer);

// Rates within 0.1 % of each other play unconverted: the difference is below what is heard.
bool SameRate(std::uint32_t a, std::uint32_t b);

}  // namespace talven
