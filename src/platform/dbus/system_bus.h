// A client connection to the system message bus for a few method calls in a row on the calling
// thread. It has no thread of its own, and every step (connect, authentication, each call) ends
// by the caller's deadline, so a bus that hangs cannot hold the caller longer.
#pragma once

#include "platform/dbus/message.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talven::platform::dbus {

using Deadline = std::chrono::steady_clock::time_point;

// The Unix socket addresses a bus address names ("unix:path=..." or "unix:abstract=..." entries,
// separated by ';', values %-escaped), in order; an abstract one starts with a NUL. Entries of
// other transports are left out.
std::vector<std::string> UnixSocketAddresses(std::string_view bus_address);

class SystemBusConnection {
  public:
    // Connects to the bus that DBUS_SYSTEM_BUS_ADDRESS names, else to the standard system bus
    // socket, authenticates as this process's user and registers; nullptr and the reason in
    // `error` when any of that fails or the deadline passes.
    static std::unique_ptr<SystemBusConnection> Open(Deadline deadline, std::string* error);

    ~SystemBusConnection();
    SystemBusConnection(const SystemBusConnection&) = delete;
    SystemBusConnection& operator=(const SystemBusConnection&) = delete;

    // Sends `call` and waits for its reply, a method return or an error; other messages that
    // come meanwhile (signals) are dropped. nullopt and the reason when the connection fails or
    // the deadline passes first.
    std::optional<Message> Call(const MethodCall& call, Deadline deadline, std::string* error);

  private:
    explicit SystemBusConnection(int socket) : socket_(socket) {}

    bool Authenticate(Deadline deadline, std::string* error);
    bool Send(std::string_view bytes, Deadline deadline, std::string* error);
    // Reads more into received_; false on end of stream, an error or the deadline.
    bool ReadMore(Deadline deadline, std::string* error);
    std::optional<Message> Receive(Deadline deadline, std::string* error);

    int socket_;
    std::uint32_t next_serial_ = 1;
    std::vector<std::uint8_t> received_;  // read but not yet taken as a message
};

}  // namespace talven::platform::dbus
