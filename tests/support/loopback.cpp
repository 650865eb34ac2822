#include "loopback.h"

// The Berkeley socket calls are the same on both; only headers, closing and start-up differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace talven::testing {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
using AddressLength = int;
void CloseSocket(Socket s) {
    closesocket(s);
}
// Winsock counts start-ups; one that is never cleaned up keeps it usable for the whole test.
bool StartSockets() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
using AddressLength = socklen_t;
void CloseSocket(Socket s) {
    close(s);
}
bool StartSockets() {
    return true;
}
#endif

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

int ClosedLoopbackPort() {
    if (!StartSockets()) return 0;
    const Socket s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == kNoSocket) return 0;
    sockaddr_in address = Loopback(0);
    AddressLength size = sizeof address;
    const bool bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    CloseSocket(s);
    return bound ? ntohs(address.sin_port) : 0;
}

SilentLoopbackListener::SilentLoopbackListener(int port) {
    if (!StartSockets()) return;
    const Socket s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == kNoSocket) return;
    socket_ = static_cast<long long>(s);
    // The port was just released by a peer whose connections may linger in TIME_WAIT.
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    const sockaddr_in address = Loopback(port);
    ok_ = bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          listen(s, 8) == 0;
}

SilentLoopbackListener::~SilentLoopbackListener() {
    if (socket_ != -1) CloseSocket(static_cast<Socket>(socket_));
}

}  // namespace talven::testing
