// Utf8ToAnsi on Windows: the process's ANSI code page, with the system's default character for
// what it cannot represent.
#include "util/text.h"

#include <windows.h>

namespace talven {

std::string Utf8ToAnsi(const std::string& text) {
    if (text.empty() || GetACP() == CP_UTF8) return text;
    const int length = static_cast<int>(text.size());
    const int wide_size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (wide_size <= 0) return text;
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), wide_size);
    const int ansi_size =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    if (ansi_size <= 0) return text;
    std::string out(static_cast<std::size_t>(ansi_size), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), wide_size, out.data(), ansi_size, nullptr, nullptr);
    return out;
}

}  // namespace talven
