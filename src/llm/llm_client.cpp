// LLMClient: settings, outgoing messages and the sorting of incoming ones.
#include "llm/llm_client.h"

#include "net/handshake_headers.h"
#include "net/websocket_client_lws.h"
#include "util/json.h"
#include "util/logger.h"

#include <exception>

namespace talven {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

}  // namespace

std::string BuildQueryJson(const std::string& input) {
    Json::Value query;
    if (!input.empty() && !ParseJson(input, query)) {
        Log(LogLevel::ERROR, "[LLMClient] Failed to parse input JSON, input: ", input);
        query = Json::Value(Json::objectValue);
    }
    // Arrays and scalars have no keys to complete: start from an empty object.
    if (!query.isObject()) query = Json::Value(Json::objectValue);
    const Json::Value& type = static_cast<const Json::Value&>(query)["type"];
    if (!(type.isString() && type.asString() == "text")) {
        static const std::pair<const char*, const char*> kDefaults[] = {
            {"scene", "boss"},
            {"model", "active"},
            {"location", "forward"},
            {"type", "image"},
            {"filename", "voice_query.jpg"},
        };
        for (const auto& [key, value] : kDefaults) {
            if (!query.isMember(key)) query[key] = value;
        }
    }
    if (!query.isMember("done")) query["done"] = true;
    return WriteJson(query);
}

LLMClient::LLMClient(LLMClientTimings timings) : timings_(timings) {
    std::lock_guard lock(ws_mutex);
    ws = NewSocketLocked();
}

void LLMClient::Initialize(const std::string& new_host, int new_port, const std::string& new_path,
                           bool new_use_ssl) {
    {
        std::lock_guard lock(ws_mutex);
        host = new_host;
        port = new_port;
        path = new_path;
        use_ssl = new_use_ssl;
        ws = NewSocketLocked();
    }
    StartHeartbeat();
    StartReconnectThread();
}

void LLMClient::SetCookie(const std::string& new_cookie) {
    std::lock_guard lock(ws_mutex);
    cookie = new_cookie;
}

void LLMClient::SetResponseCallback(ResponseCallback callback) {
    std::lock_guard lock(callback_mutex);
    response_callback = std::move(callback);
}

void LLMClient::SetErrorCallback(LLMErrorCallback callback) {
    std::lock_guard lock(callback_mutex);
    error_callback = std::move(callback);
}

void LLMClient::SetConnectionRestoredCallback(std::function<void()> callback) {
    std::lock_guard lock(callback_mutex);
    connection_restored_callback = std::move(callback);
}

void LLMClient::SetPreVolcanoRtcCallback(PreVolcanoRtcCallback callback) {
    std::lock_guard lock(callback_mutex);
    pre_volcano_rtc_callback = std::move(callback);
}

bool LLMClient::Connect() {
    std::lock_guard lock(ws_mutex);
    if (ws->IsConnected()) return true;
    RegisterSocketHandlersLocked();
    return ws->Connect();
}

bool LLMClient::IsConnected() {
    std::lock_guard lock(ws_mutex);
    return ws && ws->IsConnected();
}

void LLMClient::RegisterSocketHandlersLocked() {
    ws->SetOnOpen([this] { OnSocketOpen(); });
    ws->SetOnClose([this](bool client_initiated, std::uint16_t code, const std::string& reason) {
        OnSocketClose(client_initiated, code, reason);
    });
    ws->SetOnMessage([this](const std::vector<std::uint8_t>& bytes) { OnSocketMessage(bytes); });
    ws->SetOnError([this](const std::string& code, const std::string& message) {
        OnSocketError(code, message);
    });
    // The cookie as it stands now; a later SetCookie applies from the next attempt.
    ws->SetOnAppendHeaders([value = cookie](lws* wsi, unsigned char** p, unsigned char* end) {
        if (value.empty()) return true;
        return net::AppendHandshakeHeader(wsi, p, end, "Cookie:", value);
    });
}

bool LLMClient::SendQuery(const std::string& input_json) {
    {
        std::unique_lock lock(ws_mutex);
        if (ws && ws->IsConnected()) {
            const std::string text = BuildQueryJson(input_json);
            Log(LogLevel::DEBUG, "[LLMClient] SendQuery: ", text);
            return ws->SendBinary(Bytes(text));
        }
    }
    Log(LogLevel::WARN,
        "[LLMClient] SendQuery dropped: not connected (auto-reconnect in progress)");
    ReportError("SEND_FAIL_NOT_CONNECTED", "LLM not connected, request dropped");
    return false;
}

bool LLMClient::SendPreVolcanoRtc(const std::string& request_json) {
    {
        std::unique_lock lock(ws_mutex);
        if (ws && ws->IsConnected()) {
            Log(LogLevel::INFO, "[LLMClient] SendPreVolcanoRtc: ", request_json);
            return ws->SendBinary(Bytes(request_json));
        }
    }
    Log(LogLevel::WARN,
        "[LLMClient] SendPreVolcanoRtc dropped: not connected (auto-reconnect in progress)");
    ReportError("SEND_FAIL_NOT_CONNECTED", "LLM not connected, pre_volcano_rtc request dropped");
    return false;
}

void LLMClient::ReportError(const std::string& code, const std::string& message) {
    LLMErrorCallback callback;
    {
        std::lock_guard lock(callback_mutex);
        callback = error_callback;
    }
    if (callback) callback(code, message);
}

void LLMClient::OnSocketError(const std::string& code, const std::string& message) {
    ReportError(code, message);
}

void LLMClient::OnSocketMessage(const std::vector<std::uint8_t>& bytes) {
    const std::string text(bytes.begin(), bytes.end());
    std::uint64_t timestamp = 0;
    if (IsAppPong(text, &timestamp)) {
        Log(LogLevel::INFO, "[LLMClient] handled app pong internally, timestamp=", timestamp);
        return;
    }
    if (IsPreVolcanoRtcResponse(text)) {
        // The answer carries the room join token, which never reaches the log.
        Log(LogLevel::INFO, "[LLMClient] pre_volcano_rtc response routed: ", RedactToken(text));
        PreVolcanoRtcCallback callback;
        {
            std::lock_guard lock(callback_mutex);
            callback = pre_volcano_rtc_callback;
        }
        if (callback) callback(text);
        return;
    }
    Log(LogLevel::INFO, "[LLMClient] Raw LLM Response: ", text);
    try {
        RouteModelResponse(text);
    } catch (const std::exception& e) {
        Log(LogLevel::ERROR, "[LLMClient] Parse error: ", e.what());
        ReportError("PARSE_ERROR", std::string("解析 LLM 响应失败: ") + e.what());
    }
}

void LLMClient::RouteModelResponse(const std::string& text) {
    const LLMResponse r = ParseResponse(text);
    Log(LogLevel::DEBUG, "[LLMClient] Parsed Response: ", "result.status=", r.status,
        ", result.message=", r.message, ", reasoning_content=", r.reasoning_content,
        ", content=", r.content, ", trace_id=", r.trace_id, ", session_id=", r.session_id,
        ", emotion=", r.emotion, ", send_client_action=", r.send_client_action,
        ", send_client_popup=", r.send_client_popup, ", type=", r.type, ", lane_type=", r.lane_type,
        ", plan_id=", r.plan_id, ", image_index=", r.image_index,
        ", conversation_id=", r.conversation_id, ", sensitive_info=", r.sensitive_info,
        ", is_done=", r.is_done ? 1 : 0);
    if (r.is_done) {
        Log(LogLevel::INFO, "[LLMClient] LLM完整响应: ", full_content);
        Log(LogLevel::INFO, "[LLMClient] trace_id=", full_trace_id,
            ", session_id=", full_session_id);
        if (!full_emotion.empty()) Log(LogLevel::INFO, "[LLMClient] LLM参数: 情感=", full_emotion);
        full_content.clear();
        full_trace_id.clear();
        full_session_id.clear();
        full_emotion.clear();
    } else {
        full_content += r.content;
        if (full_trace_id.empty()) full_trace_id = r.trace_id;
        if (full_session_id.empty()) full_session_id = r.session_id;
        if (full_emotion.empty()) full_emotion = r.emotion;
    }
    ResponseCallback callback;
    {
        std::lock_guard lock(callback_mutex);
        callback = response_callback;
    }
    if (callback) callback(r);
}

}  // namespace talven
