// LLMClient upkeep: the app heartbeat, reconnection after an unexpected close, Disconnect and the
// order of teardown.
#include "llm/llm_client.h"

#include "net/websocket_client_lws.h"
#include "util/backoff.h"
#include "util/clock.h"
#include "util/logger.h"
#include "util/peer_text.h"
#include "util/test_point.h"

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
    heartbeat_thread_id.store(std::this_thread::get_id());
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
            WsLock ws_lock(*this);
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
    reconnect_thread_id.store(std::this_thread::get_id());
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
        // Taken while the wish to reconnect is known to stand: a Disconnect after this point
        // raises the epoch, and Reconnect then gives up instead of connecting behind its back.
        const std::uint64_t epoch = disconnect_epoch.load();
        const std::uint64_t opens_before = socket_opens;

        lock.unlock();
        if (disconnecting.load() || !reconnect_running.load()) {
            lock.lock();
            continue;
        }
        const ReconnectOutcome outcome = Reconnect(epoch);
        if (outcome == ReconnectOutcome::kFailed) {
            // Not even an attempt: the owner hears of it like of an attempt that failed.
            ReportError("WS_CONNECTION_ERROR", "reconnect could not start a connection attempt");
        }
        TALVEN_TEST_POINT("llm.reconnect.after_attempt");
        lock.lock();
        // On a fast network the attempt has opened already, and the open started the count
        // again from 0: an attempt counted now would make the next close start at #2.
        if (socket_opens == opens_before) reconnect_attempt = attempt + 1;
        switch (outcome) {
            case ReconnectOutcome::kIssued:
                Log(LogLevel::INFO, "[LLMClient] reconnect issued, waiting for established");
                break;
            case ReconnectOutcome::kFailed:
                Log(LogLevel::WARN, "[LLMClient] reconnect dispatch failed, will retry");
                break;
            case ReconnectOutcome::kCancelled:
                Log(LogLevel::INFO, "[LLMClient] reconnect cancelled by Disconnect");
                break;
        }
    }
    lock.unlock();
    Log(LogLevel::INFO, "[LLMClient] reconnect thread exited");
}

LLMClient::ReconnectOutcome LLMClient::Reconnect(std::uint64_t epoch) {
    if (timings_.before_reconnect) timings_.before_reconnect();
    // Replacing and connecting each happen under ws_mutex after the epoch check, so a Disconnect
    // either comes first (and the attempt is cancelled) or tears the new socket down.
    std::unique_ptr<net::WebSocketClientLws> old;
    {
        WsLock lock(*this);
        if (disconnect_epoch.load() != epoch) return ReconnectOutcome::kCancelled;
        old = ReplaceSocketLocked();
    }
    // The old socket's dispatch thread delivers what it still holds before the new socket can
    // deliver anything: one delivery thread at a time. Closed outside ws_mutex, since that
    // thread may be inside a host callback that is about to send.
    RetireSocket(std::move(old));
    bool ok = false;
    {
        WsLock lock(*this);
        if (disconnect_epoch.load() != epoch) return ReconnectOutcome::kCancelled;
        RegisterSocketHandlersLocked();
        ok = ws->Connect();
    }
    return ok ? ReconnectOutcome::kIssued : ReconnectOutcome::kFailed;
}

std::unique_ptr<net::WebSocketClientLws> LLMClient::ReplaceSocketLocked() {
    return std::exchange(ws, NewSocketLocked());
}

void LLMClient::RetireSocket(std::unique_ptr<net::WebSocketClientLws> old) {
    if (!old) return;
    if (InSocketCallback()) {
        // Our own socket thread: it cannot wait for itself, and would go on delivering the rest
        // of its batch beside the new socket's deliveries, so what it still holds is dropped.
        // Disconnected now, destroyed by the next Disconnect from elsewhere (the destructor's).
        old->Disconnect();
        socket_generation.fetch_add(1);
        std::lock_guard lock(ws_mutex);
        sockets_disconnected_on_own_thread.push_back(std::move(old));
        return;
    }
    old.reset();
}

std::unique_ptr<net::WebSocketClientLws> LLMClient::NewSocketLocked() {
    auto socket = std::make_unique<net::WebSocketClientLws>();
    sockets_made.fetch_add(1);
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
        ++socket_opens;
    }
    reconnect_cv.notify_all();
    if (!restore_pending.exchange(false)) return;
    ConnectionRestoredCallback callback;
    {
        std::lock_guard lock(callback_mutex);
        callback = restored_callback;
    }
    if (!callback) return;
    try {
        callback();
    } catch (...) {
        Log(LogLevel::ERROR, "[LLMClient] connection restored callback threw");
    }
}

void LLMClient::OnSocketClose(bool client_initiated, std::uint16_t code,
                              const std::string& reason) {
    if (client_initiated || disconnecting.load()) return;
    Log(LogLevel::WARN, "[LLMClient] disconnected (code=", code,
        ", reason=", PeerTextForLog(reason), "), schedule auto-reconnect");
    restore_pending.store(true);
    {
        std::lock_guard lock(reconnect_mutex);
        reconnect_pending.store(true);
    }
    reconnect_cv.notify_all();
}

// Safe on the client's own threads: it holds no lock while the old socket is torn down, and the
// socket does not join the thread it is called on.
void LLMClient::Disconnect() {
    disconnecting.store(true);
    {
        std::lock_guard lock(reconnect_mutex);
        disconnect_epoch.fetch_add(1);  // from here on nothing of the old socket is routed
        reconnect_pending.store(false);
    }
    restore_pending.store(false);
    reconnect_cv.notify_all();
    // On one of our own threads the old socket is only disconnected: its dispatch thread may be
    // this one, still delivering, and destroying the socket here would leave nothing to wait for
    // it. Such sockets are destroyed by the next Disconnect from elsewhere (the destructor's).
    const bool own_thread = OnOwnThread();
    std::unique_ptr<net::WebSocketClientLws> old;
    std::vector<std::unique_ptr<net::WebSocketClientLws>> left_behind;
    {
        std::lock_guard lock(ws_mutex);
        old = std::exchange(ws, NewSocketLocked());
        if (!own_thread) left_behind.swap(sockets_disconnected_on_own_thread);
    }
    if (own_thread && old) {
        old->Disconnect();
        std::lock_guard lock(ws_mutex);
        sockets_disconnected_on_own_thread.push_back(std::move(old));
    }
    old.reset();  // disconnects, outside ws_mutex as in Reconnect
    left_behind.clear();
    disconnecting.store(false);
}

}  // namespace talven
