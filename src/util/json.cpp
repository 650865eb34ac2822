#include "util/json.h"

#include "util/text.h"

#include <exception>
#include <memory>

namespace talven {
namespace {

const Json::StreamWriterBuilder& CompactWriter() {
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        return b;
    }();
    return builder;
}

const Json::CharReaderBuilder& Reader() {
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        b["collectComments"] = false;
        b["failIfExtra"] = true;
        // The messages of the system nest a few levels; deeper input is refused early (jsoncpp
        // throws when it meets the limit, ParseJson turns that into a failure).
        b["stackLimit"] = kMaxJsonDepth;
        return b;
    }();
    return builder;
}

}  // namespace

std::string WriteJson(const Json::Value& value) {
    std::string text;
    try {
        text = Json::writeString(CompactWriter(), value);
    } catch (const std::exception&) {
        text = "null";  // jsoncpp asserts through exceptions; nothing it writes is worth one
    }
    // The writer copies string bytes as they are: ill-formed UTF-8 in a value, or a lone
    // surrogate the reader decoded from "\ud800", would reach the host. Outside strings the text
    // is ASCII, so repairing the whole text repairs exactly the strings.
    if (!IsValidUtf8(text)) text = ToValidUtf8(text);
    text.push_back('\n');
    return text;
}

std::string JsonText(const Json::Value& value) {
    if (value.isString()) return value.asString();
    if (value.isBool()) return value.asBool() ? "true" : "false";
    return {};
}

int JsonAsInt(const Json::Value& value, int fallback) {
    return value.isConvertibleTo(Json::intValue) ? value.asInt() : fallback;
}

std::string JsonAsString(const Json::Value& value) {
    return value.isConvertibleTo(Json::stringValue) ? value.asString() : std::string();
}

bool ParseJson(std::string_view text, Json::Value& out, std::string* error) {
    Json::Value parsed;
    std::string errors;
    try {
        const std::unique_ptr<Json::CharReader> reader(Reader().newCharReader());
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
            if (error) *error = errors;
            return false;
        }
    } catch (const std::exception& e) {
        // Json::Exception (nesting past the limit, among others) derives from std::exception.
        if (error) *error = e.what();
        return false;
    }
    out = std::move(parsed);
    return true;
}

}  // namespace talven
