/*
 * Collects the lines the logger passes to its callback in a list guarded by a mutex. Most queries
 * search a copy taken by Lines(), so logging threads are not held up while texts are compared.
 * WaitFor instead searches the list under the lock and sleeps on the condition variable that OnLog
 * notifies.
 */
#include "log_capture.h"

#include "util/logger.h"

#include <algorithm>

namespace talven::testing {

LogCapture::LogCapture() {
    // The logger is given the raw `this`, so the capture must stay at one address until its
    // destructor runs.
    Logger::Instance().SetCallback(&LogCapture::OnLog, this);
}

LogCapture::~LogCapture() {
    Logger::Instance().SetCallback(nullptr, nullptr);
}

void LogCapture::OnLog(int level, const char* message, void* user_data) {
    auto* self = static_cast<LogCapture*>(user_data);
    {
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({level, message});
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    self->arrived_.notify_all();
}

std::vector<LogLine> LogCapture::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<LogLine> LogCapture::LinesStartingWith(std::string_view prefix) const {
    std::vector<LogLine> out;
    for (const LogLine& line : Lines()) {
        if (std::string_view(line.message).starts_with(prefix)) out.push_back(line);
    }
    return out;
}

bool LogCapture::Contains(int level, std::string_view message) const {
    const std::vector<LogLine> lines = Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const LogLine& line) {
        return line.level == level && line.message == message;
    });
}

std::size_t LogCapture::Count(std::string_view message) const {
    const std::vector<LogLine> lines = Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const LogLine& line) { return line.message == message; });
}

bool LogCapture::WaitFor(std::string_view message, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a line that arrived earlier counts; call Clear
    // first to wait for a new one.
    return arrived_.wait_for(lock, timeout, [&] {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const LogLine& line) { return line.message == message; });
    });
}

void LogCapture::Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace talven::testing
