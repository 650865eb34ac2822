/*
 * Converts the whole buffer in one soxr call, which needs the output allocated up front and
 * trimmed afterwards to the count it reports.
 */
#include "resample.h"

#include <soxr.h>

#include <cmath>

namespace rtcsim::detail {

std::optional<std::vector<float>> ResampleMonoTo48k(const std::vector<float>& mono,
                                                    std::uint32_t rate) {
    const double ratio = 48000.0 / rate;
    // Rounds up and adds 16 spare samples: 480 samples at 16000 Hz have ratio 3 and get 1440 + 16
    // = 1456.
    std::vector<float> out(static_cast<std::size_t>(std::ceil(mono.size() * ratio)) + 16);
    std::size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    if (soxr_oneshot(rate, 48000, 1, mono.data(), mono.size(), nullptr, out.data(), out.size(),
                     &done, &io, &quality, nullptr) != nullptr) {
        return std::nullopt;
    }
    out.resize(done);
    return out;
}

}  // namespace rtcsim::detail
