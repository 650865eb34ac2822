/*
 * Settles the format a device buffer is written in and fills such a buffer from 16-bit samples.
 * WritableDeviceFormat yields the layout and its extensible flag, IsFloatDeviceFormat needs both
 * to tell the sample type, and WriteDeviceFrames takes that type as is_float.
 */
#include "audio/format_conversion.h"

#include "util/logger.h"

namespace talven {

platform::WaveFormatExtensible WritableDeviceFormat(const platform::WaveFormatExtensible& mix,
                                                    bool* extensible) {
    const platform::WaveFormatEx& f = mix.format;
    Log(LogLevel::DEBUG, "[WASAPIRenderer] 设备格式: ", f.samples_per_sec, " Hz, ", f.channels,
        " ch, ", f.bits_per_sample, " bit", ", FormatTag: ", f.format_tag, ", cbSize: ", f.cb_size);
    platform::WaveFormatExtensible format{};
    format.format = f;
    format.format.cb_size = 0;
    *extensible = false;
    // The tag alone is not enough: with a shorter cb_size there is no whole extension to read, so
    // only the base format is kept.
    if (f.format_tag == platform::kWaveFormatExtensible &&
        f.cb_size >= platform::kWaveFormatExtensionSize) {
        format = mix;
        *extensible = true;
        const char* sub = mix.sub_format == platform::kSubFormatIeeeFloat ? "IEEE_FLOAT"
                          : mix.sub_format == platform::kSubFormatPcm     ? "PCM"
                                                                          : "Other";
        Log(LogLevel::INFO, "[WASAPIRenderer] 扩展格式 SubFormat: ", sub);
    }
    return format;
}

bool IsFloatDeviceFormat(const platform::WaveFormatExtensible& format, bool extensible) {
    if (format.format.format_tag == platform::kWaveFormatIeeeFloat) return true;
    return extensible && format.sub_format == platform::kSubFormatIeeeFloat;
}

void WriteDeviceFrames(const std::int16_t* source, std::size_t frames, std::size_t channels,
                       std::size_t device_channels, bool is_float, std::size_t buffer_frames,
                       std::uint8_t* buffer) {
    if (is_float) {
        ConvertFrames<float>(source, frames, channels, device_channels, buffer);
    } else {
        ConvertFrames<std::int16_t>(source, frames, channels, device_channels, buffer);
    }
    const std::size_t value_bytes = is_float ? sizeof(float) : sizeof(std::int16_t);
    // With 100 of 480 frames filled, 2 channels and float samples, the zeros start at byte 800 and
    // cover 3040 bytes. frames must not exceed buffer_frames, or the unsigned difference wraps.
    std::memset(buffer + frames * device_channels * value_bytes, 0,
                (buffer_frames - frames) * device_channels * value_bytes);
}

// 47990 against 48000 is about 0.02 % off and matches; 44100 is about 8 % off and does not. A zero
// b gives infinity or NaN, which compares false.
bool SameRate(std::uint32_t a, std::uint32_t b) {
    return std::fabs(static_cast<double>(a) / static_cast<double>(b) - 1.0) < 0.001;
}

}  // namespace talven
