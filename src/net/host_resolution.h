// Name resolution that nobody has to wait out.
//
// getaddrinfo cannot be interrupted, and a resolver that never answers holds its caller for as
// long as the system's resolver settings allow (seconds to minutes). A HostResolution runs the
// lookup on a detached thread of its own and hands the answer over through shared state, so the
// thread that wants the address waits in short slices it can give up at any time, and dropping
// the HostResolution while the lookup still runs costs nothing: the lookup thread finishes on its
// own later and touches only the shared state. A numeric address is answered at once, without a
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace talven::net {

class HostResolution {
  public:
    enum class State { kPending, kResolved, kFailed };

    // Starts resolving `host` (a name or a numeric IPv4/IPv6 address) for a TCP connection.
    explicit HostResolution(const std::string& host);
    ~HostResolution();
    HostResolution(const HostResolution&) = delete;
    HostResolution& operator=(const HostResolution&) = delete;

    // Waits at most `timeout` for the answer.
    State Wait(std::chrono::milliseconds timeout);
    // Numeric text of the address to connect to (IPv4 preferred), once resolved.
    std::string address() const;
    // Why the lookup failed, once failed.
    std::string error() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace talven::net
