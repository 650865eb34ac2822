// Reads a WAV file as 48000 Hz mono signed 16-bit little-endian PCM.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtcsim::detail {

// Empty optional when the file cannot be read, is not a RIFF/WAVE file with a "fmt " and a
// "data" chunk, or holds a sample format other than integer PCM of 8/16/24/32 bits or 32/64-bit
// float. 48000 Hz mono 16-bit data comes back byte for byte.
std::optional<std::vector<std::uint8_t>> ReadWavAs48kMono16(const std::string& path);

}  // namespace rtcsim::detail
