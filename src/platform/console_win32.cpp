#include "platform/console.h"

#include <windows.h>

#include <string>

namespace talven::platform {

bool PrepareConsoleOutput() {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for pipes and files: only a real console counts.
    if (output == nullptr || output == INVALID_HANDLE_VALUE || !GetConsoleMode(output, &mode)) {
        return false;
    }
    SetConsoleMode(output, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    return true;
}

std::function<void(std::string_view line)> DebugOutputChannel() {
    return [](std::string_view line) { OutputDebugStringA(std::string(line).c_str()); };
}

}  // namespace talven::platform
