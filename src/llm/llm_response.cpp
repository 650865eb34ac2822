/*
 * Turns the text of one received message into an LLMResponse, tells app pongs and pre_volcano_rtc
 * answers apart from it, and prepares a text for logging with its token masked. The text overloads
 * parse and hand the result to a sibling that works on the parsed value, so a caller that already
 * holds the value can classify and convert a message without parsing it again. The classifiers
 * report a mismatch as false, while ParseResponse throws when it gets no JSON object. The
 * functions share no state.
 */
#include "llm/llm_response.h"

#include "util/json.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace talven {
namespace {

// A 32-bit integer (negative ones wrap), the integral part of a number within 32 bits, a
// boolean as 1/0; anything else, milliseconds since 1970 among them, 0.
std::uint32_t AsUint32(const Json::Value& value) {
    if (value.isBool()) return value.asBool() ? 1 : 0;
    if (value.isInt()) return static_cast<std::uint32_t>(value.asInt());
    if (value.isUInt()) return value.asUInt();
    if (value.isDouble() && value.type() == Json::realValue) {
        const double v = std::trunc(value.asDouble());
        if (v >= std::numeric_limits<std::int32_t>::min() &&
            v <= std::numeric_limits<std::uint32_t>::max()) {
            // The step through int64 keeps a negative number defined, since casting a negative
            // double straight to an unsigned type is not: -2.7 is truncated to -2 and wraps to
            // 4294967294. NaN fails both comparisons above and ends as 0.
            return static_cast<std::uint32_t>(static_cast<std::int64_t>(v));
        }
    }
    return 0;
}

// A number inside a string is not converted: "1.5" in quotes gives 0.0, as null, arrays and
// objects do.
double AsNumber(const Json::Value& value) {
    if (value.isBool()) return value.asBool() ? 1.0 : 0.0;
    if (value.type() == Json::realValue) return value.asDouble();
    if (value.isInt() || value.isUInt()) return value.asDouble();
    return 0.0;
}

// Read through a const reference below, so that looking a key up never inserts it.
bool ParseObject(const std::string& text, Json::Value& out) {
    return ParseJson(text, out) && out.isObject();
}

}  // namespace

LLMResponse ParseResponse(const std::string& text) {
    auto parsed = std::make_shared<Json::Value>();
    // A failed parse is passed on as a null pointer, which the other overload turns into the
    // exception.
    if (!ParseJson(text, *parsed)) parsed.reset();
    return ParseResponse(text, std::move(parsed));
}

LLMResponse ParseResponse(const std::string& text, std::shared_ptr<const Json::Value> parsed) {
    LLMResponse r;
    r.raw = text;
    // A top-level array or scalar carries no message either.
    if (!parsed || !parsed->isObject()) throw std::runtime_error("JSON 解析错误");
    // The record takes ownership before root is bound, because parsed is empty after the move.
    // Root is const, so a missing key reads as null and the shared value stays unchanged.
    r.raw_value = std::move(parsed);
    const Json::Value& root = *r.raw_value;

    const auto text_of = [&](const char* key) { return JsonText(root[key]); };
    if (const Json::Value& result = root["result"]; result.isObject()) {
        r.status = JsonText(result["status"]);
        r.message = JsonText(result["message"]);
    }
    r.reasoning_content = text_of("reasoning_content");
    r.content = text_of("content");
    r.trace_id = text_of("trace_id");
    r.session_id = text_of("session_id");
    r.scene = text_of("scene");
    if (root.isMember("create_time")) r.create_time = AsUint32(root["create_time"]);
    if (root.isMember("ttft")) r.ttft = AsNumber(root["ttft"]);
    if (root.isMember("ttat")) r.ttat = AsNumber(root["ttat"]);
    r.emotion = text_of("emotion");
    r.send_client_action = text_of("send_client_action");
    r.send_client_popup = text_of("send_client_popup");
    r.type = text_of("type");
    // Presence is tested rather than type, so an explicit null is still written out, while an
    // absent key leaves the string empty.
    if (root.isMember("multimodal")) {
        r.multimodal = WriteJson(root["multimodal"]);
        if (!r.multimodal.empty() && r.multimodal.back() == '\n') r.multimodal.pop_back();
    }
    if (const Json::Value& lane = root["lane_info"]; lane.isObject()) {
        r.lane_type = JsonText(lane["lane_type"]);
    }
    r.plan_id = text_of("plan_id");
    r.image_index = text_of("image_index");
    if (const Json::Value& s = root["sensitive_info"]; s.isString())
        r.sensitive_info = s.asString();
    r.conversation_id = text_of("conversation_id");
    r.is_done = r.content == "[done]";
    return r;
}

bool IsAppPong(const std::string& text, std::uint64_t* timestamp) {
    Json::Value parsed;
    return ParseJson(text, parsed) && IsAppPongValue(parsed, timestamp);
}

bool IsAppPongValue(const Json::Value& root, std::uint64_t* timestamp) {
    if (!root.isObject()) return false;
    const Json::Value& type = root["type"];
    if (!type.isString() || type.asString() != "pong") return false;
    if (timestamp && root.isMember("timestamp")) {
        const Json::Value& ts = root["timestamp"];
        // The order matters: non-negative integers stop here, so the signed branch sees negative
        // ones, and -1 wraps to 18446744073709551615. Other numbers lose their fraction, and the
        // bound 1.8e19 lies below 2^64, which keeps that cast defined. For any other type
        // *timestamp keeps its old value, yet the message still counts as a pong.
        if (ts.isUInt64()) {
            *timestamp = ts.asUInt64();
        } else if (ts.isInt64()) {
            *timestamp = static_cast<std::uint64_t>(ts.asInt64());
        } else if (ts.isNumeric() && ts.asDouble() >= 0 && ts.asDouble() < 1.8e19) {
            *timestamp = static_cast<std::uint64_t>(ts.asDouble());
        }
    }
    return true;
}

bool IsPreVolcanoRtcResponse(const std::string& text) {
    Json::Value parsed;
    return ParseJson(text, parsed) && IsPreVolcanoRtcResponseValue(parsed);
}

bool IsPreVolcanoRtcResponseValue(const Json::Value& root) {
    if (!root.isObject()) return false;
    const Json::Value& result = root["result"];
    // Only the presence of token and error_code counts; their values are not looked at, so an
    // answer reporting an error matches too.
    return root.isMember("token") && result.isObject() && result.isMember("error_code");
}

std::string RedactToken(const std::string& text) {
    Json::Value root;
    if (!ParseObject(text, root))
        return "<" + std::to_string(text.size()) + " bytes, not a JSON object>";
    // Root is not const here, so without the isMember test the assignment would add a token to a
    // text that had none.
    if (root.isMember("token")) root["token"] = "***";
    std::string redacted = WriteJson(root);
    redacted.pop_back();
    return redacted;
}

}  // namespace talven
