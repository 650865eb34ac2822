// The gate between TLS context creations and exposed handshakes, driven directly.
#include "net/tls_context_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace talven::net {
namespace {

using namespace std::chrono_literals;

// A handshake that stays exposed (a TCP connect that never completes) makes two creations give up
// waiting and go ahead together: until the second one has ended too, a new handshake still waits.
TEST(TlsContextGate, HandshakeWaitsUntilEveryCreationThatWentAheadHasEnded) {
    TlsContextGate& gate = TlsContextGate::Instance();
    gate.BeginHandshake(0ms);  // the stalled one
    gate.BeginCreation(1ms);
    gate.BeginCreation(1ms);
    gate.EndHandshake();
    gate.EndCreation();
    auto handshake = std::async(std::launch::async, [&] { gate.BeginHandshake(10s); });
    EXPECT_EQ(handshake.wait_for(300ms), std::future_status::timeout);
    gate.EndCreation();
    EXPECT_EQ(handshake.wait_for(5s), std::future_status::ready);
    gate.EndHandshake();
}

}  // namespace
}  // namespace talven::net
