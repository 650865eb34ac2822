// Calls into the host's code. A C++ host may throw from a callback; what it throws stays here,
// logged, instead of unwinding through the library's threads and the SDK's.
#pragma once

#include "util/logger.h"

#include <exception>
#include <utility>

namespace talven {

template <typename Call>
void CallHost(const char* callback_name, Call&& call) noexcept {
    try {
        std::forward<Call>(call)();
    } catch (const std::exception& e) {
        try {
            Log(LogLevel::ERROR, "[ai_voice_helper] ", callback_name, " threw: ", e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            Log(LogLevel::ERROR, "[ai_voice_helper] ", callback_name, " threw: unknown exception");
        } catch (...) {
        }
    }
}

}  // namespace talven
