// A WebSocketClientLws wired to record every callback, for the integration tests.
#pragma once

#include "net/websocket_client_lws.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talven::testing {

struct CloseRecord {
    bool client_initiated;
    uint16_t code;
    std::string reason;
    bool operator==(const CloseRecord&) const = default;
};

struct ErrorRecord {
    std::string code;
    std::string message;
};

// Callbacks land here; tests wait on conditions over it with bounded time-outs.
class WsRecorder {
  public:
    void Attach(net::WebSocketClientLws& client);

    // Extra behaviour of the message callback, run after the message is recorded.
    std::function<void(const std::vector<uint8_t>&)> on_message_hook;
    std::function<void()> on_open_hook;
    std::function<void()> on_close_hook;

    bool WaitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool WaitOpen(int count = 1) {
        return WaitUntil([&] { return opens_locked() >= count; });
    }
    bool WaitClose(int count = 1) {
        return WaitUntil([&] { return static_cast<int>(closes_locked().size()) >= count; });
    }
    bool WaitMessages(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return WaitUntil([&] { return messages_locked().size() >= count; }, timeout);
    }

    int opens() const;
    std::vector<std::string> messages() const;
    std::vector<CloseRecord> closes() const;
    std::vector<ErrorRecord> errors() const;
    // Order of events: "open", "message", "error", "close".
    std::vector<std::string> order() const;

  private:
    // Callers hold mutex_ (WaitUntil's conditions run under it).
    int opens_locked() const { return opens_; }
    const std::vector<std::string>& messages_locked() const { return messages_; }
    const std::vector<CloseRecord>& closes_locked() const { return closes_; }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int opens_ = 0;
    std::vector<std::string> messages_;
    std::vector<CloseRecord> closes_;
    std::vector<ErrorRecord> errors_;
    std::vector<std::string> order_;
};

std::vector<uint8_t> Bytes(const std::string& text);

}  // namespace talven::testing
