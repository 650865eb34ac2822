/*
 * Turns speech recognition results from the room into JSON for the host. A binary frame is checked
 * and reduced to a view of its payload, the payload is parsed into entries, and a text with its
 * user id is written out as one result object. The steps share no state and answer unusable input
 * with an empty optional or an empty vector. The decoded view points into the caller's buffer, so
 * that buffer must stay alive until parsing is done.
 */
#include "rtc/subtitles.h"

#include "util/json.h"
#include "util/text.h"

#include <cstdio>
#include <cstring>

namespace talven {
namespace {

constexpr std::size_t kHeaderBytes = 8;

// Escapes quotes, backslashes and every control character; other bytes, UTF-8 included, stay,
// except that ill-formed UTF-8 from the room becomes U+FFFD: the host gets valid JSON text.
void AppendEscaped(std::string& out, const std::string& text) {
    for (const char c : ToValidUtf8(text)) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
}

}  // namespace

std::optional<std::string_view> DecodeSubtitleFrame(const unsigned char* data, std::size_t size) {
    if (!data || size < kHeaderBytes || std::memcmp(data, "subv", 4) != 0) return std::nullopt;
    const std::uint64_t length = static_cast<std::uint64_t>(data[4]) << 24 |
                                 static_cast<std::uint64_t>(data[5]) << 16 |
                                 static_cast<std::uint64_t>(data[6]) << 8 | data[7];
    // The sum is made in 64 bits, so a length of 0xFFFFFFFF cannot wrap. A 13-byte frame must
    // state length 5; truncated frames and trailing bytes are both rejected.
    if (length + kHeaderBytes != size) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(data) + kHeaderBytes, length);
}

std::vector<SubtitleEntry> ParseSubtitlePayload(std::string_view payload) {
    std::vector<SubtitleEntry> entries;
    Json::Value parsed;
    if (!ParseJson(payload, parsed) || !parsed.isObject()) return entries;
    // Through a const reference operator[] yields a null value for a missing key; the non-const
    // one would insert it.
    const Json::Value& root = parsed;
    const Json::Value& data = root["data"];
    if (!data.isArray()) return entries;
    for (const Json::Value& item : data) {
        if (!item.isObject()) continue;
        SubtitleEntry e;
        if (item["definite"].isBool()) e.definite = item["definite"].asBool();
        e.language = JsonAsString(item["language"]);
        if (item["paragraph"].isBool()) e.paragraph = item["paragraph"].asBool();
        // A field of the wrong type or range keeps its default and the entry is still added:
        // 3000000000 does not fit an int, so sequence stays 0.
        if (item["sequence"].isInt()) e.sequence = item["sequence"].asInt();
        e.text = JsonAsString(item["text"]);
        e.user_id = JsonAsString(item["userId"]);
        if (item["roundId"].isInt64()) e.round_id = item["roundId"].asInt64();
        entries.push_back(std::move(e));
    }
    return entries;
}

std::string BuildAsrJson(const std::string& text, bool definite, const std::string& user_id,
                         bool merged) {
    std::string json = "{\"code\":0,\"text\":\"";
    AppendEscaped(json, text);
    json += "\",\"definite\":";
    json += definite ? "true" : "false";
    json += ",\"user_id\":\"";
    AppendEscaped(json, user_id);
    json += "\"";
    // The key is left out when false, unlike "definite", which is written either way.
    if (merged) json += ",\"merged\":true";
    json += "}";
    return json;
}

}  // namespace talven
