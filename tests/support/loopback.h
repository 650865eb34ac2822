// Loopback ports for tests that need a peer which does not answer.
#pragma once

namespace talven::testing {

// A loopback port that nothing listens on (bound once by us, then released).
int ClosedLoopbackPort();

// Listens on 127.0.0.1:<port> and never accepts: a client's TCP connect completes in the
// backlog, and nothing it sends is ever answered. Closed on destruction.
class SilentLoopbackListener {
  public:
    explicit SilentLoopbackListener(int port);
    ~SilentLoopbackListener();
    SilentLoopbackListener(const SilentLoopbackListener&) = delete;
    SilentLoopbackListener& operator=(const SilentLoopbackListener&) = delete;
    bool ok() const { return ok_; }

  private:
    long long socket_ = -1;
    bool ok_ = false;
};

}  // namespace talven::testing
