// The process-wide log: every line goes to the host's log callback, then to the terminal (time
// stamp, level label, colour) when stdout is one, else to the debugger-output stand-in, which is
// quiet unless TALVEN_DEBUG_OUTPUT is set.
#pragma once

#include <talven/voice_helper.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace talven {

struct LogLevel {
    static constexpr int DEBUG = 0;
    static constexpr int INFO = 1;
    static constexpr int WARN = 2;
    static constexpr int ERROR = 3;
};
// The levels a host's LogCallback receives, by their public names.
static_assert(LogLevel::DEBUG == TALVEN_LOG_DEBUG && LogLevel::INFO == TALVEN_LOG_INFO &&
              LogLevel::WARN == TALVEN_LOG_WARN && LogLevel::ERROR == TALVEN_LOG_ERROR);

class Logger {
  public:
    using LineSink = std::function<void(std::string_view line)>;

    static Logger& Instance();

    // Emits one line; callable from any thread. The host callback runs with the log lock held.
    void Log(int level, const std::string& message);
    bool Enabled(int level) const { return level >= min_level_.load(std::memory_order_relaxed); }
    void SetMinLevel(int level) { min_level_.store(level, std::memory_order_relaxed); }

    // A null callback clears the channel.
    void SetCallback(LogCallback callback, void* user_data);

    // Debugger-output channel, used when stdout is not a terminal; null keeps it quiet.
    void SetDebugOutputSink(LineSink sink);
    // Forces the terminal channel on or off regardless of what stdout is.
    void SetConsoleOutput(bool enabled) { console_.store(enabled); }

    // "[HH:MM:SS.mmm][LEVEL] message" wrapped in the level's colour, with a trailing newline.
    static std::string FormatConsoleLine(int level, std::string_view message,
                                         std::int64_t unix_time_ms);
    // "[TALVEN] message\n".
    static std::string FormatDebugLine(std::string_view message);

  private:
    Logger();

    std::atomic<int> min_level_{LogLevel::INFO};
    std::atomic<bool> console_{false};
    std::mutex callback_mutex_;  // guards callback_, callback_user_data_ and every call of it
    LogCallback callback_ = nullptr;
    void* callback_user_data_ = nullptr;
    std::mutex sink_mutex_;
    LineSink debug_sink_;
};

// Composes a line from its parts and logs it; nothing is composed below the threshold.
template <typename... Parts>
void Log(int level, const Parts&... parts) {
    Logger& logger = Logger::Instance();
    if (!logger.Enabled(level)) return;
    std::ostringstream line;
    (line << ... << parts);
    logger.Log(level, line.str());
}

}  // namespace talven
