// Test peers: a Python devservice (tools/devservices) run as a subprocess on a loopback port it
// picks itself, and a throwaway PKI made with openssl for TLS peers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace talven::testing {

// The source tree: TALVEN_SOURCE_DIR when set, else the tree this was built from.
std::string SourceDir();

// A fresh directory under TMPDIR (or /tmp), removed with everything in it on destruction.
class ScratchDir {
  public:
    explicit ScratchDir(std::string_view prefix = "talven-test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Runs argv with the given extra environment and waits for it; returns its exit status, or -1
// when it could not be started or did not end normally.
int RunProcess(const std::vector<std::string>& argv,
               const std::vector<std::string>& extra_env = {});

// Starts /usr/bin/python3 tools/devservices/<script> <args...> with a scratch HOME and reads its
// lines: the first line "PORT <n>" gives the port, every later line is kept for the test.
// POSIX: the lines come on its stdout; it is stopped (SIGTERM, then SIGKILL after 3 s) on
// destruction. Its stdin is a pipe that closes when this process ends, and
// TALVEN_DEVSERVICE_WATCH_STDIN=1 tells it so: a peer that watches stdin then exits even when a
// crashed test could not stop it.
// Windows: the Linux interpreter runs under Wine without a usable process handle or stdout, so it
// reports over a loopback TCP connection to us (TALVEN_DEVSERVICE_REPORT) and exits when that
// connection closes, on destruction or when this process ends.
class DevService {
  public:
    DevService(const std::string& script, const std::vector<std::string>& args = {});
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Port 0 when the service did not come up within 15 s.
    int port() const { return port_; }
    std::vector<std::string> Lines() const;
    std::size_t LineCount() const;
    // Forgets the lines read so far, so a long-running peer's log does not grow without end;
    // line indices count from here on.
    void DiscardLines();
    // Waits for a line that satisfies `match`, looking only at lines from index `from` on (the
    // PORT line not counted); the first such line.
    std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout,
                                           std::size_t from = 0) const;
    std::optional<std::string> WaitForLineContaining(std::string_view needle,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t from = 0) const;

  private:
    void ReadOutput();
    void AddLine(std::string line);
    void MarkEnded();

    ScratchDir home_{"talven-devservice-home"};
#ifdef _WIN32
    std::uintptr_t report_socket_ = ~std::uintptr_t{0};  // a SOCKET; INVALID_SOCKET when none
    bool winsock_started_ = false;
#else
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int watch_fd_ = -1;
#endif
    int port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool port_known_ = false;
    bool ended_ = false;
};

// A test CA and server certificates made by tools/devservices/make_test_ca.sh in a scratch
// directory: ca.pem, server.pem/.key (localhost, 127.0.0.1), wrong_host.pem/.key,
// other_ca.pem, untrusted.pem/.key (signed by other_ca).
class TestPki {
  public:
    TestPki();
    bool ok() const { return ok_; }
    std::string File(std::string_view name) const { return dir_.path() + "/" + std::string(name); }

  private:
    ScratchDir dir_{"talven-pki"};
    bool ok_ = false;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace talven::testing
