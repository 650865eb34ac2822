// Linear interpolation: enough for the speech the stand-in plays into a room, and free of a
// resampling library where none is built (Windows).
#include "resample.h"

#include <cmath>

namespace rtcsim::detail {

std::optional<std::vector<float>> ResampleMonoTo48k(const std::vector<float>& mono,
                                                    std::uint32_t rate) {
    if (rate == 0) return std::nullopt;
    if (mono.empty()) return std::vector<float>{};
    const double step = static_cast<double>(rate) / 48000.0;
    const auto frames = static_cast<std::size_t>(std::floor((mono.size() - 1) / step)) + 1;
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double position = i * step;
        const auto index = static_cast<std::size_t>(position);
        const double fraction = position - static_cast<double>(index);
        const float next = index + 1 < mono.size() ? mono[index + 1] : mono[index];
        out[i] = static_cast<float>(mono[index] + (next - mono[index]) * fraction);
    }
    return out;
}

}  // namespace rtcsim::detail
