// LLMClient: the model service's client. One persistent WebSocket connection carries queries,
// pre_volcano_rtc instructions and app heartbeats out, and answers, pongs and pre_volcano_rtc
// answers in. Two threads of its own keep it up: the heartbeat thread pings every 15 s, the
// reconnect thread replaces the socket after a close it did not ask for, with a growing backoff.
//
// Threads: the response, pre_volcano_rtc and error callbacks run on the socket's threads (the
// error callback also inside SendQuery when the socket refuses a frame); they must not call back
// into the client synchronously. Disconnect and the destructor are synchronous and bounded.
#pragma once

#include "llm/llm_response.h"
#include "net/websocket_types.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talven {

namespace net {
class WebSocketClientLws;
}

using ResponseCallback = std::function<void(const LLMResponse& response)>;
using LLMErrorCallback = std::function<void(const std::string& code, const std::string& message)>;
using PreVolcanoRtcCallback = std::function<void(const std::string& message_text)>;

// Timing of the connection upkeep; the defaults are the production values.
struct LLMClientTimings {
    std::chrono::milliseconds heartbeat_interval{15000};
    std::chrono::milliseconds backoff_base{500};
    std::chrono::milliseconds backoff_cap{10000};
    net::WebSocketTiming socket;
};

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
    // Called on the socket's thread when a connection opens after one closed unexpectedly:
    // whatever was in flight on the lost connection will not be answered.
    void SetConnectionRestoredCallback(std::function<void()> callback);

    // Asynchronous: true when connected or when an attempt has started.
    bool Connect();
    bool IsConnected();
    bool SendQuery(const std::string& input_json);
    bool SendPreVolcanoRtc(const std::string& request_json);
    // Closes the connection at the client's own request; no reconnection follows.
    void Disconnect();

    // Sorts one received message into an app pong, a pre_volcano_rtc answer or a model
    // response; the socket calls it, and a fuzzer feeds it text without one.
    void OnSocketMessage(const std::vector<std::uint8_t>& bytes);

  private:
    static constexpr const char* kSubprotocol = "websocket-protocol";

    // A fresh socket set up with the stored endpoint; ws_mutex held.
    std::unique_ptr<net::WebSocketClientLws> NewSocketLocked();
    void RegisterSocketHandlersLocked();
    void OnSocketOpen();
    void OnSocketClose(bool client_initiated, std::uint16_t code, const std::string& reason);
    void OnSocketError(const std::string& code, const std::string& message);
    void ReportError(const std::string& code, const std::string& message);
    void RouteModelResponse(const std::string& text);

    void StartHeartbeat();
    void StopHeartbeat();
    void HeartbeatLoop();
    void StartReconnectThread();
    void StopReconnectThread();
    void ReconnectLoop();
    bool Reconnect();

    const LLMClientTimings timings_;

    std::unique_ptr<net::WebSocketClientLws> ws;  // guarded by ws_mutex; destroyed last
    std::string host;
    std::string path;
    std::string cookie;
    std::int32_t port = 443;
    bool use_ssl = true;
    ResponseCallback response_callback;  // the three guarded by callback_mutex
    LLMErrorCallback error_callback;
    PreVolcanoRtcCallback pre_volcano_rtc_callback;
    std::function<void()> connection_restored_callback;
    std::atomic<bool> connection_lost{false};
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

    // One streamed answer, for the completion log; touched only on the dispatch thread.
    std::string full_content;
    std::string full_trace_id;
    std::string full_session_id;
    std::string full_emotion;
};

}  // namespace talven
