/*
 * Keeps the line log that a peer's reader thread fills and test threads search. AddLine and
 * MarkEnded change the shared state under mutex_ and wake waiters on changed_, which then check
 * that state again.
 */
#include "dev_service.h"

#include <cstdlib>

namespace talven::testing {

std::string SourceDir() {
    if (const char* dir = std::getenv("TALVEN_SOURCE_DIR"); dir && *dir) return dir;
    return TALVEN_SOURCE_DIR_DEFAULT;
}

void DevService::AddLine(std::string line) {
    std::lock_guard lock(mutex_);
    // The first "PORT " line sets the port and stays out of lines_: "PORT 8123" gives 8123, read
    // from offset 5. A later one is stored as ordinary text.
    if (!port_known_ && line.rfind("PORT ", 0) == 0) {
        port_ = std::atoi(line.c_str() + 5);
        port_known_ = true;
    } else {
        lines_.push_back(std::move(line));
    }
    changed_.notify_all();
}

void DevService::MarkEnded() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::vector<std::string> DevService::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t DevService::LineCount() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

void DevService::DiscardLines() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    lines_.shrink_to_fit();
}

std::optional<std::string> DevService::WaitForLine(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout,
    std::size_t from) const {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // Runs under mutex_, so `match` must not call this object's locking methods. Lines are tested
    // before ended_, so a match that came before the peer ended is still returned.
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (match(lines_[i])) {
                found = lines_[i];
                return true;
            }
        }
        return ended_;
    });
    return found;
}

std::optional<std::string> DevService::WaitForLineContaining(std::string_view needle,
                                                             std::chrono::milliseconds timeout,
                                                             std::size_t from) const {
    return WaitForLine(
        [&](const std::string& line) { return line.find(needle) != std::string::npos; }, timeout,
        from);
}

}  // namespace talven::testing
