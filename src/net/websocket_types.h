// Callback types and settings of the WebSocket client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct lws;

namespace talven::net {

// Each is copyable; an empty one is not called.
using OpenCallback = std::function<void()>;
using MessageCallback = std::function<void(const std::vector<uint8_t>& message)>;
using CloseCallback = std::function<void(bool client_initiated, uint16_t close_code,
                                         const std::string& close_reason)>;
using ErrorCallback = std::function<void(const std::string& code, const std::string& message)>;
// On the dispatch thread, in order with the messages: true once the connection has opened (before
// its first message), false once it has closed without the client asking (after its last one; a
// failed attempt included).
using LinkCallback = std::function<void(bool open)>;
// Appends headers to the opening handshake at *p, never past `end` (use AppendHandshakeHeader);
// false abandons the connection.
using AppendHeadersCallback = std::function<bool(lws* wsi, unsigned char** p, unsigned char* end)>;

struct WebSocketTiming {
    int ping_interval_ms = 15000;
    // Receive-idle limit; 0 or less switches the forced close off.
    int threshold_ms = 45000;
    // Limit for the TCP connect and for the server's answer to the upgrade; 0 keeps the library's.
    unsigned handshake_timeout_s = 0;
    // Limit for the name lookup of the host; a lookup that takes longer fails the attempt.
    int resolve_timeout_ms = 10000;
    // A message growing past this is reported as WS_MESSAGE_TOO_LARGE and closes the connection
    // (1009) instead of exhausting memory.
    std::size_t max_message_bytes = std::size_t{64} << 20;
    // Received messages waiting for the message callback: past this many bytes the service
    // thread stops reading (TCP pushes back on the peer) until delivery has brought the backlog
    // down to half of it. Nothing is lost, and a slow consumer is not mistaken for a dead peer.
    std::size_t max_queued_receive_bytes = std::size_t{16} << 20;
};

}  // namespace talven::net
