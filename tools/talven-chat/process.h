// The few process-level services talven-chat needs that differ between systems.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace talven_chat {

// Runs args (args[0] looked up on the PATH) with its output discarded; true when it exits 0
// within the timeout, after which it is killed.
bool RunQuiet(const std::vector<std::string>& args, std::chrono::milliseconds timeout);
// Sets an environment variable of this process, for the library to read.
void SetEnv(const std::string& name, const std::string& value);
long ProcessId();
// The folder for scratch files when none is given.
std::string DefaultWorkDir();

}  // namespace talven_chat
