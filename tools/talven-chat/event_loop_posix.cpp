#include "event_loop.h"

#include <talven/voice_helper.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace talven_chat {

struct EventLoop::Impl {
    int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int message_fd = TalvenMessageFd();
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() {
    if (impl_->wake_fd >= 0) close(impl_->wake_fd);
}

bool EventLoop::ok() const {
    return impl_->wake_fd >= 0 && impl_->message_fd >= 0;
}

void EventLoop::Wake() {
    const std::uint64_t one = 1;
    if (write(impl_->wake_fd, &one, sizeof one) < 0) {
        // The counter is saturated: the waiter wakes anyway.
    }
}

bool EventLoop::Wait(int timeout_ms, bool watch_input) {
    pollfd fds[3] = {
        {impl_->wake_fd, POLLIN, 0}, {impl_->message_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const nfds_t count = watch_input ? 3 : 2;
    const int ready = poll(fds, count, timeout_ms);
    if (ready > 0 && (fds[1].revents & POLLIN)) TalvenDispatchMessages(0);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t value;
        if (read(impl_->wake_fd, &value, sizeof value) < 0) {
            // EAGAIN: another read took it.
        }
    }
    return ready > 0 && watch_input && (fds[2].revents & (POLLIN | POLLHUP));
}

// Called once poll has found input ready, so the read does not block. Standard input stays in
// blocking mode: it is shared with whoever started us, and a line editor reads it too.
bool EventLoop::ReadInput(std::string& out) {
    char chunk[4096];
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    // EAGAIN and EINTR mean nothing to read yet, so input stays open; another error ends it like
    // end of file.
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    out.append(chunk, static_cast<std::size_t>(n));
    return true;
}

}  // namespace talven_chat
