#include "audio_support.h"
#include "linux_host_win32.h"

#include <filesystem>

namespace talven::testing {

AudioTempDir::AudioTempDir() : path_(CreateScratchFolder("talven-audio")) {}

AudioTempDir::~AudioTempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// The commands the tests run (sox, lame, sh) are the Linux machine's.
int RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::chrono::milliseconds timeout, const std::string& log_file,
               std::string* output) {
    return RunLinuxProgram(argv, env, timeout, log_file, output);
}

}  // namespace talven::testing
