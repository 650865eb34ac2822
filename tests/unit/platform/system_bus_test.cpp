// The bus client against scripted peers that misbehave the ways a broken or hostile bus could.
// The real bus daemon is met in the RealtimeKit integration test.
#include "platform/dbus/system_bus.h"

#include "dev_service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace talven::platform::dbus {
namespace {

using namespace std::chrono_literals;
using Bytes = std::string;

// A method return for serial 1 (the client's Hello) and a signal with no header fields.
const Bytes kHelloReply("l\2\0\1\0\0\0\0\2\0\0\0\10\0\0\0\5\1u\0\1\0\0\0", 24);
const Bytes kSignal("l\4\0\1\0\0\0\0\3\0\0\0\0\0\0\0", 16);

// Answers the client's AUTH line with `auth_reply`, sends `then` and, unless told to hang up,
// reads until the client goes.
struct Script {
    const char* name;
    Bytes auth_reply;
    Bytes then;
    bool hang_up = false;
    const char* error;  // nullptr: the connection opens
};

class ScriptedBus {
  public:
    ScriptedBus(const std::string& path, Script script) : script_(std::move(script)) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        peer_ = std::thread([this] { Serve(); });
    }
    ~ScriptedBus() {
        peer_.join();
        close(listener_);
    }

  private:
    // Reads what there is, for at most `timeout`; false once the client has gone.
    static bool Read(int fd, std::string* into, std::chrono::milliseconds timeout) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return true;
        char buffer[512];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        into->append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    void Serve() {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 3000) <= 0) return;
        const int fd = accept(listener_, nullptr, nullptr);
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (received.find("\r\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            if (!Read(fd, &received, 100ms)) break;
        }
        send(fd, script_.auth_reply.data(), script_.auth_reply.size(), MSG_NOSIGNAL);
        send(fd, script_.then.data(), script_.then.size(), MSG_NOSIGNAL);
        if (!script_.hang_up) {
            while (std::chrono::steady_clock::now() < deadline && Read(fd, &received, 100ms)) {
            }
        }
        close(fd);
    }

    Script script_;
    int listener_ = -1;
    std::thread peer_;
};

TEST(SystemBusConnection, OpensOnlyOnAWellBehavedBusAndEndsByItsDeadline) {
    const Bytes ok = "OK 0123456789abcdef0123456789abcdef\r\n";
    // A header announcing 1 GiB of body.
    const Bytes huge("l\2\0\1\0\0\0\x40\2\0\0\0\0\0\0\0", 16);
    const Script scripts[] = {
        {"well behaved", ok, kHelloReply, false, nullptr},
        {"a signal before the reply", ok, kSignal + kHelloReply, false, nullptr},
        {"refused", "REJECTED EXTERNAL\r\n", "", false, "authentication refused: REJECTED"},
        {"endless auth line", Bytes(600, 'A'), "", false, "authentication reply too long"},
        {"hangs up after OK", ok, "", true, "the bus closed the connection"},
        {"huge message", ok, huge, false, "message too large"},
        {"silent after OK", ok, "", false, "no reply in time"},
        {"garbage", ok, Bytes(16, 'x'), false, "bad byte order mark"},
    };
    for (const Script& script : scripts) {
        const testing::ScratchDir dir("talven-bus");
        const std::string path = dir.path() + "/bus";
        const ScriptedBus bus(path, script);
        const testing::ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path);
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        const auto connection = SystemBusConnection::Open(start + 500ms, &error);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, 1s) << script.name;
        if (script.error == nullptr) {
            EXPECT_TRUE(connection) << script.name << ": " << error;
        } else {
            EXPECT_FALSE(connection) << script.name;
            EXPECT_NE(error.find(script.error), std::string::npos) << script.name << ": " << error;
        }
    }
}

}  // namespace
}  // namespace talven::platform::dbus
