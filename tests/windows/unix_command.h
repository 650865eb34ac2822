// Runs Unix shell commands from a test under Wine. Wine starts a Unix program passed to
// CreateProcess but gives no handle to wait on and no pipe, so the command writes its output and
// exit status into files of a scratch directory that the test polls.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace talven::testing {

// A scratch directory shared by both sides: its Unix path for the commands, its Windows path
// (through the Z: drive) for the test. Removed on destruction.
class SharedScratch {
  public:
    SharedScratch();
    ~SharedScratch();
    SharedScratch(const SharedScratch&) = delete;
    SharedScratch& operator=(const SharedScratch&) = delete;

    bool Ok() const { return !unix_path_.empty(); }
    std::string UnixPath(const std::string& name) const { return unix_path_ + "/" + name; }
    std::string WindowsPath(const std::string& name) const;

  private:
    std::string unix_path_;
};

// Starts `command` under /bin/sh without waiting; the command must not contain double quotes.
bool StartUnixCommand(const std::string& command);

// Runs `command` under /bin/sh and waits for it; its stdout and stderr when it exited with 0
// within the timeout, else nullopt.
std::optional<std::string> RunUnixCommand(
    const SharedScratch& scratch, const std::string& command,
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Reads a whole file through its Windows path; nullopt when it does not exist.
std::optional<std::string> ReadWholeFile(const std::string& windows_path);

}  // namespace talven::testing
