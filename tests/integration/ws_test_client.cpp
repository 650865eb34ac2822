/*
 * Records the callbacks of a WebSocket client so that a test can block until a condition over the
 * record holds. Each handler installed by Attach appends under mutex_, releases it, signals
 * changed_ and, except for errors, runs an optional hook. WaitUntil re-evaluates its condition on
 * these signals, and the getters hand out copies made under the lock.
 */
#include "ws_test_client.h"

namespace talven::testing {

void WsRecorder::Attach(net::WebSocketClientLws& client) {
    client.SetOnOpen([this] {
        {
            std::lock_guard lock(mutex_);
            ++opens_;
            order_.push_back("open");
        }
        // The lock is dropped before the hook runs, so a hook may call getters such as messages(),
        // which take the same non-recursive mutex_.
        changed_.notify_all();
        if (on_open_hook) on_open_hook();
    });
    client.SetOnMessage([this](const std::vector<uint8_t>& message) {
        {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(message.begin(), message.end());
            order_.push_back("message");
        }
        changed_.notify_all();
        if (on_message_hook) on_message_hook(message);
    });
    client.SetOnClose([this](bool client_initiated, uint16_t code, const std::string& reason) {
        {
            std::lock_guard lock(mutex_);
            closes_.push_back({client_initiated, code, reason});
            order_.push_back("close");
        }
        changed_.notify_all();
        if (on_close_hook) on_close_hook();
    });
    client.SetOnError([this](const std::string& code, const std::string& message) {
        {
            std::lock_guard lock(mutex_);
            errors_.push_back({code, message});
            order_.push_back("error");
        }
        changed_.notify_all();
    });
}

bool WsRecorder::WaitUntil(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns false if the condition still fails at the time-out. It runs with mutex_ held, so
    // calling opens() inside it would lock twice.
    return changed_.wait_for(lock, timeout, condition);
}

int WsRecorder::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

std::vector<std::string> WsRecorder::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<CloseRecord> WsRecorder::closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

std::vector<ErrorRecord> WsRecorder::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

std::vector<std::string> WsRecorder::order() const {
    std::lock_guard lock(mutex_);
    return order_;
}

std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

}  // namespace talven::testing
