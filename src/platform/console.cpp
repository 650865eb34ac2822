/*
 * Answers both questions from the process's own state, isatty and one environment variable, read
 * anew at each call.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace talven::platform {

bool PrepareConsoleOutput() {
    return isatty(STDOUT_FILENO) == 1;
}

std::function<void(std::string_view line)> DebugOutputChannel() {
    const char* target = std::getenv("TALVEN_DEBUG_OUTPUT");
    // Callers must test the result, since calling an empty std::function throws.
    if (target == nullptr || *target == '\0') return {};
    return [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
}

}  // namespace talven::platform
