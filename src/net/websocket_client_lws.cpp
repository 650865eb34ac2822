#include "net/websocket_client_lws.h"

#include "net/connection_registry.h"
#include "net/websocket_session.h"
#include "util/logger.h"

#include <libwebsockets.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

namespace talven::net {
namespace {

constexpr const char* kTag = "[WebSocketClientLws] ";
constexpr int kJoinRoundMs = 300;
constexpr int kJoinRounds = 10;
// After this long, destruction says that it is waiting for a detached dispatch thread.
constexpr int kDetachedDispatchWaitMs = 2000;

}  // namespace

WebSocketClientLws::WebSocketClientLws() = default;

WebSocketClientLws::~WebSocketClientLws() {
    Disconnect();
    // The owner's callbacks must not outlive it: wait for a detached dispatch thread to finish
    // (never from that thread itself, which the owner must not destroy us on). It is inside the
    // owner's own callback, so the wait is as long as that callback runs, however long.
    std::shared_ptr<WebSocketSession> detached;
    {
        std::lock_guard lock(lifecycle_mutex_);
        detached = std::move(detached_dispatch_);
    }
    if (!detached || detached->OnDispatchThread()) return;
    if (detached->WaitDispatchDone(kDetachedDispatchWaitMs)) return;
    Log(LogLevel::WARN, kTag, "message callback still running at destruction, waiting for it");
    while (!detached->WaitDispatchDone(kDetachedDispatchWaitMs)) {
    }
}

void WebSocketClientLws::SetServer(const std::string& host, int port, const std::string& path,
                                   bool use_ssl) {
    host_ = host;
    port_ = port;
    path_ = path;
    use_ssl_ = use_ssl;
}

void WebSocketClientLws::SetProtocolName(const std::string& name) {
    protocol_name_ = name;
}
void WebSocketClientLws::SetTiming(const WebSocketTiming& timing) {
    timing_ = timing;
}
void WebSocketClientLws::SetOnOpen(OpenCallback callback) {
    on_open_ = std::move(callback);
}
void WebSocketClientLws::SetOnMessage(MessageCallback callback) {
    on_message_ = std::move(callback);
}
void WebSocketClientLws::SetOnClose(CloseCallback callback) {
    on_close_ = std::move(callback);
}
void WebSocketClientLws::SetOnError(ErrorCallback callback) {
    on_error_ = std::move(callback);
}
void WebSocketClientLws::SetOnAppendHeaders(AppendHeadersCallback callback) {
    on_append_headers_ = std::move(callback);
}
void WebSocketClientLws::SetOnLink(LinkCallback callback) {
    on_link_ = std::move(callback);
}

std::string WebSocketClientLws::Prefix() const {
    return "[WebSocketClientLws][" + host_ + ":" + std::to_string(port_) + "]";
}

std::shared_ptr<WebSocketSession> WebSocketClientLws::CurrentSession() const {
    std::lock_guard lock(session_mutex_);
    return session_;
}

bool WebSocketClientLws::IsConnected() const {
    const std::shared_ptr<WebSocketSession> session = CurrentSession();
    return session && session->connected.load();
}

std::size_t WebSocketClientLws::PendingReceiveBytes() const {
    const std::shared_ptr<WebSocketSession> session = CurrentSession();
    return session ? session->queued_receive_bytes() : 0;
}

bool WebSocketClientLws::Connect() {
    std::lock_guard lifecycle(lifecycle_mutex_);
    std::shared_ptr<WebSocketSession> previous = CurrentSession();
    if (previous && previous->connected.load()) return true;
    if (previous || service_thread_.joinable() || dispatch_thread_.joinable()) {
        Log(LogLevel::WARN, kTag, "Connect called but previous resources exist, cleaning up...");
        DisconnectLocked(previous);
    }

    auto session = std::make_shared<WebSocketSession>(
        WebSocketSettings{host_, path_, protocol_name_, port_, use_ssl_, timing_, on_open_,
                          on_close_, on_message_, on_error_, on_append_headers_, on_link_});

    lws_set_log_level(0, nullptr);
    // Everything that can take long (the context with its trust store, the name lookup, the
    // connect) happens on the service thread: the caller, often holding a lock that every host
    // call needs, only starts the threads.
    session->running.store(true);

    {
        std::lock_guard lock(session_mutex_);
        session_ = session;
    }
    try {
        service_thread_ = std::thread([session] { session->ServiceLoop(); });
        dispatch_thread_ = std::thread([session] { session->DispatchLoop(); });
    } catch (const std::exception& e) {
        // No thread to be had: undo the attempt rather than let the exception out.
        Log(LogLevel::ERROR, kTag, "连接失败: ", e.what());
        DisconnectLocked(session);
        return false;
    }

    Log(LogLevel::INFO, Prefix(), " 正在连接 ", host_, ":", port_, path_);
    return true;
}

void WebSocketClientLws::Disconnect() {
    const std::shared_ptr<WebSocketSession> session = CurrentSession();
    const bool on_own_thread =
        session && (session->OnServiceThread() || session->OnDispatchThread());
    std::unique_lock lifecycle(lifecycle_mutex_, std::defer_lock);
    if (on_own_thread) {
        // Another thread holding the lock is already tearing this connection down and may be
        // waiting for the very thread we are on.
        if (!lifecycle.try_lock()) return;
    } else {
        lifecycle.lock();
    }
    DisconnectLocked(CurrentSession());
}

void WebSocketClientLws::DisconnectLocked(const std::shared_ptr<WebSocketSession>& session) {
    Log(LogLevel::DEBUG, kTag, "Disconnect start");
    if (session) {
        session->BeginStop();
        if (lws* wsi = session->connection()) {
            ConnectionRegistry::Instance().Remove(wsi, session.get());
            session->SetConnection(nullptr);
        }
        session->Wake();
    }

    Log(LogLevel::DEBUG, kTag, "Waiting for service thread to join...");
    bool abandoned = false;
    if (service_thread_.joinable()) {
        if (session && session->OnServiceThread()) {
            // Called from one of our own callbacks: the thread ends once the callback returns.
            abandoned = session->AbandonServiceThread();
            if (abandoned) {
                service_thread_.detach();
            } else {
                service_thread_.join();
            }
        } else {
            bool done = false;
            for (int round = 0; round < kJoinRounds && !done; ++round) {
                if (session) session->Wake();
                done = !session || session->WaitServiceDone(kJoinRoundMs);
            }
            if (!done && session) abandoned = session->AbandonServiceThread();
            if (abandoned) {
                Log(LogLevel::ERROR, kTag,
                    "Service thread join timeout after retries! Detaching...");
                service_thread_.detach();
            } else {
                service_thread_.join();
                Log(LogLevel::DEBUG, kTag, "Service thread joined successfully");
            }
        }
    }

    if (session && !abandoned) {
        if (lws_context* context = session->TakeContext()) lws_context_destroy(context);
    }

    if (session) session->WakeDispatch();
    if (dispatch_thread_.joinable()) {
        if (session && session->OnDispatchThread()) {
            dispatch_thread_.detach();  // it leaves its loop once the callback returns
            detached_dispatch_ = session;
        } else {
            dispatch_thread_.join();
        }
    }

    if (session) session->ClearQueues();
    std::lock_guard lock(session_mutex_);
    session_.reset();
}

bool WebSocketClientLws::SendBinary(const std::vector<uint8_t>& data) {
    const std::shared_ptr<WebSocketSession> session = CurrentSession();
    if (session && session->QueueMessage(data)) return true;
    static const std::string kCode = "SEND_FAIL_NOT_CONNECTED";
    static const std::string kMessage = "SendBinary failed, ws not connected";
    if (session) {
        session->ReportError(kCode, kMessage);
    } else {
        Log(LogLevel::ERROR, Prefix(), " 错误: code=", kCode, ", message=", kMessage);
        try {
            if (on_error_) on_error_(kCode, kMessage);
        } catch (...) {
            Log(LogLevel::ERROR, kTag, "error callback threw");
        }
    }
    return false;
}

}  // namespace talven::net
