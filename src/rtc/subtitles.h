// Speech recognition results from the RTC room: the binary "subv" frame, its JSON payload and
// the result JSON handed to the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talven {

struct SubtitleEntry {
    bool definite = false;
    std::string language;
    bool paragraph = false;
    std::int32_t sequence = 0;
    std::string text;
    std::string user_id;
    std::int64_t round_id = 0;
};

// The payload of "subv" + big-endian length + payload, when the size matches exactly.
std::optional<std::string_view> DecodeSubtitleFrame(const unsigned char* data, std::size_t size);
// The entries of the payload's "data" array; empty when the payload is not such JSON.
std::vector<SubtitleEntry> ParseSubtitlePayload(std::string_view payload);
// {"code":0,"text":...,"definite":...,"user_id":...[,"merged":true]}; texts escaped as JSON
// requires.
std::string BuildAsrJson(const std::string& text, bool definite, const std::string& user_id,
                         bool merged);

}  // namespace talven
