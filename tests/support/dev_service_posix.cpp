/*
 * Runs child processes through posix_spawn, either waiting for their exit status or keeping a
 * devservice alive with two pipes. One pipe carries the service's stdout to a reader thread, which
 * cuts it into lines for AddLine; the other is its stdin, held open from this side. The destructor
 * stops the child first, then joins the reader, then closes the descriptors.
 */
#include "dev_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace talven::testing {
namespace {

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    // Drops inherited entries that `extra` replaces, so the child sees each such name once: with
    // "HOME=/tmp/x" in `extra`, an inherited "HOME=/root" is left out.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool overridden = false;
        for (const std::string& item : extra) {
            if (std::string_view(item).substr(0, item.find('=')) == name) overridden = true;
        }
        if (!overridden) env.emplace_back(text);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive them unchanged. The
// closing null ends the array for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Spawns argv with stdin from `stdin_fd` and stdout going to `stdout_fd` (each inherited when -1).
pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env, int stdout_fd,
            int stdin_fd = -1) {
    std::vector<std::string> env = EnvironmentWith(extra_env);
    std::vector<char*> argv_ptrs = Pointers(argv);
    std::vector<char*> env_ptrs = Pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 loses close-on-exec, so the child keeps its stdin and stdout while the
    // original O_CLOEXEC pipe ends close at exec.
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    pid_t pid = -1;
    const int rc =
        posix_spawn(&pid, argv_ptrs[0], &actions, nullptr, argv_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int WaitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child killed by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ScratchDir::ScratchDir(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp fills in the X's in place, so `pattern` then holds the real path. On failure path_
    // stays empty, which the destructor and TestPki check.
    if (mkdtemp(pattern.data())) path_ = pattern;
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

int RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    const pid_t pid = Spawn(argv, extra_env, -1);
    return pid < 0 ? -1 : WaitExit(pid);
}

DevService::DevService(const std::string& script, const std::vector<std::string>& args) {
    int fds[2];
    int watch[2];  // our end stays open while we live: a peer that watches it outlives no test
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (pipe2(watch, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     SourceDir() + "/tools/devservices/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = Spawn(argv,
                 {"HOME=" + home_.path(), "PYTHONDONTWRITEBYTECODE=1", "PYTHONUNBUFFERED=1",
                  "TALVEN_DEVSERVICE_WATCH_STDIN=1"},
                 fds[1], watch[0]);
    // The child has its own copy. If this write end stayed open, ReadOutput would never see end of
    // file.
    close(fds[1]);
    close(watch[0]);
    watch_fd_ = watch[1];
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    // Set before the thread starts, because ReadOutput reads from it.
    out_fd_ = fds[0];
    reader_ = std::thread([this] { ReadOutput(); });
    std::unique_lock lock(mutex_);
    // ended_ cuts the wait short when the peer quits before naming a port; port_ then stays 0.
    changed_.wait_for(lock, std::chrono::seconds(15), [&] { return port_known_ || ended_; });
}

DevService::~DevService() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        bool reaped = false;
        // 300 polls 10 ms apart give the peer about 3 s to exit after SIGTERM.
        for (int i = 0; i < 300 && !reaped; ++i) {
            int status = 0;
            reaped = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!reaped) usleep(10000);
        }
        if (!reaped) {
            kill(pid_, SIGKILL);
            WaitExit(pid_);
        }
    }
    // Joined before out_fd_ is closed, since the reader may still be using it.
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) close(out_fd_);
    if (watch_fd_ >= 0) close(watch_fd_);
}

void DevService::ReadOutput() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // One read can hold several lines or part of one: "ab\ncd" delivers "ab" and keeps "cd"
        // until its newline arrives.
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
    // Copied before the change, as setenv may invalidate the pointer from getenv. An empty saved_
    // means the variable was unset, so the destructor unsets it again.
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (saved_) {
        setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

}  // namespace talven::testing
