#include "util/json.h"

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
        return b;
    }();
    return builder;
}

}  // namespace

std::string WriteJson(const Json::Value& value) {
    std::string text = Json::writeString(CompactWriter(), value);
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
    const std::unique_ptr<Json::CharReader> reader(Reader().newCharReader());
    Json::Value parsed;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
        if (error) *error = errors;
        return false;
    }
    out = std::move(parsed);
    return true;
}

}  // namespace talven
