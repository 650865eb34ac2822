// WebSocketClientLws: one WebSocket client connection on libwebsockets, with TLS.
//
// Threads: Connect starts two threads per connection. The service thread runs the event loop and
// calls the open, close, error and handshake-header callbacks; the dispatch thread calls the
// message callback with each complete message, and the link callback in order with them (the
// open before the first message, an unexpected close after the last). SendBinary's error
// callback runs on its caller.
//
// Connect is asynchronous and never waits on the network: it only starts the threads. The
// service thread makes the context, resolves the host (on a lookup thread of its own, given up at
// once on Disconnect and past WebSocketTiming::resolve_timeout_ms), then connects to the numeric
// address with the host name as Host, Origin, TLS server name and certificate name. Any failure on
// the way is a failed connection: error callback ("WS_CONNECTION_ERROR"), then close callback.
// True means an attempt is under way (or the client is connected).
//
// Disconnect is synchronous and bounded: it stops both threads (giving up on a stuck service
// thread after about 3 s; a stalled lookup or handshake never holds it), delivers messages
// already received and produces no close event for the connection it closes. Called from one of
// this client's own callbacks, Disconnect cannot wait for its own thread: it then leaves that
// thread to finish and tear down by itself. The destructor also waits for a dispatch thread left
// that way, for as long as the message callback it is in runs.
//
// Callbacks and settings are copied when Connect starts an attempt; set them before Connect.
#pragma once

#include "net/websocket_types.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talven::net {

class WebSocketSession;

class WebSocketClientLws {
  public:
    WebSocketClientLws();
    ~WebSocketClientLws();
    WebSocketClientLws(const WebSocketClientLws&) = delete;
    WebSocketClientLws& operator=(const WebSocketClientLws&) = delete;

    void SetServer(const std::string& host, int port, const std::string& path, bool use_ssl);
    void SetProtocolName(const std::string& name);
    // Liveness and limits; the defaults are the production values.
    void SetTiming(const WebSocketTiming& timing);

    void SetOnOpen(OpenCallback callback);
    void SetOnMessage(MessageCallback callback);
    void SetOnClose(CloseCallback callback);
    void SetOnError(ErrorCallback callback);
    void SetOnAppendHeaders(AppendHeadersCallback callback);
    void SetOnLink(LinkCallback callback);

    bool Connect();
    void Disconnect();
    // Queues one binary frame; false (and SEND_FAIL_NOT_CONNECTED) when not connected.
    bool SendBinary(const std::vector<uint8_t>& data);
    bool IsConnected() const;
    // Bytes of received messages not yet through the message callback (0 without a connection).
    std::size_t PendingReceiveBytes() const;

  private:
    std::shared_ptr<WebSocketSession> CurrentSession() const;
    void DisconnectLocked(const std::shared_ptr<WebSocketSession>& session);
    std::string Prefix() const;

    std::mutex lifecycle_mutex_;  // serialises Connect and Disconnect

    std::string host_;
    std::string path_;
    std::string protocol_name_ = "default-protocol";
    int32_t port_ = 443;
    bool use_ssl_ = true;
    WebSocketTiming timing_;

    OpenCallback on_open_;
    CloseCallback on_close_;
    MessageCallback on_message_;
    ErrorCallback on_error_;
    AppendHeadersCallback on_append_headers_;
    LinkCallback on_link_;

    mutable std::mutex session_mutex_;  // guards session_
    std::shared_ptr<WebSocketSession> session_;
    std::thread service_thread_;
    std::thread dispatch_thread_;
    // A dispatch thread detached by a Disconnect made from one of its own callbacks; it may
    // still be delivering the rest of its batch into the owner (lifecycle_mutex_).
    std::shared_ptr<WebSocketSession> detached_dispatch_;
};

}  // namespace talven::net
