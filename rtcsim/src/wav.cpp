/*
 * Loads a whole WAV file into memory, walks its chunks to find the sample format and the data, and
 * turns the samples into 48000 Hz mono 16-bit PCM. Sample scales a stored value to a double, the
 * channels are averaged into one float per frame, ResampleMonoTo48k changes the rate if needed,
 * and a last loop rounds back to integers. Supported must accept the format before a sample is
 * read, since Sample and the frame arithmetic rely on it.
 */
#include "wav.h"

#include "resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace rtcsim::detail {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;

std::uint32_t Le32(const std::uint8_t* p) {
    // The top byte is widened first because 0x80 or more shifted left by 24 does not fit a signed
    // int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

struct Format {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
};

// One sample scaled to [-1, 1].
double Sample(const std::uint8_t* p, const Format& f) {
    if (f.tag == kFormatFloat) {
        if (f.bits == 32) {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
        double v;
        std::memcpy(&v, p, 8);
        return v;
    }
    switch (f.bits) {
        case 8:
            // Eight-bit WAV samples are unsigned with 128 as silence: 0 gives -1 and 255 gives
            // 127/128.
            return (p[0] - 128) / 128.0;
        case 16:
            return static_cast<std::int16_t>(Le16(p)) / 32768.0;
        case 24: {
            std::int32_t v = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
            // Extends the sign from bit 23: 0xFFFFFF is 16777215, and minus 16777216 that is -1.
            if (v & 0x800000) v -= 0x1000000;
            return v / 8388608.0;
        }
        default:
            return static_cast<std::int32_t>(Le32(p)) / 2147483648.0;
    }
}

bool Supported(const Format& f) {
    if (f.channels == 0 || f.rate == 0) return false;
    if (f.tag == kFormatPcm) return f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32;
    if (f.tag == kFormatFloat) return f.bits == 32 || f.bits == 64;
    return false;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadWavAs48kMono16(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const auto end = in.tellg();
    if (end < 12 || static_cast<std::uintmax_t>(end) > kMaxFileBytes) return std::nullopt;
    std::vector<std::uint8_t> file(static_cast<std::size_t>(end));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(file.data()), end)) return std::nullopt;

    if (std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    std::optional<Format> format;
    const std::uint8_t* data = nullptr;
    std::size_t data_size = 0;
    // The condition leaves room for the 8-byte chunk header, so file.size() - body below cannot
    // wrap around.
    for (std::size_t pos = 12; pos + 8 <= file.size();) {
        const std::uint8_t* chunk = file.data() + pos;
        const std::size_t body = pos + 8;
        // Writers that stream leave the size unset; such a chunk runs to the end of the file.
        const std::size_t size = std::min<std::size_t>(Le32(chunk + 4), file.size() - body);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            Format f;
            f.tag = Le16(chunk + 8);
            f.channels = Le16(chunk + 10);
            f.rate = Le32(chunk + 12);
            f.bits = Le16(chunk + 22);
            // An extensible header keeps the real tag in the first two bytes of its subformat
            // GUID, 24 bytes into the chunk body.
            if (f.tag == kFormatExtensible && size >= 40) f.tag = Le16(chunk + 32);
            format = f;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            data_size = size;
        }
        // Chunks are padded to an even length: a size of 5 moves pos by 8 + 5 + 1 = 14.
        pos = body + size + (size & 1);
    }
    if (!format || !Supported(*format) || data == nullptr) return std::nullopt;
    const Format& f = *format;
    const std::size_t frame_bytes = std::size_t{f.channels} * (f.bits / 8);
    // Drops a trailing partial frame: 10 bytes of 16-bit stereo give 10 / 4 = 2 frames.
    const std::size_t frames = data_size / frame_bytes;

    // The float path would change such samples, since it divides by 32768 and multiplies by 32767:
    // 32767 would come back as 32766.
    if (f.tag == kFormatPcm && f.bits == 16 && f.channels == 1 && f.rate == 48000) {
        return std::vector<std::uint8_t>(data, data + frames * 2);
    }

    std::vector<float> mono(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (std::size_t c = 0; c < f.channels; ++c) {
            sum += Sample(data + i * frame_bytes + c * (f.bits / 8), f);
        }
        mono[i] = static_cast<float>(sum / f.channels);
    }
    if (f.rate != 48000 && frames > 0) {
        std::optional<std::vector<float>> resampled = ResampleMonoTo48k(mono, f.rate);
        if (!resampled) return std::nullopt;
        mono = std::move(*resampled);
    }
    std::vector<std::uint8_t> pcm(mono.size() * 2);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        // The clamp keeps values beyond full scale from wrapping in the 16-bit cast: 1.2 gives
        // 32767 and -1.2 gives -32767.
        const double scaled = std::lround(std::clamp<double>(mono[i], -1.0, 1.0) * 32767.0);
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled));
        pcm[2 * i] = static_cast<std::uint8_t>(v & 0xff);
        pcm[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return pcm;
}

}  // namespace rtcsim::detail
