// Sample-rate conversion of mono float audio to 48000 Hz.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace rtcsim::detail {

// Empty optional when the conversion fails.
std::optional<std::vector<float>> ResampleMonoTo48k(const std::vector<float>& mono,
                                                    std::uint32_t rate);

}  // namespace rtcsim::detail
