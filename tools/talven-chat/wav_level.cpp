/*
 * Loads a whole WAV file into memory, walks its RIFF chunks for the sample layout and the audio
 * bytes, then makes one pass over the samples to get length, peak and loud time. The walk stops at
 * the first data chunk, so the format chunk has to come before it; otherwise the layout stays zero
 * and the result is nullopt. Samples are read straight from the loaded bytes, which must outlive
 * the pass.
 */
#include "wav_level.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace talven_chat {
namespace {

// Copies rather than casts, since p may be unaligned; bytes are taken in host order, which fits
// WAV only on little-endian machines.
std::uint32_t U32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::uint16_t U16(const char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

}  // namespace

std::optional<WavLevel> MeasureWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    int format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const char* data = nullptr;
    std::size_t data_size = 0;
    // A recording cut short may claim more data than it has: take what is there.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = U32(bytes.data() + at + 4);
        const char* body = bytes.data() + at + 8;
        const std::size_t available = bytes.size() - at - 8;
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && available >= 16) {
            format = U16(body);
            channels = U16(body + 2);
            rate = U32(body + 4);
            bits = U16(body + 14);
            // The extensible tag keeps the real format code in the first two bytes of its
            // subformat GUID, 24 bytes into the body.
            if (format == 0xFFFE && size >= 26 && available >= 26) format = U16(body + 24);
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            data = body;
            data_size = std::min<std::size_t>(size, available);
            break;
        }
        // Chunks are padded to even length: a size of 5 advances 14 bytes.
        at += 8 + size + (size & 1);
    }
    const bool pcm16 = format == 1 && bits == 16;
    const bool float32 = format == 3 && bits == 32;
    if (!data || channels <= 0 || rate == 0 || !(pcm16 || float32)) return std::nullopt;

    const std::size_t sample_bytes = bits / 8;
    // Rounds down, dropping a partial last frame: 10 bytes of 16-bit stereo give 2 frames.
    const std::size_t frames = data_size / (sample_bytes * channels);
    auto sample = [&](std::size_t index) -> double {
        const char* p = data + index * sample_bytes;
        if (pcm16) {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            return v / 32768.0;
        }
        float v;
        std::memcpy(&v, p, 4);
        return v;
    };
    WavLevel level;
    level.seconds = static_cast<double>(frames) / rate;
    // 44100 Hz gives 441 frames; the minimum of 1 keeps the loop advancing when the rate is below
    // 100.
    const std::size_t block = std::max<std::size_t>(1, rate / 100);
    for (std::size_t start = 0; start < frames; start += block) {
        const std::size_t end = std::min(frames, start + block);
        double sum = 0;
        for (std::size_t f = start; f < end; ++f) {
            for (int c = 0; c < channels; ++c) {
                const double v = sample(f * channels + c);
                sum += v * v;
                level.peak = std::max(level.peak, std::fabs(v));
            }
        }
        // Divides by the block's real length, as the last one may be shorter.
        if (std::sqrt(sum / ((end - start) * channels)) > 0.01) {
            level.loud_seconds += static_cast<double>(end - start) / rate;
        }
    }
    return level;
}

}  // namespace talven_chat
