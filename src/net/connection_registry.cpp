/*
 * Keeps a mutex-guarded table from connection to session that holds plain pointers and owns
 * neither side.
 */
#include "net/connection_registry.h"

namespace talven::net {

ConnectionRegistry& ConnectionRegistry::Instance() {
    // Never destroyed: service threads may still look connections up while statics unwind.
    static ConnectionRegistry* registry = new ConnectionRegistry();
    return *registry;
}

void ConnectionRegistry::Add(lws* wsi, WebSocketSession* session) {
    std::lock_guard lock(mutex_);
    entries_[wsi] = session;
}

void ConnectionRegistry::Remove(lws* wsi, const WebSocketSession* session) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(wsi);
    if (it != entries_.end() && it->second == session) entries_.erase(it);
}

// The lock ends with the return, so it covers the lookup but not the caller's use of the session,
// which must still be alive then.
WebSocketSession* ConnectionRegistry::Find(lws* wsi) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(wsi);
    return it == entries_.end() ? nullptr : it->second;
}

}  // namespace talven::net
