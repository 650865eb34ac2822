/*
 * Provides the process services through Win32 calls. RunQuiet has to pack its arguments into one
 * command line, so Quote escapes them in such a way that the child's parser recovers the same
 * list. The child runs without a console window, with its three standard streams on the null
 * device.
 */
#include "process.h"

#include <windows.h>

#include <cstdlib>

namespace talven_chat {

namespace {

// One argument quoted for CommandLineToArgvW's rules.
std::string Quote(const std::string& arg) {
    // An empty argument must still be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote. One backslash followed by a quote becomes
        // three and the quote, while a backslash before a letter stays single.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes are doubled so that the closing quote is not taken as escaped.
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

}  // namespace

bool RunQuiet(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    std::string command;
    for (const std::string& arg : args) command += (command.empty() ? "" : " ") + Quote(arg);
    // The handle must be inheritable, or the child could not use it as its standard streams.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE null_device =
        CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) return false;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = null_device;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    CloseHandle(null_device);
    if (!started) return false;
    CloseHandle(process.hThread);
    // Stays 1 when the wait times out, so a killed child reports failure.
    DWORD code = 1;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout.count())) ==
        WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &code);
    } else {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
    }
    CloseHandle(process.hProcess);
    return code == 0;
}

void SetEnv(const std::string& name, const std::string& value) {
    _putenv_s(name.c_str(), value.c_str());
}

long ProcessId() {
    return static_cast<long>(GetCurrentProcessId());
}

std::string DefaultWorkDir() {
    char path[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof path, path);
    // A result above MAX_PATH is the size needed, not a length written, so the buffer holds no
    // path.
    if (length == 0 || length > MAX_PATH) return ".";
    std::string dir(path, length);
    while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
}

}  // namespace talven_chat
