// Where log lines go besides the host's callback: the process's console, or else the debugger
// output channel.
#pragma once

#include <functional>
#include <string_view>

namespace talven::platform {

// True when standard output is an interactive console; colour escape sequences are then made to
// work there too (Windows consoles need virtual-terminal processing switched on for them).
bool PrepareConsoleOutput();

// Writes one whole line to the debugger output channel; empty when there is none.
// Windows: OutputDebugStringA, always (quiet unless a debugger listens). Linux: standard error,
// only when TALVEN_DEBUG_OUTPUT is set and not empty.
std::function<void(std::string_view line)> DebugOutputChannel();

}  // namespace talven::platform
