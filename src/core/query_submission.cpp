// Model initialisation and query submission: a query opens a round, carries the RTC session's
// identity and registers the round's trace id; a fixed set of queries passes through instead.
#include "core/ai_voice_helper.h"

#include "core/passthrough_rules.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/logger.h"

#include <cstring>

namespace talven {

bool ai_voice_helper::InitializeLLM(const char* host, int port, const char* path,
                                    const char* new_auth_token, bool use_ssl) {
    if (!host || !path) {
        Log(LogLevel::ERROR, "[ai_voice_helper] InitializeLLM: invalid params");
        return false;
    }
    // Replacing the client destroys, and so disconnects, the earlier one first.
    llm_client.reset();
    llm_client = std::make_unique<LLMClient>(timings_.llm_client);
    llm_client->Initialize(host, port, path, use_ssl);
    if (new_auth_token && *new_auth_token) {
        llm_client->SetCookie(new_auth_token);
        std::lock_guard lock(rtc_texts_mutex);
        auth_token = new_auth_token;
    }
    llm_client->SetResponseCallback([this](const LLMResponse& r) { onLLMResponse(r); });
    llm_client->SetErrorCallback([this](const std::string& code, const std::string& message) {
        PostSubsystemError("llm", code.c_str(), message);
    });
    llm_client->SetPreVolcanoRtcCallback(
        [this](const std::string& text) { OnPreVolcanoRtcResponse(text); });
    if (llm_client->Connect()) {
        llm_initialized.store(true);
        Log(LogLevel::INFO, "[ai_voice_helper] Independent LLM initialized: ", host, ":", port,
            path);
        return true;
    }
    Log(LogLevel::ERROR, "[ai_voice_helper] LLM connection failed");
    llm_client.reset();
    return false;
}

void ai_voice_helper::UpdateAuthToken(const char* new_token) {
    if (!new_token || !*new_token) return;
    {
        std::lock_guard lock(rtc_texts_mutex);
        auth_token = new_token;
    }
    if (llm_client) llm_client->SetCookie(new_token);
    Log(LogLevel::INFO,
        "[ai_voice_helper] UpdateAuthToken: token updated, length=", std::strlen(new_token));
}

std::string ai_voice_helper::AddRtcInfo(const std::string& text) {
    Json::Value query;
    // Text that is not a JSON object keeps nothing but the session's identity.
    if (text.empty() || !ParseJson(text, query) || !query.isObject()) {
        query = Json::Value(Json::objectValue);
    }
    Json::Value rtc_info(Json::objectValue);
    {
        std::lock_guard lock(rtc_texts_mutex);
        rtc_info["user_id"] = uid;
        rtc_info["game_id"] = game_id;
        rtc_info["room_id"] = room_id;
    }
    rtc_info["round_id"] = static_cast<Json::Int64>(round_id.load());
    query["rtc_info"] = std::move(rtc_info);
    return WriteJson(query);
}

bool ai_voice_helper::SendQueryToLLM(const char* json) {
    if (!llm_client || !llm_initialized.load()) {
        Log(LogLevel::WARN, "[ai_voice_helper] SendQueryToLLM: LLM not initialized");
        return false;
    }
    if (json) {
        Json::Value parsed;
        std::string label;
        if (ParseJson(json, parsed) && MatchPassthroughRule(parsed, label) >= 0) {
            const std::string request = AddRtcInfo(json);
            Log(LogLevel::INFO, "[ai_voice_helper] SendQueryToLLM passthrough [", label,
                "], state=", StateName(state.load()),
                " (bypass Closed, no state change, no trace): ", request);
            return llm_client->SendQuery(request);
        }
    }
    if (state.load() == kClosed) {
        Log(LogLevel::WARN, "[ai_voice_helper] SendQueryToLLM: ignored in Closed state");
        return false;
    }
    ResetRoundGuards();
    ChangeState(kModelResponse, kNormal);
    const std::string request = AddRtcInfo(json ? json : "");
    Log(LogLevel::INFO, "[ai_voice_helper] SendQueryToLLM request: ", request);
    const std::int64_t sent_ns = SteadyNowNs();
    round_latency.StartRound(sent_ns);

    Json::Value parsed;
    if (ParseJson(request, parsed) && parsed.isObject() && parsed.isMember("trace_id")) {
        const std::string trace_id = JsonText(parsed["trace_id"]);
        const Json::Value& image = parsed["image"];
        const bool side_query = image.isString() && !image.asString().empty();
        if (!trace_id.empty()) {
            {
                std::lock_guard lock(trace_send_times_mutex);
                trace_send_times[trace_id] = sent_ns;
            }
            Log(LogLevel::INFO, "[ai_voice_helper] LLM request traced, trace_id=", trace_id,
                ", side_query=", side_query ? 1 : 0);
            if (!side_query) {
                std::lock_guard lock(trace_mutex);
                if (!active_trace_id.empty() && active_trace_id != trace_id) {
                    Log(LogLevel::INFO, "[ai_voice_helper] round superseded: ", active_trace_id,
                        " -> ", trace_id);
                }
                active_trace_id = trace_id;
            }
        }
    }
    return llm_client->SendQuery(request);
}

bool ai_voice_helper::SendQueryWithImageToLLM(const char* query, const char* image_base64,
                                              const char* filename, const char* session_id) {
    if (!llm_client || !llm_initialized.load()) {
        Log(LogLevel::WARN, "[ai_voice_helper] SendQueryWithImageToLLM: LLM not initialized");
        return false;
    }
    if (query) {
        Json::Value parsed;
        std::string label;
        if (ParseJson(query, parsed) && MatchPassthroughRule(parsed, label) >= 0) {
            const std::string request = AddRtcInfo(query);
            Log(LogLevel::INFO, "[ai_voice_helper] SendQueryWithImageToLLM passthrough [", label,
                "], state=", StateName(state.load()),
                " (bypass Closed, no state change): ", request);
            return llm_client->SendQuery(request);
        }
    }
    if (state.load() == kClosed) {
        Log(LogLevel::WARN, "[ai_voice_helper] SendQueryWithImageToLLM: ignored in Closed state");
        return false;
    }
    ResetRoundGuards();
    ChangeState(kModelResponse, kNormal);
    Json::Value request(Json::objectValue);
    request["query"] = query ? query : "";
    if (image_base64 && *image_base64) request["image_base64"] = image_base64;
    request["filename"] = filename && *filename ? filename : "voice_query.png";
    if (session_id && *session_id) request["session_id"] = session_id;
    const std::string text = AddRtcInfo(WriteJson(request));
    round_latency.StartRound(SteadyNowNs());
    return llm_client->SendQuery(text);
}

}  // namespace talven
