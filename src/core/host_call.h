// Calls into the host's code. A C++ host may throw from a callback; what it throws stays here,
// logged, instead of unwinding through the library's threads and the SDK's. While the host's code
// runs, the thread is marked: an operation it calls must not join another thread there, since
// that thread may be inside a host callback joining this one.
#pragma once

#include "core/callback_scope.h"
#include "platform/foreign_exceptions.h"
#include "util/logger.h"

#include <exception>
#include <utility>

namespace talven {

inline const char kHostCallbackTag = 0;

inline const char kLibraryThreadTag = 0;

// Marks the body of a thread the assistant owns, for the whole of its run.
class LibraryThreadScope {
  public:
    LibraryThreadScope() : scope_(&kLibraryThreadTag) {}

  private:
    const CallbackScope scope_;
};

// True on a thread that must not destroy the assistant: inside any callback (the host's own or
// one of the assistant's clients'), or on a thread the assistant owns.
inline bool DestroyingHereIsUnsafe() {
    return CallbackScope::AnyActive();
}

// True while this thread runs a host callback, at any depth.
inline bool InsideHostCallback() {
    return CallbackScope::Inside(&kHostCallbackTag);
}

template <typename Call>
void CallHost(const char* callback_name, Call&& call) noexcept {
    const CallbackScope scope(&kHostCallbackTag);
    try {
        // A Microsoft-compiled host's exceptions pass the catch clauses below untouched.
        if (const std::uint32_t code = platform::CallStoppingForeignExceptions(call)) {
            Log(LogLevel::ERROR, "[ai_voice_helper] ", callback_name,
                " threw: ", platform::DescribeForeignException(code));
        }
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
