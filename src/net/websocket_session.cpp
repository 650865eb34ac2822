#include "net/websocket_session.h"

#include "net/connection_registry.h"
#include "net/host_resolution.h"
#include "net/sock_addr.h"
#include "net/tls_trust.h"
#include "platform/sockets.h"
#include "util/logger.h"
#include "util/peer_text.h"

#include <libwebsockets.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

namespace talven::net {
namespace {

constexpr const char* kTag = "[WebSocketClientLws] ";
// How long a TLS context creation waits for other clients' exposed handshakes, and the other way
// round.
constexpr std::chrono::milliseconds kTlsGateBound{1000};
// Slices of the wait for the name lookup: how soon a stop is noticed.
constexpr std::chrono::milliseconds kResolveSlice{20};
// What one read of the event loop takes at most; the protocol's receive buffer is as large.
constexpr unsigned kReadBufferBytes = 65536;
// What a queued message costs beyond its bytes (its place in the queue and its allocation): the
// bound counts it, or a flood of empty or tiny messages would be held without limit.
constexpr std::size_t kQueuedMessageOverheadBytes = 64;
// Re-arming this far ahead stands for cancelling: cancelling through the library fires the timer.
constexpr int64_t kTimerParkedMs = int64_t{24} * 3600 * 1000;

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A stamp of 0 counts as not set and is logged as -1; with now 5000 and stamp 4200 the age is 800.
int64_t AgeMs(int64_t now, int64_t stamp) {
    return stamp == 0 ? -1 : now - stamp;
}

const char* BoolText(bool value) {
    return value ? "true" : "false";
}

// Runs an owner callback; an exception must not unwind through the event loop or a thread.
template <typename Fn>
bool Guarded(const char* what, Fn&& fn) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        Log(LogLevel::ERROR, kTag, what, " callback threw: ", e.what());
    } catch (...) {
        Log(LogLevel::ERROR, kTag, what, " callback threw");
    }
    return false;
}

}  // namespace

WebSocketSession::WebSocketSession(WebSocketSettings settings)
    : settings_(std::move(settings)),
      prefix_("[WebSocketClientLws][" + settings_.host + ":" + std::to_string(settings_.port) +
              "]"),
      protocol_name_storage_(settings_.protocol_name),
      protocols_(2) {
    lws_protocols& entry = protocols_[0];
    std::memset(&entry, 0, sizeof entry);
    std::memset(&protocols_[1], 0, sizeof protocols_[1]);
    entry.name = protocol_name_storage_.c_str();
    entry.callback = [](lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
        return OnEvent(wsi, reason, user, in, len);
    };
    entry.per_session_data_size = 0;
    entry.rx_buffer_size = kReadBufferBytes;
}

WebSocketSession::~WebSocketSession() {
    // Only reached with no thread left on the context, e.g. when Connect gave up half way.
    if (lws_context* context = TakeContext()) lws_context_destroy(context);
}

void WebSocketSession::SetContext(lws_context* context) {
    std::lock_guard lock(context_mutex_);
    context_ = context;
}

void WebSocketSession::SetConnection(lws* wsi) {
    wsi_.store(wsi);
}

void WebSocketSession::Wake() {
    // Holding the lock across the test and the call keeps TakeContext from handing the context to
    // a destroyer in between. lws_cancel_service is the library call meant for use from other
    // threads.
    std::lock_guard lock(context_mutex_);
    if (context_) lws_cancel_service(context_);
}

lws_context* WebSocketSession::TakeContext() {
    std::lock_guard lock(context_mutex_);
    // The first caller gets the pointer and every later one gets null, so the context is destroyed
    // once, whichever side comes first.
    return std::exchange(context_, nullptr);
}

// ---- threads ------------------------------------------------------------------------------

void WebSocketSession::ServiceLoop() {
    service_thread_id_.store(std::this_thread::get_id());
    Log(LogLevel::DEBUG, kTag, "Service thread started");
    lws_context* context = running.load() ? Open() : nullptr;
    while (running.load() && context) {
        lws_service(context, 30);
        ProtectHandshake();
        ResumeReadingIfWanted();
        HandOverCompleted();
        bool pending = false;
        {
            std::lock_guard lock(send_mutex_);
            pending = !send_queue_.empty();
        }
        lws* wsi = wsi_.load();
        if (pending && wsi) lws_callback_on_writable(wsi);
    }
    Log(LogLevel::DEBUG, kTag, "Service thread exiting");
    bool abandoned = false;
    {
        std::lock_guard lock(service_state_mutex_);
        service_done_ = true;
        abandoned = service_abandoned_;
    }
    service_done_cv_.notify_all();
    // Disconnect gave up waiting and left: the context is this thread's to destroy.
    if (abandoned) {
        if (lws_context* leftover = TakeContext()) lws_context_destroy(leftover);
        Log(LogLevel::DEBUG, kTag, "Detached service thread destroyed its context");
    }
}

lws_context* WebSocketSession::Open() {
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols();
    info.gid = -1;
    info.uid = -1;
    // A plain connection gets no client TLS context: libwebsockets 4.1 would load the system
    // trust store into one (about 0.7 MB) and lose it when the context is destroyed while
    // another one lives, once per connection attempt.
    info.options =
        settings_.use_ssl ? LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | ClientTrustOptions() : 0;
    // Events reach the session through the context, never through the client object.
    info.user = this;
    // One read per pass of the event loop takes this much: at the library's 4 KB a burst of
    // small messages costs a poll, a read and a wake-up of the dispatch thread every 60 or so.
    info.pt_serv_buf_size = kReadBufferBytes;
    if (settings_.timing.handshake_timeout_s > 0) {
        info.timeout_secs = settings_.timing.handshake_timeout_s;
        info.connect_timeout_secs = settings_.timing.handshake_timeout_s;
    }
    if (settings_.use_ssl) TlsContextGate::Instance().BeginCreation(kTlsGateBound);
    lws_context* context = lws_create_context(&info);
    if (settings_.use_ssl) TlsContextGate::Instance().EndCreation();
    if (!context) {
        Log(LogLevel::ERROR, kTag, "创建上下文失败");
        OnConnectionError("创建上下文失败");
        return nullptr;
    }
    SetContext(context);

    // The connection is made to a numeric address, so that libwebsockets never resolves (it
    // would, synchronously, inside the connect call); the name stays the Host, the Origin, the
    // TLS server name and the name the certificate is checked against.
    HostResolution resolution(settings_.host);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(settings_.timing.resolve_timeout_ms);
    HostResolution::State state = HostResolution::State::kPending;
    while ((state = resolution.Wait(kResolveSlice)) == HostResolution::State::kPending) {
        if (!running.load()) return nullptr;
        if (std::chrono::steady_clock::now() >= deadline) {
            OnConnectionError("DNS lookup of " + settings_.host + " timed out after " +
                              std::to_string(settings_.timing.resolve_timeout_ms) + " ms");
            return nullptr;
        }
    }
    if (!running.load()) return nullptr;
    if (state == HostResolution::State::kFailed) {
        OnConnectionError("DNS lookup of " + settings_.host + " failed: " + resolution.error());
        return nullptr;
    }
    address_ = resolution.address();

    lws_client_connect_info connect;
    std::memset(&connect, 0, sizeof connect);
    connect.context = context;
    connect.address = address_.c_str();
    connect.port = settings_.port;
    connect.ssl_connection = settings_.use_ssl ? LCCSCF_USE_SSL : 0;
    connect.path = settings_.path.c_str();
    connect.host = settings_.host.c_str();
    connect.origin = settings_.host.c_str();
    connect.protocol = settings_.protocol_name.c_str();
    connect.userdata = this;
    if (settings_.use_ssl) tls_handshake.Begin(kTlsGateBound);
    lws* wsi = lws_client_connect_via_info(&connect);
    if (!wsi) {
        tls_handshake.End();
        Log(LogLevel::ERROR, kTag, "连接失败");
        OnConnectionError("连接失败");
        return nullptr;
    }
    ConnectionRegistry::Instance().Add(wsi, this);
    SetConnection(wsi);
    if (!running.load()) {
        // Disconnect came while the attempt started and found no connection to unregister: as
        // for any connection it closes, nothing of this one is delivered.
        ConnectionRegistry::Instance().Remove(wsi, this);
        SetConnection(nullptr);
        return nullptr;
    }
    ProtectHandshake();
    return context;
}

void WebSocketSession::ProtectHandshake() {
    if (!settings_.use_ssl || certificate_check_ours_) return;
    lws* wsi = wsi_.load();
    if (!wsi || !TakeOverCertificateCheck(wsi, &tls_verify_error_)) return;
    certificate_check_ours_ = true;
    // From here on another client's context creation cannot harm this handshake.
    tls_handshake.End();
}

void WebSocketSession::DispatchLoop() {
    dispatch_thread_id_.store(std::this_thread::get_id());
    Log(LogLevel::DEBUG, kTag, "Dispatch thread started");
    // Everything queued is taken at once: under a burst the service thread then meets the lock
    // free far more often than once per message.
    std::deque<Delivery> batch;
    // Never with the lock held: a handler may call into an owner whose own teardown holds its
    // lock while it wakes this thread.
    const auto deliver_batch = [&] {
        for (const Delivery& delivery : batch) {
            if (delivery.link != Delivery::Link::kNone) {
                const bool open = delivery.link == Delivery::Link::kOpened;
                Guarded("link", [&] { settings_.on_link(open); });
                continue;
            }
            const std::vector<uint8_t>& message = delivery.message;
            if (!message.empty() && settings_.on_message) {
                Guarded("message", [&] { settings_.on_message(message); });
            }
            Delivered(message.size() + kQueuedMessageOverheadBytes);
        }
        batch.clear();
    };
    while (running.load()) {
        {
            std::unique_lock lock(dispatch_mutex_);
            dispatch_cv_.wait(lock, [&] { return !dispatch_queue_.empty() || !running.load(); });
            if (!running.load() && dispatch_queue_.empty()) break;
            batch.swap(dispatch_queue_);
        }
        deliver_batch();
    }
    // What is left, until the queue stays empty.
    for (;;) {
        {
            std::lock_guard lock(dispatch_mutex_);
            batch.swap(dispatch_queue_);
            if (batch.empty()) {
                dispatch_done_ = true;
                break;
            }
        }
        deliver_batch();
    }
    dispatch_cv_.notify_all();
    Log(LogLevel::DEBUG, kTag, "Dispatch thread exiting");
}

bool WebSocketSession::WaitDispatchDone(int timeout_ms) {
    std::unique_lock lock(dispatch_mutex_);
    // Shares its condition variable with the message wake-ups, hence the predicate. Returns false
    // on timeout; it serves a detached thread, which can no longer be joined.
    return dispatch_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return dispatch_done_; });
}

void WebSocketSession::Delivered(std::size_t bytes) {
    // fetch_sub returns the value before the subtraction, so the bytes are taken off again: 1000
    // queued and 300 delivered leaves 700. With a bound of 1000 reading stays paused until 500 or
    // less is left, which avoids switching at every message. The exchange lets only the first
    // delivery below that mark wake the service thread.
    const std::size_t left = queued_rx_bytes_.fetch_sub(bytes) - bytes;
    if (rx_paused_.load() && left <= settings_.timing.max_queued_receive_bytes / 2 &&
        !resume_wanted_.exchange(true)) {
        Wake();
    }
}

void WebSocketSession::ResumeReadingIfWanted() {
    // Runs on the service thread after each pass, as flow control must not be changed from the
    // dispatch thread. The request is consumed even when reading is not paused.
    if (!resume_wanted_.exchange(false) || !rx_paused_.load()) return;
    lws* wsi = wsi_.load();
    if (!wsi) return;
    rx_paused_.store(false);
    // The pause was ours, not the peer's silence: the idle clock starts again.
    last_rx_ms_.store(NowMs());
    lws_rx_flow_control(wsi, 1);
    Log(LogLevel::INFO, prefix_, " receive resumed, queued_bytes=", queued_rx_bytes_.load());
}

// True passes the context to the service thread, which destroys it when its loop ends. False means
// the loop has already finished, so the caller can join without a long wait and destroys the
// context itself.
bool WebSocketSession::AbandonServiceThread() {
    std::lock_guard lock(service_state_mutex_);
    if (service_done_) return false;
    service_abandoned_ = true;
    return true;
}

bool WebSocketSession::WaitServiceDone(int timeout_ms) {
    std::unique_lock lock(service_state_mutex_);
    // False on timeout. DisconnectLocked calls this in short rounds with a Wake before each, then
    // falls back to AbandonServiceThread.
    return service_done_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [&] { return service_done_; });
}

// ---- owner side ---------------------------------------------------------------------------

bool WebSocketSession::QueueMessage(const std::vector<uint8_t>& data) {
    // A true result means queued, not sent: messages still waiting at a disconnect are dropped by
    // ClearQueues.
    if (!connected.load() || !wsi_.load()) return false;
    {
        std::lock_guard lock(send_mutex_);
        send_queue_.push_back(data);
    }
    // Called after the queue lock is released; the woken loop finds the queue filled and requests
    // a writable slot.
    Wake();
    return true;
}

void WebSocketSession::BeginStop() {
    // Gives up a handshake hold that may still be open, so that another client's context creation
    // need not wait for this attempt.
    tls_handshake.End();
    // Set before running is cleared, so a close event that arrives during the stop is reported as
    // started by the client.
    stopping_.store(true);
    running.store(false);
    connected.store(false);
    ping_due_.store(false);
}

void WebSocketSession::WakeDispatch() {
    // BeginStop clears running without this lock. Taking it here means the dispatch thread is
    // either already waiting, and gets the notification, or has yet to test running, and sees
    // false. Without it the wake-up could fall between test and wait and be lost.
    std::lock_guard lock(dispatch_mutex_);
    dispatch_cv_.notify_all();
}

void WebSocketSession::ClearQueues() {
    {
        // The send lock is released before the dispatch lock is taken, so the two are never held
        // together.
        std::lock_guard lock(send_mutex_);
        send_queue_.clear();
    }
    std::lock_guard lock(dispatch_mutex_);
    dispatch_queue_.clear();
    queued_rx_bytes_.store(0);
}

void WebSocketSession::ReportError(const std::string& code, const std::string& message) {
    Log(LogLevel::ERROR, prefix_, " 错误: code=", code, ", message=", message);
    // Runs on the thread that reports: the service loop for connection events, the caller of
    // SendBinary for a refused send.
    if (settings_.on_error) Guarded("error", [&] { settings_.on_error(code, message); });
}

// ---- events -------------------------------------------------------------------------------

int WebSocketSession::OnEvent(lws* wsi, int reason, void* user, void* in, std::size_t len) {
    // Has to come before the connection lookup: `user` is an SSL_CTX here, and no connection
    // exists yet. Files that fail are logged and the context is still made.
    if (reason == LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS) {
        // Called while the context is made; `user` is the client SSL_CTX.
        for (const std::string& file : AddClientTrust(static_cast<SSL_CTX*>(user))) {
            Log(LogLevel::WARN, kTag, "extra CA file could not be loaded: ", file);
        }
        return 0;
    }
    if (!wsi) return 0;
    lws_context* context = lws_get_context(wsi);
    // This is the pointer Connect stored in info.user.
    auto* session = context ? static_cast<WebSocketSession*>(lws_context_user(context)) : nullptr;
    if (!session) return 0;
    // An unregistered connection is handled only while its attempt is still wanted: events
    // that come before Connect registered it. After Disconnect nothing is handled.
    if (ConnectionRegistry::Instance().Find(wsi) != session && !session->running.load()) {
        return 0;
    }
    if (reason == LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION) {
        // `user` is the X509_STORE_CTX, `len` OpenSSL's verdict. Keep the first reason so that
        // the connection error says why instead of the library's generic text.
        if (len == 0 && session->tls_verify_error_.empty() && user) {
            // Only reads the error and does not reset it, so the verdict is left as OpenSSL gave
            // it.
            const long error = X509_STORE_CTX_get_error(static_cast<X509_STORE_CTX*>(user));
            session->tls_verify_error_ = DescribeVerifyError(error);
        }
        return 0;
    }
    return session->HandleEvent(wsi, reason, in, len);
}

int WebSocketSession::HandleEvent(lws* wsi, int reason, void* in, std::size_t len) {
    // Each of these events ends the handshake phase. The hold is released ahead of the running
    // test so that a stopping session frees the gate too; later calls have no effect.
    switch (reason) {
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        case LWS_CALLBACK_CLIENT_CLOSED:
        case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
        case LWS_CALLBACK_WSI_DESTROY:
            tls_handshake.End();
            break;
        default:
            break;
    }
    // After a stop only the events that end the connection get through, because they report the
    // close and remove the registration.
    if (!running.load() && reason != LWS_CALLBACK_CLIENT_CLOSED &&
        reason != LWS_CALLBACK_CLIENT_CONNECTION_ERROR && reason != LWS_CALLBACK_WSI_DESTROY) {
        return 0;
    }
    switch (reason) {
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
            std::string text = "Unknown error";
            if (in) {
                const char* chars = static_cast<const char*>(in);
                // Without a length the text is taken as a C string, scanned for at most 512 bytes.
                text.assign(chars, len ? len : strnlen(chars, 512));
            }
            if (!tls_verify_error_.empty()) {
                // The recorded reason replaces the library's text, which does not name the
                // certificate problem.
                text = "TLS certificate verification failed: " + tls_verify_error_;
            }
            OnConnectionError(text);
            return 0;
        }
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            OnEstablished(wsi);
            return 0;
        case LWS_CALLBACK_CLIENT_RECEIVE:
            return OnReceive(wsi, in, len);
        case LWS_CALLBACK_CLIENT_RECEIVE_PONG:
            // A pong proves the peer alive even when it sends no messages, and OnTimer measures
            // silence from this stamp.
            last_rx_ms_.store(NowMs());
            Log(LogLevel::INFO, prefix_, " received pong");
            return 0;
        case LWS_CALLBACK_CLIENT_WRITEABLE:
            return OnWritable(wsi);
        case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
            if (!settings_.on_append_headers || !in) return 0;
            // `in` points to the library's write position and `len` is the room left. The owner's
            // callback gets the position by address, so it can advance it, and the end it must not
            // pass.
            auto** cursor = static_cast<unsigned char**>(in);
            // Stays false if the callback throws, so the attempt is then refused with -1 just as
            // when the callback returns false.
            bool ok = false;
            Guarded("append headers",
                    [&] { ok = settings_.on_append_headers(wsi, cursor, *cursor + len); });
            return ok ? 0 : -1;
        }
        case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
            OnPeerClose(in, len);
            return 0;
        case LWS_CALLBACK_TIMER:
            return OnTimer(wsi);
        case LWS_CALLBACK_CLIENT_CLOSED:
            OnClosed(wsi);
            return 0;
        case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
            // A server that took the TCP connection but never completed the upgrade ends here,
            // without a connection error: it is a failed connection all the same.
            if (!established_) OnConnectionError("closed before the WebSocket upgrade completed");
            return 0;
        case LWS_CALLBACK_WSI_DESTROY: {
            // The connection's memory is about to be freed: forget it everywhere.
            ConnectionRegistry::Instance().Remove(wsi, this);
            lws* expected = wsi;
            // Cleared only if it still names this connection; a value already changed by
            // Disconnect is left alone.
            wsi_.compare_exchange_strong(expected, nullptr);
            return 0;
        }
        default:
            return 0;
    }
}

void WebSocketSession::OnEstablished(lws* wsi) {
    if (ConnectionRegistry::Instance().Find(wsi) != this)
        ConnectionRegistry::Instance().Add(wsi, this);
    established_ = true;
    const int fd = static_cast<int>(lws_get_socket_fd(wsi));
    if (fd != -1) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        Log(LogLevel::DEBUG, kTag, "TCP_NODELAY enabled on fd: ", fd);
        local_address_ = LocalAddressOf(fd);
        peer_address_ = PeerAddressOf(fd);
    }
    const int64_t now = NowMs();
    connect_time_ms_.store(now);
    last_tx_ms_.store(now);
    last_rx_ms_.store(now);
    Log(LogLevel::INFO, prefix_, " established, local=", local_address_, ", peer=", peer_address_,
        ", fd=", fd);
    ping_due_.store(false);
    ArmTimer(wsi, settings_.timing.ping_interval_ms);
    Log(LogLevel::INFO, prefix_,
        " websocket ping timer started, interval_ms=", settings_.timing.ping_interval_ms);
    connected.store(true);
    Log(LogLevel::INFO, prefix_, " 已连接");
    QueueLink(true);
    if (settings_.on_open) Guarded("open", [&] { settings_.on_open(); });
}

void WebSocketSession::HandOverCompleted() {
    if (completed_.empty()) return;
    {
        std::lock_guard lock(dispatch_mutex_);
        if (dispatch_queue_.empty()) {
            dispatch_queue_.swap(completed_);
        } else {
            for (Delivery& delivery : completed_) dispatch_queue_.push_back(std::move(delivery));
        }
    }
    completed_.clear();
    dispatch_cv_.notify_one();
}

void WebSocketSession::QueueLink(bool open) {
    if (!settings_.on_link) return;
    HandOverCompleted();  // the messages received before it go first
    {
        std::lock_guard lock(dispatch_mutex_);
        dispatch_queue_.push_back(
            Delivery{{}, open ? Delivery::Link::kOpened : Delivery::Link::kClosed});
    }
    // A failed attempt ends before the event loop runs, whose pass would wake the thread.
    dispatch_cv_.notify_one();
}

int WebSocketSession::OnReceive(lws* wsi, const void* in, std::size_t len) {
    std::lock_guard lock(receive_mutex_);
    if (close_requested_) return 0;  // the rest of an oversized message is dropped unread
    if (rx_buffer_.size() + len > settings_.timing.max_message_bytes) {
        Log(LogLevel::WARN, prefix_, " message exceeds ", settings_.timing.max_message_bytes,
            " bytes, closing");
        ReportError("WS_MESSAGE_TOO_LARGE", "received message exceeds " +
                                                std::to_string(settings_.timing.max_message_bytes) +
                                                " bytes");
        rx_buffer_.clear();
        rx_buffer_.shrink_to_fit();
        // Closing from inside the receive path breaks the library's parser on large frames:
        // close from the next writable slot instead.
        close_requested_ = true;
        lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
        lws_callback_on_writable(wsi);
        return 0;
    }
    if (in && len) {
        const auto* bytes = static_cast<const uint8_t*>(in);
        rx_buffer_.insert(rx_buffer_.end(), bytes, bytes + len);
    }
    if (lws_is_final_fragment(wsi)) {
        last_rx_ms_.store(NowMs());
        const std::size_t size = rx_buffer_.size() + kQueuedMessageOverheadBytes;
        const std::size_t bound = settings_.timing.max_queued_receive_bytes;
        // Paused before the bytes count, so that the delivery that brings the backlog down
        // always sees the pause and asks for the resume.
        if (!rx_paused_.load() && queued_rx_bytes_.load() + size > bound) {
            rx_paused_.store(true);
            lws_rx_flow_control(wsi, 0);
            Log(LogLevel::WARN, prefix_,
                " receive paused, consumer behind: queued_bytes=", queued_rx_bytes_.load() + size,
                ", bound=", bound);
        }
        queued_rx_bytes_.fetch_add(size);
        // Handed over once per pass of the event loop (HandOverCompleted).
        completed_.push_back(Delivery{std::move(rx_buffer_)});
        rx_buffer_.clear();
    }
    return 0;
}

int WebSocketSession::OnWritable(lws* wsi) {
    // A negative return makes the library close the connection, here with the status set in
    // OnReceive.
    if (close_requested_) return -1;
    // A due ping goes ahead of queued messages. Each writable event makes one write, so anything
    // left asks for another slot.
    if (ping_due_.exchange(false)) {
        // The ping has no payload, but the library still needs LWS_PRE writable bytes before the
        // pointer it is given.
        tx_buffer_.assign(LWS_PRE + 16, 0);
        const int written = lws_write(wsi, tx_buffer_.data() + LWS_PRE, 0, LWS_WRITE_PING);
        if (written < 0) {
            Log(LogLevel::ERROR, kTag, "PING 写入失败");
            return -1;
        }
        last_tx_ms_.store(NowMs());
        Log(LogLevel::INFO, prefix_, " sent websocket ping, written=", written);
        bool more = false;
        {
            std::lock_guard lock(send_mutex_);
            more = !send_queue_.empty();
        }
        if (more) lws_callback_on_writable(wsi);
        return 0;
    }
    std::vector<uint8_t> message;
    bool more = false;
    {
        // Held only while one message is taken out, so senders do not wait for the write itself.
        std::lock_guard lock(send_mutex_);
        if (send_queue_.empty()) return 0;
        message = std::move(send_queue_.front());
        send_queue_.pop_front();
        more = !send_queue_.empty();
    }
    // The library masks the payload in place and needs LWS_PRE bytes in front for the header.
    tx_buffer_.resize(LWS_PRE + message.size());
    // An empty message skips the copy, as its data pointer may be null, and is still sent as an
    // empty frame.
    if (!message.empty()) std::memcpy(tx_buffer_.data() + LWS_PRE, message.data(), message.size());
    const int written =
        lws_write(wsi, tx_buffer_.data() + LWS_PRE, message.size(), LWS_WRITE_BINARY);
    if (written < 0) {
        Log(LogLevel::ERROR, kTag, "写入失败");
        return -1;
    }
    last_tx_ms_.store(NowMs());
    if (message.size() > 1024) {
        Log(LogLevel::DEBUG, kTag, "Sent ", written, "/", message.size(), " bytes");
    }
    if (more) lws_callback_on_writable(wsi);
    return 0;
}

void WebSocketSession::OnPeerClose(const void* in, std::size_t len) {
    uint16_t code = 0;
    std::string reason;
    const auto* bytes = static_cast<const unsigned char*>(in);
    if (bytes && len >= 2) {
        code = static_cast<uint16_t>(bytes[0] * 256 + bytes[1]);
        if (len > 2) reason.assign(reinterpret_cast<const char*>(bytes + 2), len - 2);
    }
    Log(LogLevel::INFO, prefix_, " 对端发起关闭, close_code=", code,
        ", close_reason=", PeerTextForLog(reason));
    close_code_ = code;
    close_reason_ = reason;
    peer_close_.store(true);
}

int WebSocketSession::OnTimer(lws* wsi) {
    if (!running.load() || !connected.load()) return 0;
    const int64_t now = NowMs();
    const int64_t last_rx = last_rx_ms_.load();
    const int threshold = settings_.timing.threshold_ms;
    // While reading is paused for a slow consumer nothing can arrive: that is no dead peer.
    if (threshold > 0 && last_rx != 0 && now - last_rx > threshold && !rx_paused_.load()) {
        Log(LogLevel::WARN, prefix_, " pong/rx timeout, idle_rx_ms=", now - last_rx,
            ", threshold_ms=", threshold, ", force close to surface disconnect");
        ArmTimer(wsi, kTimerParkedMs);
        return -1;
    }
    // The ping is not written here: the flag is picked up by OnWritable, where writes are allowed.
    ping_due_.store(true);
    Log(LogLevel::INFO, prefix_, " websocket ping timer fired, request writable for ping");
    lws_callback_on_writable(wsi);
    // The library's timer fires once, so each tick sets the next.
    ArmTimer(wsi, settings_.timing.ping_interval_ms);
    return 0;
}

void WebSocketSession::OnClosed(lws* wsi) {
    const int fd = static_cast<int>(lws_get_socket_fd(wsi));
    // In the log -2 means there was no descriptor, -1 that the query failed, and other values are
    // the socket's pending error, 0 for none.
    int sock_err = -2;
    const bool fd_valid = fd != -1;
    if (fd_valid) {
        int error = 0;
        socklen_t size = sizeof error;
        sock_err = getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0
                       ? error
                       : -1;
    }
    const int64_t now = NowMs();
    Log(LogLevel::WARN, prefix_, " CLIENT_CLOSED probe sock_err=", sock_err,
        ", fd_valid=", BoolText(fd_valid), ", age_ms=", AgeMs(now, connect_time_ms_.load()),
        ", idle_tx_ms=", AgeMs(now, last_tx_ms_.load()),
        ", idle_rx_ms=", AgeMs(now, last_rx_ms_.load()),
        ", peer_close=", BoolText(peer_close_.load()), ", local=", local_address_,
        ", peer=", peer_address_);
    // Taken and reset together. Without a close frame from the peer they are 0 and empty.
    const uint16_t code = std::exchange(close_code_, 0);
    const std::string reason = std::exchange(close_reason_, std::string());
    {
        // A peer that vanished mid-message leaves a fragment that belongs to no message.
        std::lock_guard lock(receive_mutex_);
        rx_buffer_.clear();
    }
    CloseEvent(code, reason);
}

void WebSocketSession::OnConnectionError(const std::string& text) {
    // CloseEvent guards only the close callback, so this test is needed to keep a second failure
    // event from calling the error callback again.
    if (close_notified_.load()) return;  // one failure report per connection
    Log(LogLevel::ERROR, prefix_, " 连接错误: ", text);
    ReportError("WS_CONNECTION_ERROR", text);
    connected.store(false);
    CloseEvent(0, "connection_error:" + text);
}

void WebSocketSession::CloseEvent(uint16_t code, const std::string& reason) {
    if (close_notified_.exchange(true)) return;
    const bool client_initiated = stopping_.load();
    connected.store(false);
    if (client_initiated) {
        Log(LogLevel::INFO, prefix_, " 已断开(客户端主动关闭)");
    } else {
        Log(LogLevel::WARN, prefix_, " 已断开(远端关闭), close_code=", code,
            ", close_reason=", reason.empty() ? std::string("(empty)") : PeerTextForLog(reason));
    }
    if (!client_initiated) QueueLink(false);
    if (settings_.on_close) {
        Guarded("close", [&] { settings_.on_close(client_initiated, code, reason); });
    }
}

void WebSocketSession::ArmTimer(lws* wsi, int64_t interval_ms) {
    // An interval of 0 or less becomes 1 ms. The library counts in microseconds, so 30000 ms is
    // passed as 30000000.
    if (interval_ms < 1) interval_ms = 1;
    lws_set_timer_usecs(wsi, static_cast<lws_usec_t>(interval_ms) * 1000);
}

}  // namespace talven::net
