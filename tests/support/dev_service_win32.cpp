// The test peers for Windows test programs, which run under Wine on the Linux machine that hosts
// the peers: Wine starts a Linux program passed to CreateProcess, but gives no handle to wait on,
// no exit code and no stdout. So a Linux child reports back through the file system (its exit
// status) or a loopback connection (a devservice's lines).
#include "dev_service.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

namespace talven::testing {
namespace {

std::string Quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are escaped, as is the quote; elsewhere they are literal.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += ' ';
        line += Quoted(arg);
    }
    return line;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// This process's environment with `extra` ("NAME=value") added or replacing, as a block for
// CreateProcessA.
std::string EnvironmentBlockWith(const std::vector<std::string>& extra) {
    std::string block;
    char* strings = GetEnvironmentStringsA();
    for (const char* entry = strings; entry && *entry; entry += std::strlen(entry) + 1) {
        const std::string_view text(entry);
        // Entries such as "=C:=C:\dir" keep the '=' that starts them.
        const std::string_view name = text.substr(0, text.find('=', 1));
        bool overridden = false;
        for (const std::string& item : extra) {
            if (SameName(std::string_view(item).substr(0, item.find('=')), name)) overridden = true;
        }
        if (!overridden) block.append(text).push_back('\0');
    }
    if (strings) FreeEnvironmentStringsA(strings);
    for (const std::string& item : extra) block.append(item).push_back('\0');
    block.push_back('\0');
    return block;
}

bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::string command = CommandLine(argv);
    std::string environment = EnvironmentBlockWith(extra_env);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, environment.data(),
                        nullptr, &startup, &process)) {
        return false;
    }
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
    return true;
}

// Reads a file's first integer, once it is there.
std::optional<int> ReadStatus(const std::filesystem::path& file) {
    std::ifstream in(file);
    int status = 0;
    if (in >> status) return status;
    return std::nullopt;
}

}  // namespace

ScratchDir::ScratchDir(std::string_view prefix) {
    // TMPDIR first: the Linux peers share these folders and understand only its Linux paths.
    std::error_code error;
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path base =
        tmp && *tmp ? std::filesystem::path(tmp) : std::filesystem::temp_directory_path(error);
    if (error) return;
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = std::string(prefix) + "-" + std::to_string(random() % 1000000);
        const std::string candidate = base.generic_string() + "/" + name;
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
    }
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// argv is a Linux program: its exit status comes back through a file written by a shell wrapped
// around it.
int RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    ScratchDir status_dir("talven-run");
    if (status_dir.path().empty() || argv.empty()) return -1;
    const std::string status_file = status_dir.path() + "/status";
    std::vector<std::string> wrapped = {"/bin/sh", "-c",
                                        "\"$@\" </dev/null; echo $? > \"$0.tmp\" && "
                                        "mv \"$0.tmp\" \"$0\"",
                                        status_file};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    if (!Start(wrapped, extra_env)) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const std::optional<int> status = ReadStatus(status_file)) return *status;
        Sleep(20);
    }
    return -1;
}

DevService::DevService(const std::string& script, const std::vector<std::string>& args) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    winsock_started_ = true;
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closesocket(listener);
        return;
    }
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     SourceDir() + "/tools/devservices/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string report = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    if (Start(argv, {"HOME=" + home_.path(), "PYTHONDONTWRITEBYTECODE=1", "PYTHONUNBUFFERED=1",
                     "TALVEN_DEVSERVICE_REPORT=" + report})) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        timeval timeout{15, 0};
        if (select(0, &readable, nullptr, nullptr, &timeout) == 1) {
            report_socket_ = accept(listener, nullptr, nullptr);
        }
    }
    closesocket(listener);
    if (report_socket_ == INVALID_SOCKET) return;
    reader_ = std::thread([this] { ReadOutput(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(15), [&] { return port_known_ || ended_; });
}

DevService::~DevService() {
    if (report_socket_ != INVALID_SOCKET) {
        const SOCKET report = static_cast<SOCKET>(report_socket_);
        // Our end closing for writing tells the peer to exit; its end then closes as it does.
        shutdown(report, SD_SEND);
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, std::chrono::seconds(3), [&] { return ended_; })) {
                shutdown(report, SD_BOTH);
            }
        }
        if (reader_.joinable()) reader_.join();
        closesocket(report);
    }
    if (winsock_started_) WSACleanup();
}

void DevService::ReadOutput() {
    const SOCKET report = static_cast<SOCKET>(report_socket_);
    std::string pending;
    char buffer[4096];
    for (;;) {
        const int n = recv(report, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            AddLine(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    MarkEnded();
}

TestPki::TestPki() {
    ok_ = !dir_.path().empty() &&
          RunProcess(
              {"/bin/bash", SourceDir() + "/tools/devservices/make_test_ca.sh", dir_.path()}) == 0;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    // An empty value removes the variable.
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
}

ScopedEnv::~ScopedEnv() {
    _putenv_s(name_.c_str(), saved_ ? saved_->c_str() : "");
}

}  // namespace talven::testing
