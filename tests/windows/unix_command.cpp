/*
 * Starts shell commands on the Unix side from a Windows process and passes results back through
 * files. A SharedScratch supplies the directory both sides can reach; RunUnixCommand has the shell
 * write output and status there, then polls by the Windows path. StartUnixCommand alone reports
 * just whether the process was created.
 */
#include "unix_command.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace talven::testing {
namespace {

// Numbers the result files, so commands of one process do not read each other's status.
std::atomic<int> g_sequence{0};

}  // namespace

SharedScratch::SharedScratch() {
    // scripts/test-windows.sh runs every test inside a scratch folder of its own; its PulseAudio
    // runtime directory lies there and is writable from both sides.
    const char* base = std::getenv("PULSE_RUNTIME_PATH");
    // The path is later put behind "Z:", so it must be absolute. Otherwise unix_path_ stays empty
    // and Ok() is false.
    if (base == nullptr || base[0] != '/') return;
    const std::string path = std::string(base) + "/test-" + std::to_string(GetCurrentProcessId());
    unix_path_ = path;
    // An existing directory counts as failure too. Clearing the path also keeps the destructor
    // from deleting a directory this object did not create.
    if (!CreateDirectoryA(WindowsPath("").c_str(), nullptr)) unix_path_.clear();
}

SharedScratch::~SharedScratch() {
    // Nothing waits for the removal, so the directory may outlive the object for a moment.
    if (Ok()) StartUnixCommand("rm -rf '" + unix_path_ + "'");
}

std::string SharedScratch::WindowsPath(const std::string& name) const {
    std::string path = "Z:" + unix_path_ + "/" + name;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

bool StartUnixCommand(const std::string& command) {
    std::string line = "/bin/sh -c \"" + command + "\"";
    // CreateProcessA takes the command line as a non-const pointer, hence the writable, terminated
    // copy.
    std::vector<char> mutable_line(line.begin(), line.end());
    mutable_line.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, mutable_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return false;
    }
    // Wine's handles of a Unix child tell nothing; they are closed at once.
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    return true;
}

std::optional<std::string> RunUnixCommand(const SharedScratch& scratch, const std::string& command,
                                          std::chrono::milliseconds timeout) {
    if (!scratch.Ok()) return std::nullopt;
    const std::string name = "command-" + std::to_string(g_sequence.fetch_add(1));
    const std::string output = scratch.UnixPath(name + ".out");
    const std::string status = scratch.UnixPath(name + ".status");
    // The status file appears whole (written aside, then renamed), after the output is complete.
    if (!StartUnixCommand("(" + command + ") >'" + output + "' 2>&1; echo $? >'" + status +
                          ".tmp'; mv '" + status + ".tmp' '" + status + "'")) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto code = ReadWholeFile(scratch.WindowsPath(name + ".status"))) {
            // atoi stops at the newline that echo adds, so "0\n" reads as 0.
            if (std::atoi(code->c_str()) != 0) return std::nullopt;
            return ReadWholeFile(scratch.WindowsPath(name + ".out")).value_or("");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

std::optional<std::string> ReadWholeFile(const std::string& windows_path) {
    std::ifstream in(windows_path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    // An empty file gives an empty string here, which callers can tell from nullopt for one that
    // could not be opened.
    content << in.rdbuf();
    return content.str();
}

}  // namespace talven::testing
