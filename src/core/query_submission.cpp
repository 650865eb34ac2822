// Model initialisation and query submission. The model client arrives with the model
// conversation work; until then initialisation fails and queries are refused.
#include "core/ai_voice_helper.h"

#include "util/logger.h"

#include <cstring>

namespace talven {

bool ai_voice_helper::InitializeLLM(const char* host, int /*port*/, const char* path,
                                    const char* /*auth_token*/, bool /*use_ssl*/) {
    if (!host || !path) {
        Log(LogLevel::ERROR, "[ai_voice_helper] InitializeLLM: invalid params");
        return false;
    }
    Log(LogLevel::ERROR, "[ai_voice_helper] LLM connection failed");
    return false;
}

void ai_voice_helper::UpdateAuthToken(const char* new_token) {
    if (!new_token || !*new_token) return;
    auth_token = new_token;
    Log(LogLevel::INFO,
        "[ai_voice_helper] UpdateAuthToken: token updated, length=", std::strlen(new_token));
}

bool ai_voice_helper::SendQueryToLLM(const char* /*json*/) {
    Log(LogLevel::WARN, "[ai_voice_helper] SendQueryToLLM: LLM not initialized");
    return false;
}

bool ai_voice_helper::SendQueryWithImageToLLM(const char* /*query*/, const char* /*image_base64*/,
                                              const char* /*filename*/,
                                              const char* /*session_id*/) {
    Log(LogLevel::WARN, "[ai_voice_helper] SendQueryWithImageToLLM: LLM not initialized");
    return false;
}

}  // namespace talven
