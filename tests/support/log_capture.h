// Captures every line that reaches the host log callback, for asserting exact texts and levels.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace talven::testing {

struct LogLine {
    int level;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* os) {
    *os << "{" << line.level << ", \"" << line.message << "\"}";
}

class LogCapture {
  public:
    LogCapture();   // registers itself as the log callback
    ~LogCapture();  // clears it

    std::vector<LogLine> Lines() const;
    // Lines whose message starts with `prefix`.
    std::vector<LogLine> LinesStartingWith(std::string_view prefix) const;
    bool Contains(int level, std::string_view message) const;
    std::size_t Count(std::string_view message) const;
    // Waits until a line with exactly this message arrives; false on timeout.
    bool WaitFor(std::string_view message, std::chrono::milliseconds timeout) const;
    void Clear();

  private:
    static void OnLog(int level, const char* message, void* user_data);

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<LogLine> lines_;
};

}  // namespace talven::testing
