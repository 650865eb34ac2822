// One message of the model service, parsed. Fields are named after the service's JSON keys.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

namespace talven {

struct LLMResponse {
    std::string status;   // "result"."status"
    std::string message;  // "result"."message"
    std::string reasoning_content;
    std::string content;
    std::string trace_id;
    std::string session_id;
    std::string scene;
    std::uint32_t create_time = 0;
    double ttft = 0.0;
    double ttat = 0.0;
    bool is_done = false;  // content is exactly "[done]"
    std::string emotion;
    std::string send_client_action;
    std::string send_client_popup;
    std::string type;
    std::string raw;         // the whole received text
    std::string multimodal;  // compact JSON of "multimodal", whatever its type
    std::string lane_type;   // "lane_info"."lane_type"
    std::string plan_id;
    std::string image_index;
    std::string sensitive_info;  // only when a JSON string
    std::string conversation_id;
    // The received text as parsed once on arrival, shared by every copy of the record, so that
    // nothing downstream parses `raw` again. Null in records not made from a received message.
    std::shared_ptr<const Json::Value> raw_value;
};

// Throws std::runtime_error("JSON 解析错误") when the text is not JSON.
LLMResponse ParseResponse(const std::string& text);
// The same from a text already parsed into `root` (null when it did not parse); `root` becomes
// the record's raw_value.
LLMResponse ParseResponse(const std::string& text, std::shared_ptr<const Json::Value> root);
// An app pong ({"type":"pong"}); its "timestamp", when present, is stored through `timestamp`.
bool IsAppPong(const std::string& text, std::uint64_t* timestamp);
bool IsAppPongValue(const Json::Value& root, std::uint64_t* timestamp);
// An answer to the pre_volcano_rtc instruction: "token" and a "result" object with "error_code".
bool IsPreVolcanoRtcResponse(const std::string& text);
bool IsPreVolcanoRtcResponseValue(const Json::Value& root);
// The text with the value of a top-level "token" member left out, for logging.
std::string RedactToken(const std::string& text);

}  // namespace talven
