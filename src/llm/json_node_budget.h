// How many nodes a JSON text would become once parsed, counted without parsing it.
//
// A parsed tree costs about 100 bytes per node (measured with jsoncpp 1.9), and a string, value
// or key, has an allocation of its own beside it, so a dense text such as an array of single digits
// grows about fifty-fold: 8 MiB of it became 417 MB. The model client counts first and refuses a
// message whose tree would be larger than its budget, so that the peak cost of any message it
// accepts stays bounded while long texts (one node however long) are still taken.
#pragma once

#include <cstddef>
#include <string_view>

namespace talven {

// Nodes of the parsed message that the model client accepts at most (about 40 MB of tree).
inline constexpr std::size_t kMaxModelMessageJsonNodes = 400000;

// An upper bound of the values and members in `text`, with each string (value or key) counted
// twice for the allocation it has beside its node: one more than its commas, colons, opening
// brackets and strings, outside strings and comments. Linear, no allocation; ill-formed text
// gives some count and is left for the parser to refuse.
std::size_t JsonNodeCountUpperBound(std::string_view text);

}  // namespace talven
