// LLMClient: the model service's client. One persistent WebSocket connection carries queries,
// pre_volcano_rtc instructions and app heartbeats out, and answers, pongs and pre_volcano_rtc
// answers in. Two threads of its own keep it up: the heartbeat thread pings every 15 s, the
// reconnect thread replaces the socket after a close it did not ask for, with a growing backoff.
//
// Threads: the response, pre_volcano_rtc, error, connection-restored and link callbacks run on the
// client's own threads (the socket's service and dispatch threads, the heartbeat and reconnect
// threads), and the error callback also on a host thread inside SendQuery or SendPreVolcanoRtc
// when the socket refuses a frame. No lock of the client is held while one runs, so a callback may
// call back into the client, Disconnect included: Disconnect from one of the client's own threads
// neither joins that thread nor deadlocks, and once it has begun nothing more is routed, not even
// the rest of a batch of messages already received. The client must not be destroyed on one of
// its own threads: an owner that wants to drop it from a callback checks OnOwnThread and defers.
// Disconnect and the destructor are synchronous and bounded.
//
// Failures: every failed connection attempt, the first and each reconnection, reaches the error
// callback as "WS_CONNECTION_ERROR" (with the transport's text), so an owner learns of each
// failed attempt; reconnection goes on until Disconnect. A received message larger than the
// message limit is reported as "WS_MESSAGE_TOO_LARGE"; the connection is then closed and
// reconnected like after any unexpected close.
#pragma once

#include "llm/llm_response.h"
#include "net/websocket_types.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talven {

namespace net {
class WebSocketClientLws;
}

using ResponseCallback = std::function<void(const LLMResponse& response)>;
using LLMErrorCallback = std::function<void(const std::string& code, const std::string& message)>;
using PreVolcanoRtcCallback = std::function<void(const std::string& message_text)>;
using ConnectionRestoredCallback = std::function<void()>;
// true: the connection opened; false: it was lost, or an attempt failed, without the client asking.
using ConnectionLinkCallback = std::function<void(bool open)>;

// Largest model message when neither the timings nor TALVEN_LLM_MAX_MESSAGE_BYTES say otherwise.
inline constexpr std::size_t kDefaultLLMMaxMessageBytes = std::size_t{8} << 20;

// Timing and limits of the connection upkeep; the defaults are the production values.
struct LLMClientTimings {
    std::chrono::milliseconds heartbeat_interval{15000};
    std::chrono::milliseconds backoff_base{500};
    std::chrono::milliseconds backoff_cap{10000};
    net::WebSocketTiming socket;  // its max_message_bytes is replaced by the one below
    // Largest received message; 0 takes TALVEN_LLM_MAX_MESSAGE_BYTES, else 8 MiB.
    std::size_t max_message_bytes = 0;
    // Runs on the reconnect thread after it has decided to reconnect, before the socket is
    // replaced: lets a test put a Disconnect exactly there.
    std::function<void()> before_reconnect;
};

// The message limit in force: `configured` when not 0, else a positive decimal
// TALVEN_LLM_MAX_MESSAGE_BYTES, else kDefaultLLMMaxMessageBytes.
std::size_t LLMMaxMessageBytes(std::size_t configured);

// min(base * 2^min(max(n, 0), 5), cap): 500, 1000, 2000, 4000, 8000, 10000, 10000, ... ms.
std::int64_t ReconnectBackoffMs(int attempt, const LLMClientTimings& timings = {});

// Completes a host query with the service's defaults; see the .cpp for the rules.
std::string BuildQueryJson(const std::string& input);

class LLMClient {
  public:
    explicit LLMClient(LLMClientTimings timings = {});
    ~LLMClient();
    LLMClient(const LLMClient&) = delete;
    LLMClient& operator=(const LLMClient&) = delete;

    // Stores the endpoint and starts the heartbeat and reconnect threads.
    void Initialize(const std::string& host, int port, const std::string& path, bool use_ssl);
    // Value of the "Cookie:" handshake header from the next connection attempt on.
    void SetCookie(const std::string& cookie);
    void SetResponseCallback(ResponseCallback callback);
    void SetErrorCallback(LLMErrorCallback callback);
    void SetPreVolcanoRtcCallback(PreVolcanoRtcCallback callback);
    // Called on the client's thread, without its locks, when a connection opens after a close
    // the client did not ask for (not after Disconnect).
    void SetConnectionRestoredCallback(ConnectionRestoredCallback callback);
    // Told of every open and every close the client did not ask for (failed attempts included),
    // on the socket's dispatch thread without the client's locks: an open before the first
    // message of that connection, a close after its last. Nothing after Disconnect has begun.
    void SetConnectionLinkCallback(ConnectionLinkCallback callback);

    // Asynchronous: true when connected or when an attempt has started.
    bool Connect();
    bool IsConnected();
    // `sent_on` (optional) receives the number of the socket the query went out on.
    bool SendQuery(const std::string& input_json, std::uint64_t* sent_on = nullptr);
    // Number of the current socket: every connection attempt makes a new one, numbered from 1.
    std::uint64_t SocketNumber() const { return sockets_made.load(); }
    bool SendPreVolcanoRtc(const std::string& request_json);
    // Closes the connection at the client's own request; no reconnection follows. Safe on any
    // thread, the client's own included.
    void Disconnect();
    // True on one of the client's own threads: inside a callback from its socket, or on its
    // heartbeat or reconnect thread. The client must not be destroyed there.
    bool OnOwnThread() const;

    // Sorts one received message into an app pong, a pre_volcano_rtc answer or a model
    // response; the socket calls it, and a fuzzer feeds it text without one.
    void OnSocketMessage(const std::vector<std::uint8_t>& bytes);

  private:
    static constexpr const char* kSubprotocol = "websocket-protocol";

    // Holds ws_mutex. Socket errors raised meanwhile on this thread (SendBinary's, a connection
    // attempt that fails at once) reach error_callback only once it is released, so that the
    // callback may call back into the client.
    class WsLock {
      public:
        explicit WsLock(LLMClient& client);
        ~WsLock();
        WsLock(const WsLock&) = delete;
        WsLock& operator=(const WsLock&) = delete;

      private:
        friend class LLMClient;
        LLMClient& client_;
        std::unique_lock<std::mutex> lock_;
        WsLock* outer_;
        std::vector<std::pair<std::string, std::string>> deferred_;
    };

    enum class ReconnectOutcome { kIssued, kFailed, kCancelled };

    // The timings with the message limit in force applied to the socket.
    static LLMClientTimings WithMessageLimit(LLMClientTimings timings);
    // A fresh socket set up with the stored endpoint; ws_mutex held.
    std::unique_ptr<net::WebSocketClientLws> NewSocketLocked();
    // Puts a fresh socket in place and returns the old one; ws_mutex held.
    std::unique_ptr<net::WebSocketClientLws> ReplaceSocketLocked();
    // Closes a replaced socket, its remaining deliveries done; ws_mutex not held.
    void RetireSocket(std::unique_ptr<net::WebSocketClientLws> old);
    // True inside a callback of this client's socket.
    bool InSocketCallback() const;
    void RegisterSocketHandlersLocked();
    void OnSocketOpen();
    void OnSocketClose(bool client_initiated, std::uint16_t code, const std::string& reason);
    void OnSocketError(const std::string& code, const std::string& message);
    void OnSocketLink(std::uint64_t epoch, bool open);
    void OnSocketMessage(std::uint64_t epoch, const std::vector<std::uint8_t>& bytes);
    void ReportError(const std::string& code, const std::string& message);
    void RouteModelResponse(std::uint64_t epoch, const std::string& text,
                            std::shared_ptr<const Json::Value> parsed);
    void AccumulateAnswer(const LLMResponse& r);

    void StartHeartbeat();
    void StopHeartbeat();
    void HeartbeatLoop();
    void StartReconnectThread();
    void StopReconnectThread();
    void ReconnectLoop();
    ReconnectOutcome Reconnect(std::uint64_t epoch);

    const LLMClientTimings timings_;

    std::unique_ptr<net::WebSocketClientLws> ws;  // guarded by ws_mutex; destroyed last
    // Sockets disconnected from one of their own callbacks, destroyed off them (ws_mutex).
    std::vector<std::unique_ptr<net::WebSocketClientLws>> sockets_disconnected_on_own_thread;
    std::string host;
    std::string path;
    std::string cookie;
    std::int32_t port = 443;
    bool use_ssl = true;
    ResponseCallback response_callback;  // the five guarded by callback_mutex
    LLMErrorCallback error_callback;
    PreVolcanoRtcCallback pre_volcano_rtc_callback;
    ConnectionRestoredCallback restored_callback;
    ConnectionLinkCallback link_callback;
    std::mutex ws_mutex;
    std::mutex callback_mutex;

    std::thread heartbeat_thread;
    std::atomic<bool> heartbeat_running{false};
    std::mutex heartbeat_mutex;
    std::condition_variable heartbeat_cv;

    std::thread reconnect_thread;
    std::mutex reconnect_mutex;
    std::condition_variable reconnect_cv;
    std::atomic<bool> reconnect_running{false};
    std::atomic<bool> reconnect_pending{false};
    std::atomic<bool> disconnecting{false};
    std::int32_t reconnect_attempt = 0;  // guarded by reconnect_mutex
    // Opens of the socket so far, guarded by reconnect_mutex: an attempt that opened before the
    // reconnect thread got the mutex back leaves the counter the open has reset.
    std::uint64_t socket_opens = 0;
    // Raised by every Disconnect under reconnect_mutex: a reconnection decided before it, and
    // messages of a socket registered before it, are dropped.
    std::atomic<std::uint64_t> disconnect_epoch{0};
    // Raised when a socket is replaced from inside one of its own callbacks: what it still
    // delivers is dropped. A socket replaced from elsewhere delivers its backlog before it goes.
    std::atomic<std::uint64_t> socket_generation{0};
    std::atomic<bool> restore_pending{false};  // an unexpected close awaits its reopening
    std::atomic<std::uint64_t> sockets_made{0};
    std::atomic<std::thread::id> heartbeat_thread_id{};
    std::atomic<std::thread::id> reconnect_thread_id{};

    // One streamed answer, for the completion log; touched only on the dispatch thread. Only
    // the start of the content is kept (the log line is capped anyway), with its full size.
    std::string full_content;
    std::size_t full_content_bytes = 0;
    std::string full_trace_id;
    std::string full_session_id;
    std::string full_emotion;
};

}  // namespace talven
