// Keeps TLS handshakes of the process's clients safe from each other's context creations.
//
// libwebsockets 4.1 takes fresh OpenSSL ex-data slots each time it creates a context with TLS,
// and its certificate check finds the connection through the newest slot. A handshake that is in
// flight while another client creates its context would therefore find nothing and fail with
// "connect SSL err 1". So the certificate check of each connection is taken over by our own
// (TakeOverCertificateCheck), which finds what it needs through a slot that never changes, as
// soon as the connection has its SSL object: a handshake is exposed only from the start of its
// attempt to that moment, never while it waits for its peer. The gate covers that short span:
// creations wait for exposed handshakes, handshakes wait for a creation in progress; both waits
// are bounded and run on the clients' own threads, never on a host call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

struct lws;

namespace talven::net {

// Once `wsi` has its SSL object, replaces libwebsockets' certificate check of that connection
// with one that keeps OpenSSL's verdict (chain and host name) and writes the reason of a refusal
// into `*verify_error` (when it is still empty). Returns true once done, false while the
// connection has no SSL object yet. Call on the connection's service thread; `verify_error` must
// live as long as the connection.
bool TakeOverCertificateCheck(lws* wsi, std::string* verify_error);

class TlsContextGate {
  public:
    static TlsContextGate& Instance();

    // Around lws_create_context of a context with TLS.
    void BeginCreation(std::chrono::milliseconds bound);
    void EndCreation();

    // From just before a TLS connection attempt to its end (established, failed or closed).
    void BeginHandshake(std::chrono::milliseconds bound);
    void EndHandshake();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int handshakes_ = 0;
    int creations_waiting_ = 0;
    int creating_ = 0;  // creations under way
};

// One TLS handshake held open in the gate until End() or destruction; End() is idempotent and
// may be called from any thread.
class TlsHandshakeHold {
  public:
    TlsHandshakeHold() = default;
    ~TlsHandshakeHold() { End(); }
    TlsHandshakeHold(const TlsHandshakeHold&) = delete;
    TlsHandshakeHold& operator=(const TlsHandshakeHold&) = delete;

    void Begin(std::chrono::milliseconds bound);
    void End();

  private:
    std::mutex mutex_;
    bool held_ = false;
};

}  // namespace talven::net
