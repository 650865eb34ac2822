// Host code built by another compiler can throw exceptions that this library's own C++ cannot
// catch: on Windows a Microsoft C++ `throw` raises exception 0xE06D7363, which MinGW's
// catch (...) lets pass, so the process would end. Host callbacks are called through this guard,
// which stops such exceptions right above the host's frames (theirs are unwound by their own
// compiler's rules, ours not at all). Exceptions of the library's own C++ pass through to the
// caller's handlers. Elsewhere there is no such foreign exception and the call is direct.
#pragma once

#include <cstdint>
#include <string>

namespace talven::platform {

// Calls function(context). Returns 0 when it returned, otherwise the code of the foreign
// exception that ended it.
std::uint32_t CallStoppingForeignExceptions(void (*function)(void*), void* context);

template <typename Call>
std::uint32_t CallStoppingForeignExceptions(Call& call) {
    return CallStoppingForeignExceptions([](void* c) { (*static_cast<Call*>(c))(); }, &call);
}

// "Microsoft C++ exception (0xe06d7363)".
std::string DescribeForeignException(std::uint32_t code);

}  // namespace talven::platform
