/*
 * Describes the mix formats the backends share, tells float from 16-bit samples, and maps the
 * selected backend to the factory that creates its engine.
 */
#include "platform/audio/audio_engine.h"

#include "platform/audio/backend.h"
#include "platform/audio/audio_engine_backends.h"

namespace talven::platform {

WaveFormatExtensible MakeMixFormat(std::uint32_t rate, std::uint16_t channels, bool is_float) {
    WaveFormatExtensible out;
    const std::uint16_t bits = is_float ? 32 : 16;
    out.format.channels = channels;
    out.format.samples_per_sec = rate;
    out.format.bits_per_sample = bits;
    // Bytes per frame: stereo float is 2 * 32 / 8 = 8, which at 48000 Hz makes 384000 bytes per
    // second below.
    out.format.block_align = static_cast<std::uint16_t>(channels * bits / 8);
    out.format.avg_bytes_per_sec = rate * out.format.block_align;
    // The mask gets one bit per channel, so 2 channels give 0x3. From 32 channels on, the shift
    // would be as wide as the type, which is undefined, so all bits are set.
    if (is_float) {
        out.format.format_tag = kWaveFormatExtensible;
        out.format.cb_size = kWaveFormatExtensionSize;
        out.valid_bits_per_sample = bits;
        // Front left, front right, then the usual order of further speakers.
        out.channel_mask = channels >= 32 ? 0xffffffffu : (1u << channels) - 1;
        out.sub_format = kSubFormatIeeeFloat;
    } else {
        out.format.format_tag = kWaveFormatPcm;
    }
    return out;
}

bool IsFloatFormat(const WaveFormatExtensible& format) {
    if (format.format.format_tag == kWaveFormatIeeeFloat) return true;
    // The size test makes sure the extension is really there before sub_format is believed.
    return format.format.format_tag == kWaveFormatExtensible &&
           format.format.cb_size >= kWaveFormatExtensionSize &&
           format.sub_format == kSubFormatIeeeFloat;
}

HResult CreateAudioEngine(std::unique_ptr<AudioEngine>* engine) {
    if (engine == nullptr) return kEPointer;
    // Cleared up front so that the paths without an engine leave null behind.
    engine->reset();
    switch (SelectedAudioBackend()) {
        case AudioBackend::kAuto:
        case AudioBackend::kPulse:
            return CreateSystemAudioEngine(engine);
        case AudioBackend::kVirtual:
            return CreateVirtualAudioEngine(engine);
        case AudioBackend::kAlsa:
        case AudioBackend::kNone:
            return kEClassNotRegistered;
    }
    return kEClassNotRegistered;
}

}  // namespace talven::platform
