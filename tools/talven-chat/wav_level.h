// How loud a recorded WAV file is: proof that speech really reached the output device.
#pragma once

#include <optional>
#include <string>

namespace talven_chat {

struct WavLevel {
    double seconds = 0;       // length
    double peak = 0;          // largest |sample|, 0..1
    double loud_seconds = 0;  // time in 10 ms blocks whose RMS is above 0.01
};

// Reads a 16-bit integer or 32-bit float WAV file; nullopt when it is not one.
std::optional<WavLevel> MeasureWav(const std::string& path);

}  // namespace talven_chat
