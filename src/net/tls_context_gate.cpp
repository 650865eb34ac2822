#include "net/tls_context_gate.h"

namespace talven::net {

TlsContextGate& TlsContextGate::Instance() {
    static TlsContextGate gate;
    return gate;
}

void TlsContextGate::BeginCreation(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    ++creations_waiting_;
    // Past the bound the creation goes ahead: a stalled handshake must not block it for good.
    changed_.wait_for(lock, bound, [this] { return handshakes_ == 0 && !creating_; });
    --creations_waiting_;
    creating_ = true;
}

void TlsContextGate::EndCreation() {
    {
        std::lock_guard lock(mutex_);
        creating_ = false;
    }
    changed_.notify_all();
}

void TlsContextGate::BeginHandshake(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // Waiting creations go first, or a steady stream of handshakes could starve them.
    changed_.wait_for(lock, bound, [this] { return !creating_ && creations_waiting_ == 0; });
    ++handshakes_;
}

void TlsContextGate::EndHandshake() {
    {
        std::lock_guard lock(mutex_);
        if (handshakes_ > 0) --handshakes_;
    }
    changed_.notify_all();
}

void TlsHandshakeHold::Begin(std::chrono::milliseconds bound) {
    std::lock_guard lock(mutex_);
    if (held_) return;
    TlsContextGate::Instance().BeginHandshake(bound);
    held_ = true;
}

void TlsHandshakeHold::End() {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    held_ = false;
    TlsContextGate::Instance().EndHandshake();
}

}  // namespace talven::net
