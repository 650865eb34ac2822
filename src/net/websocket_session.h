// State of one connection attempt of a WebSocketClientLws: its libwebsockets context and
// connection, the queues, the flags and time stamps, and the event handler that drives them.
//
// The session is shared by the client and its two threads, so a service thread that Disconnect
// had to leave behind keeps only the session alive, never the client, and destroys the context
// itself once it gets out of the event loop.
#pragma once

#include "net/tls_context_gate.h"
#include "net/websocket_types.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct lws;
struct lws_context;
struct lws_protocols;

namespace talven::net {

struct WebSocketSettings {
    std::string host;
    std::string path;
    std::string protocol_name;
    int32_t port = 443;
    bool use_ssl = true;
    WebSocketTiming timing;
    OpenCallback on_open;
    CloseCallback on_close;
    MessageCallback on_message;
    ErrorCallback on_error;
    AppendHeadersCallback on_append_headers;
    LinkCallback on_link;
};

class WebSocketSession {
  public:
    explicit WebSocketSession(WebSocketSettings settings);
    ~WebSocketSession();
    WebSocketSession(const WebSocketSession&) = delete;
    WebSocketSession& operator=(const WebSocketSession&) = delete;

    // "[WebSocketClientLws][host:port]"
    const std::string& prefix() const { return prefix_; }
    const WebSocketSettings& settings() const { return settings_; }
    lws_protocols* protocols() { return protocols_.data(); }

    // Context and connection, set by Connect before the threads start.
    void SetContext(lws_context* context);
    void SetConnection(lws* wsi);
    lws* connection() const { return wsi_.load(); }
    // Wakes the event loop from any thread (no-op once the context is gone).
    void Wake();
    // Takes the context out for destruction; null when it is already gone.
    lws_context* TakeContext();

    // Service thread: makes the context, resolves the host, starts the connection, then runs the
    // event loop. A failure on the way is a failed connection (error, then close event).
    void ServiceLoop();
    void DispatchLoop();

    // Marks the service thread abandoned unless it has already finished; true when abandoned,
    // in which case the thread destroys the context on its way out.
    bool AbandonServiceThread();
    // Waits up to `timeout_ms` for the service thread to leave its loop.
    bool WaitServiceDone(int timeout_ms);
    // Waits up to `timeout_ms` for the dispatch thread to deliver its last message.
    bool WaitDispatchDone(int timeout_ms);
    bool OnServiceThread() const { return service_thread_id_.load() == std::this_thread::get_id(); }
    bool OnDispatchThread() const {
        return dispatch_thread_id_.load() == std::this_thread::get_id();
    }

    // Owner-side operations.
    bool QueueMessage(const std::vector<uint8_t>& data);
    void BeginStop();     // Disconnect's flags: stopping, not running, not connected
    void WakeDispatch();  // wake-up that cannot be lost
    void ClearQueues();
    // Bytes of received messages not yet through the message callback.
    std::size_t queued_receive_bytes() const { return queued_rx_bytes_.load(); }
    void ReportError(const std::string& code, const std::string& message);

    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};
    // Held from the start of a TLS attempt until it is established, fails or is stopped.
    TlsHandshakeHold tls_handshake;

    // The libwebsockets protocol callback of every client context.
    static int OnEvent(lws* wsi, int reason, void* user, void* in, std::size_t len);

  private:
    // Context, lookup and connect; the context or null after a failure or a stop.
    lws_context* Open();
    // Takes the certificate check of the connection over once its SSL object exists.
    void ProtectHandshake();
    int HandleEvent(lws* wsi, int reason, void* in, std::size_t len);
    void OnEstablished(lws* wsi);
    int OnReceive(lws* wsi, const void* in, std::size_t len);
    int OnWritable(lws* wsi);
    void OnPeerClose(const void* in, std::size_t len);
    int OnTimer(lws* wsi);
    void OnClosed(lws* wsi);
    void OnConnectionError(const std::string& text);
    void CloseEvent(uint16_t code, const std::string& reason);
    void ArmTimer(lws* wsi, int64_t interval_ms);
    // Queues the open (true) or the close (false) for the dispatch thread, behind the messages
    // received before it.
    void QueueLink(bool open);
    // Service thread: moves the messages completed so far behind the dispatch queue and wakes
    // the dispatch thread.
    void HandOverCompleted();
    // Dispatch thread: one message is through the callback; asks for reading to resume once the
    // backlog is down to half the bound.
    void Delivered(std::size_t bytes);
    // Service thread, outside the library's callbacks: resumes reading when asked to.
    void ResumeReadingIfWanted();

    const WebSocketSettings settings_;
    const std::string prefix_;
    std::string protocol_name_storage_;
    std::vector<lws_protocols> protocols_;

    std::mutex context_mutex_;  // guards context_ against a wake-up racing its destruction
    lws_context* context_ = nullptr;
    std::atomic<lws*> wsi_{nullptr};

    std::atomic<bool> stopping_{false};
    std::atomic<bool> close_notified_{false};
    std::atomic<bool> peer_close_{false};
    std::atomic<bool> ping_due_{false};
    std::atomic<int64_t> connect_time_ms_{0};
    std::atomic<int64_t> last_tx_ms_{0};
    std::atomic<int64_t> last_rx_ms_{0};

    // Service thread only.
    uint16_t close_code_ = 0;
    std::string close_reason_;
    std::string local_address_;
    std::string peer_address_;
    std::string address_;  // numeric address of the host, kept for the connect call
    std::string tls_verify_error_;
    bool certificate_check_ours_ = false;
    bool established_ = false;
    bool close_requested_ = false;  // an oversized message: close at the next writable slot
    std::vector<unsigned char> tx_buffer_;

    std::mutex send_mutex_;  // guards send_queue_
    std::deque<std::vector<uint8_t>> send_queue_;
    std::mutex receive_mutex_;  // guards rx_buffer_
    std::vector<uint8_t> rx_buffer_;
    std::mutex dispatch_mutex_;  // guards dispatch_queue_ and dispatch_done_
    std::condition_variable dispatch_cv_;
    bool dispatch_done_ = false;
    // A delivery is a message, or the connection's open or close when it has no bytes.
    struct Delivery {
        std::vector<uint8_t> message;
        enum class Link { kNone, kOpened, kClosed } link = Link::kNone;
    };
    std::deque<Delivery> dispatch_queue_;
    // Service thread only: the messages completed in this pass of the event loop, handed to the
    // dispatch thread at its end with one lock and one wake-up, not one per message.
    std::deque<Delivery> completed_;
    std::atomic<std::size_t> queued_rx_bytes_{0};
    std::atomic<bool> rx_paused_{false};  // changed by the service thread only
    std::atomic<bool> resume_wanted_{false};

    std::mutex service_state_mutex_;  // guards service_done_ and service_abandoned_
    std::condition_variable service_done_cv_;
    bool service_done_ = false;
    bool service_abandoned_ = false;
    std::atomic<std::thread::id> service_thread_id_{};
    std::atomic<std::thread::id> dispatch_thread_id_{};
};

}  // namespace talven::net
