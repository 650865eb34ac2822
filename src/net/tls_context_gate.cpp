#include "net/tls_context_gate.h"

#include "net/tls_trust.h"

#include <libwebsockets.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace talven::net {
namespace {

// Our own slot for the refusal reason, taken once for the whole process.
int VerifyErrorSlot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

int CheckCertificate(int preverify_ok, X509_STORE_CTX* store) {
    if (preverify_ok) return 1;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* error =
        ssl ? static_cast<std::string*>(SSL_get_ex_data(ssl, VerifyErrorSlot())) : nullptr;
    if (error && error->empty()) *error = DescribeVerifyError(X509_STORE_CTX_get_error(store));
    return 0;
}

}  // namespace

bool TakeOverCertificateCheck(lws* wsi, std::string* verify_error) {
    SSL* ssl = wsi ? lws_get_ssl(wsi) : nullptr;
    if (!ssl) return false;
    const int slot = VerifyErrorSlot();
    if (slot >= 0) SSL_set_ex_data(ssl, slot, verify_error);
    SSL_set_verify(ssl, SSL_VERIFY_PEER, &CheckCertificate);
    return true;
}

TlsContextGate& TlsContextGate::Instance() {
    // Never destroyed: the HTTP client performs its last transfers while static objects are
    // destroyed at exit, and this gate may have been made after it.
    static TlsContextGate* gate = new TlsContextGate;
    return *gate;
}

void TlsContextGate::BeginCreation(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    ++creations_waiting_;
    // Past the bound the creation goes ahead: a stalled handshake must not block it for good.
    changed_.wait_for(lock, bound, [this] { return handshakes_ == 0 && creating_ == 0; });
    --creations_waiting_;
    // Counted, not flagged: past the bound several may be under way at once.
    ++creating_;
}

void TlsContextGate::EndCreation() {
    {
        std::lock_guard lock(mutex_);
        if (creating_ > 0) --creating_;
    }
    changed_.notify_all();
}

void TlsContextGate::BeginHandshake(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // Waiting creations go first, or a steady stream of handshakes could starve them.
    changed_.wait_for(lock, bound, [this] { return creating_ == 0 && creations_waiting_ == 0; });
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
