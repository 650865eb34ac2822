// The one JSON writer and reader of the library: compact output with keys in ascending byte
// order, non-ASCII text unescaped and one trailing line feed.
#pragma once

#include <json/json.h>

#include <string>
#include <string_view>

namespace talven {

// Deepest nesting of arrays and objects that ParseJson accepts.
inline constexpr int kMaxJsonDepth = 64;

// Always valid UTF-8: ill-formed sequences in strings become U+FFFD.
std::string WriteJson(const Json::Value& value);
// A JSON value as text: a string as it is, a boolean "true"/"false", anything else empty.
std::string JsonText(const Json::Value& value);
// jsoncpp's own conversions, without their exceptions: `fallback` when the value does not
// convert (null converts to 0 and "").
int JsonAsInt(const Json::Value& value, int fallback);
std::string JsonAsString(const Json::Value& value);
// False (and `out` untouched) when the text is not one complete JSON value or nests deeper than
// kMaxJsonDepth; never throws.
bool ParseJson(std::string_view text, Json::Value& out, std::string* error = nullptr);

}  // namespace talven
