// The two clocks of the library: steady nanoseconds for durations and deadlines, wall-clock
// milliseconds since 1970 for time stamps in messages.
#pragma once

#include <chrono>
#include <cstdint>

namespace talven {

inline std::int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::int64_t UnixTimeMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace talven
