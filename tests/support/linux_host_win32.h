// What a Windows test under Wine needs from the Linux machine hosting it: folders both sides can
// use, and Linux programs run to their end. Wine starts a Linux program passed to CreateProcess
// but gives no handle to wait on, no exit code and no stdout, so a shell around the program
// writes those to files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace talven::testing {

// A new folder under TMPDIR (a Linux path the peers can use too), else the Windows temporary
// folder; empty on failure.
std::string CreateScratchFolder(std::string_view prefix);

// Starts a program with this process's environment plus `extra_env` ("NAME=value").
bool StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env);

// Runs a Linux program to its end: its exit status, or -1 when it could not be started or did not
// end within `timeout`. Its stdout goes to *output when given, else with its stderr to the end of
// `log_file` (or nowhere).
int RunLinuxProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                    std::chrono::milliseconds timeout, const std::string& log_file = "",
                    std::string* output = nullptr);

}  // namespace talven::testing
