#include "util/logger.h"

#include "platform/console.h"
#include "platform/foreign_exceptions.h"
#include "util/clock.h"
#include "util/text.h"

#include <cstdio>
#include <ctime>

namespace talven {
namespace {

// Each label starts by closing the bracket that FormatConsoleLine opens before the time stamp.
// Levels outside 0 to 2 count as errors.
const char* LevelLabel(int level) {
    switch (level) {
        case LogLevel::DEBUG:
            return "][DEBUG] ";
        case LogLevel::INFO:
            return "][INFO] ";
        case LogLevel::WARN:
            return "][WARN] ";
        default:
            return "][ERROR] ";
    }
}

// Grey, bright green, yellow, bright red; the reset returns to the terminal's normal text.
const char* LevelColour(int level) {
    switch (level) {
        case LogLevel::DEBUG:
            return "\033[90m";
        case LogLevel::INFO:
            return "\033[92m";
        case LogLevel::WARN:
            return "\033[93m";
        default:
            return "\033[91m";
    }
}

constexpr const char* kColourReset = "\033[0m";

}  // namespace

Logger& Logger::Instance() {
    // Never destroyed: threads of a host may still log while static destructors run at exit.
    static Logger* instance = new Logger();
    return *instance;
}

Logger::Logger() {
    console_.store(platform::PrepareConsoleOutput());
    debug_sink_ = platform::DebugOutputChannel();
}

void Logger::SetCallback(LogCallback callback, void* user_data) {
    // Log holds this mutex during the call, so once this returns the old callback has ended and
    // its user data is no longer used. The mutex is not recursive: a callback must neither log nor
    // call this.
    std::lock_guard lock(callback_mutex_);
    callback_ = callback;
    callback_user_data_ = user_data;
}

void Logger::SetDebugOutputSink(LineSink sink) {
    std::lock_guard lock(sink_mutex_);
    debug_sink_ = std::move(sink);
}

void Logger::Log(int level, const std::string& message) {
    if (!Enabled(level)) return;
    {
        std::lock_guard lock(callback_mutex_);
        // A C++ host's log callback may throw; no log line may unwind the library's threads.
        // A foreign exception (a Microsoft-compiled host's) is stopped the same way, silently:
        // this is the log itself.
        if (callback_) {
            try {
                auto call = [&] { callback_(level, message.c_str(), callback_user_data_); };
                platform::CallStoppingForeignExceptions(call);
            } catch (...) {
            }
        }
    }
    if (console_.load()) {
        const std::string line = FormatConsoleLine(level, Utf8ToAnsi(message), UnixTimeMs());
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return;
    }
    LineSink sink;
    {
        std::lock_guard lock(sink_mutex_);
        sink = debug_sink_;
    }
    if (sink) sink(FormatDebugLine(message));
}

std::string Logger::FormatConsoleLine(int level, std::string_view message,
                                      std::int64_t unix_time_ms) {
    // In UTC, 61005 ms gives 61 s and remainder 5: "00:01:01.005".
    const std::time_t seconds = static_cast<std::time_t>(unix_time_ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(unix_time_ms % 1000));
    std::string line;
    // The additions take at most 32 bytes (5 + 1 + 12 + 9 + 4 + 1), so 40 avoids regrowth.
    line.reserve(message.size() + 40);
    line.append(LevelColour(level)).append("[").append(stamp).append(LevelLabel(level));
    line.append(message).append(kColourReset).append("\n");
    return line;
}

std::string Logger::FormatDebugLine(std::string_view message) {
    std::string line = "[TALVEN] ";
    line.append(message).append("\n");
    return line;
}

}  // namespace talven
