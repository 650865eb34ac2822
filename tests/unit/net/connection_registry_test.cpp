#include "net/connection_registry.h"

#include <gtest/gtest.h>

namespace talven::net {
namespace {

// Only the addresses matter to the registry.
lws* Wsi(std::uintptr_t n) {
    return reinterpret_cast<lws*>(n);
}
WebSocketSession* Session(std::uintptr_t n) {
    return reinterpret_cast<WebSocketSession*>(n);
}

TEST(ConnectionRegistryTest, StaleRemovalKeepsEntryOfNewOwnerOfReusedAddress) {
    ConnectionRegistry& registry = ConnectionRegistry::Instance();
    // Client A's connection was freed and its address handed to client B's new connection.
    registry.Add(Wsi(0x1000), Session(0xa));
    registry.Add(Wsi(0x1000), Session(0xb));
    registry.Remove(Wsi(0x1000), Session(0xa));
    EXPECT_EQ(registry.Find(Wsi(0x1000)), Session(0xb));
    registry.Remove(Wsi(0x1000), Session(0xb));
    EXPECT_EQ(registry.Find(Wsi(0x1000)), nullptr);
}

}  // namespace
}  // namespace talven::net
