// Process-wide map from a libwebsockets connection to the client state that handles its events.
// A connection that is no longer registered gets no more events handled.
#pragma once

#include <mutex>
#include <unordered_map>

struct lws;

namespace talven::net {

class WebSocketSession;

class ConnectionRegistry {
  public:
    static ConnectionRegistry& Instance();

    // Replaces any entry with the same connection.
    void Add(lws* wsi, WebSocketSession* session);
    // Removes the entry only while it still belongs to `session`: libwebsockets may hand the
    // address of a freed connection to a new one of another client.
    void Remove(lws* wsi, const WebSocketSession* session);
    WebSocketSession* Find(lws* wsi) const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<lws*, WebSocketSession*> entries_;
};

}  // namespace talven::net
