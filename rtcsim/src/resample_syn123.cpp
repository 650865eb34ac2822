/*
 * Feeds the samples to the syn123 resampler in bounded blocks through one handle, whose state
 * carries over from block to block, and collects the output in a growing vector.
 */
#include "resample.h"

#include <syn123.h>

#include <memory>

namespace rtcsim::detail {

std::optional<std::vector<float>> ResampleMonoTo48k(const std::vector<float>& mono,
                                                    std::uint32_t rate) {
    constexpr long kOutRate = 48000;
    int error = SYN123_OK;
    const std::unique_ptr<syn123_handle, decltype(&syn123_del)> handle(
        syn123_new(kOutRate, 1, MPG123_ENC_FLOAT_32, 0, &error), &syn123_del);
    if (handle == nullptr || syn123_setup_resample(handle.get(), static_cast<long>(rate), kOutRate,
                                                   1, 0, 0) != SYN123_OK) {
        return std::nullopt;
    }
    // The resampler takes a bounded block per call and writes into a mutable source.
    std::vector<float> in(mono);
    const std::size_t block = syn123_resample_maxincount(static_cast<long>(rate), kOutRate);
    // A block of 0 would leave done unchanged and the loop below would not end.
    if (block == 0) return std::nullopt;
    std::vector<float> out;
    for (std::size_t done = 0; done < in.size();) {
        const std::size_t count = std::min(block, in.size() - done);
        const std::size_t offset = out.size();
        // Makes room for the predicted output; the second resize cuts it to what was produced, so
        // the next block lands directly after the real samples.
        out.resize(offset + syn123_resample_count(static_cast<long>(rate), kOutRate, count));
        const std::size_t produced =
            syn123_resample(handle.get(), out.data() + offset, in.data() + done, count);
        out.resize(offset + produced);
        done += count;
    }
    return out;
}

}  // namespace rtcsim::detail
