// LLMClient upkeep: the app heartbeat, reconnection after an unexpected close, Disconnect and the
// order of teardown.
#include "llm/llm_client.h"

#include "net/websocket_client_lws.h"
#include "util/backoff.h"
#include "util/clock.h"
#include "util/logger.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace talven {

std::int64_t ReconnectBackoffMs(int attempt, const LLMClientTimings& timings) {
    return BackoffMs(attempt, timings.backoff_base, timings.backoff_cap);
}

LLMClient::~LLMClient() {
    StopReconnectThread();
    StopHeartbeat();
    Disconnect();
}

void LLMClient::StartHeartbeat() {
    if (heartbeat_running.exchange(true)) return;
    if (heartbeat_thread.joinable()) heartbeat_thread.join();
    try {
        heartbeat_thread = std::thread(&LLMClient::HeartbeatLoop, this);
    } catch (const std::exception& e) {
        heartbeat_running.store(false);
        Log(LogLevel::ERROR, "[LLMClient] failed to start app heartbeat thread: ", e.what());
    }
}

void LLMClient::StopHeartbeat() {
    {
        std::lock_guard lock(heartbeat_mutex);
        heartbeat_running.store(false);
    }
    heartbeat_cv.notify_all();
    if (!heartbeat_thread.joinable()) return;
    if (heartbeat_thread.get_id() == std::this_thread::get_id()) {
        heartbeat_thread.detach();
    } else {
        heartbeat_thread.join();
    }
}

void LLMClient::HeartbeatLoop() {
    Log(LogLevel::INFO, "[LLMClient] app heartbeat thread started, interval_ms=",
        timings_.heartbeat_interval.count());
    std::unique_lock lock(heartbeat_mutex);
    while (heartbeat_running.load()) {
        if (heartbeat_cv.wait_for(lock, timings_.heartbeat_interval,
                                  [this] { return !heartbeat_running.load(); })) {
            break;
        }
        const std::string text =
            "{\"type\":\"ping\",\"timestamp\":" + std::to_string(UnixTimeMs()) + "}";
        bool sent = false;
        {
            std::lock_guard ws_lock(ws_mutex);
            if (ws && ws->IsConnected()) {
                sent = ws->SendBinary(std::vector<std::uint8_t>(text.begin(), text.end()));
            }
        }
        Log(LogLevel::INFO,
            "[LLMClient] send app heartbeat by binary, sent=", sent ? "true" : "false",
            ", payload=", text);
    }
    lock.unlock();
    Log(LogLevel::INFO, "[LLMClient] app heartbeat thread exiting");
}

void LLMClient::StartReconnectThread() {
    if (reconnect_running.exchange(true)) return;
    if (reconnect_thread.joinable()) reconnect_thread.join();
    try {
        reconnect_thread = std::thread(&LLMClient::ReconnectLoop, this);
    } catch (const std::exception& e) {
        reconnect_running.store(false);
        Log(LogLevel::ERROR, "[LLMClient] failed to start reconnect thread: ", e.what());
    }
}

void LLMClient::StopReconnectThread() {
    {
        std::lock_guard lock(reconnect_mutex);
        reconnect_running.store(false);
        reconnect_pending.store(false);
    }
    reconnect_cv.notify_all();
    if (!reconnect_thread.joinable()) return;
    if (reconnect_thread.get_id() == std::this_thread::get_id()) {
        reconnect_thread.detach();
    } else {
        reconnect_thread.join();
    }
}

void LLMClient::ReconnectLoop() {
    Log(LogLevel::INFO, "[LLMClient] reconnect thread started");
    std::unique_lock lock(reconnect_mutex);
    while (reconnect_running.load()) {
        reconnect_cv.wait(lock,
                          [this] { return !reconnect_running.load() || reconnect_pending.load(); });
        if (!reconnect_running.load()) break;

        const int attempt = reconnect_attempt;
        const std::int64_t delay = ReconnectBackoffMs(attempt, timings_);
        Log(LogLevel::INFO, "[LLMClient] reconnect attempt #", attempt + 1, ", backoff ", delay,
            "ms");
        reconnect_cv.wait_for(lock, std::chrono::milliseconds(delay), [this] {
            return !reconnect_running.load() || !reconnect_pending.load();
        });
        if (!reconnect_running.load()) break;
        if (!reconnect_pending.load()) {
            reconnect_attempt = 0;  // the connection came back meanwhile
            continue;
        }

        lock.unlock();
        if (disconnecting.load() || !reconnect_running.load()) {
            lock.lock();
            continue;
        }
        const bool ok = Reconnect();
        lock.lock();
        reconnect_attempt = attempt + 1;
        if (ok) {
            Log(LogLevel::INFO, "[LLMClient] reconnect issued, waiting for established");
        } else {
            Log(LogLevel::WARN, "[LLMClient] reconnect dispatch failed, will retry");
        }
    }
    lock.unlock();
    Log(LogLevel::INFO, "[LLMClient] reconnect thread exited");
}

bool LLMClient::Reconnect() {
    // The old socket is closed outside ws_mutex: its dispatch thread may be inside a host
    // callback that is about to send, and Disconnect joins that thread.
    std::unique_ptr<net::WebSocketClientLws> old;
    {
        std::lock_guard lock(ws_mutex);
        old = std::exchange(ws, NewSocketLocked());
    }
    old.reset();
    std::lock_guard lock(ws_mutex);
    RegisterSocketHandlersLocked();
    return ws->Connect();
}

std::unique_ptr<net::WebSocketClientLws> LLMClient::NewSocketLocked() {
    auto socket = std::make_unique<net::WebSocketClientLws>();
    socket->SetTiming(timings_.socket);
    socket->SetServer(host, port, path, use_ssl);
    socket->SetProtocolName(kSubprotocol);
    return socket;
}

void LLMClient::OnSocketOpen() {
    {
        std::lock_guard lock(reconnect_mutex);
        reconnect_pending.store(false);
        reconnect_attempt = 0;
    }
    reconnect_cv.notify_all();
    if (!connection_lost.exchange(false)) return;
    std::function<void()> restored;
    {
        std::lock_guard lock(callback_mutex);
        restored = connection_restored_callback;
    }
    if (restored) restored();
}

void LLMClient::OnSocketClose(bool client_initiated, std::uint16_t code,
                              const std::string& reason) {
    if (client_initiated || disconnecting.load()) return;
    Log(LogLevel::WARN, "[LLMClient] disconnected (code=", code, ", reason=", reason,
        "), schedule auto-reconnect");
    connection_lost.store(true);
    {
        std::lock_guard lock(reconnect_mutex);
        reconnect_pending.store(true);
    }
    reconnect_cv.notify_all();
}

void LLMClient::Disconnect() {
    disconnecting.store(true);
    {
        std::lock_guard lock(reconnect_mutex);
        reconnect_pending.store(false);
    }
    reconnect_cv.notify_all();
    std::unique_ptr<net::WebSocketClientLws> old;
    {
        std::lock_guard lock(ws_mutex);
        old = std::exchange(ws, NewSocketLocked());
    }
    old.reset();  // disconnects, outside ws_mutex as in Reconnect
    disconnecting.store(false);
}

}  // namespace talven
