// The test peers for Windows test programs, which run under Wine on the Linux machine that hosts
// the peers: a devservice reports its lines over a loopback connection to us.
#include "dev_service.h"

#include "linux_host_win32.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <filesystem>

namespace talven::testing {

ScratchDir::ScratchDir(std::string_view prefix) : path_(CreateScratchFolder(prefix)) {}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

int RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    return RunLinuxProgram(argv, extra_env, std::chrono::seconds(120));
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
    if (StartProgram(argv, {"HOME=" + home_.path(), "PYTHONDONTWRITEBYTECODE=1",
                            "PYTHONUNBUFFERED=1", "TALVEN_DEVSERVICE_REPORT=" + report})) {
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
