// Keeps TLS context creation and TLS handshakes of all WebSocket clients of the process apart.
//
// libwebsockets 4.1 takes fresh OpenSSL ex-data slots each time it creates a context with TLS,
// and its certificate check finds the connection through the newest slot. A handshake that is in
// flight while another client creates its context therefore finds nothing and fails with
// "connect SSL err 1". Creations wait for handshakes in flight; handshakes wait for a creation in
// progress. Both waits are bounded, so a peer that stalls its handshake delays another client's
// creation by at most the bound and never blocks it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace talven::net {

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
    bool creating_ = false;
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
