// Reconnection backoff shared by the model and speech clients.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace talven {

// min(base * 2^min(max(attempt, 0), 5), cap) in milliseconds: with 500 and 10000 that is 500,
// 1000, 2000, 4000, 8000, then 10000 for every later attempt.
inline std::int64_t BackoffMs(int attempt, std::chrono::milliseconds base,
                              std::chrono::milliseconds cap) {
    const int exponent = std::min(std::max(attempt, 0), 5);
    return std::min<std::int64_t>(base.count() << exponent, cap.count());
}

}  // namespace talven
