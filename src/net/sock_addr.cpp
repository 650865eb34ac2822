/*
 * Turns the local or peer address of a socket into text. Both lookups fill a zeroed storage struct
 * from the descriptor and share one formatter, and a failure at either step comes back as an empty
 * string.
 */
#include "net/sock_addr.h"

namespace talven::net {

std::string FormatSockAddr(const sockaddr_storage& address) {
    // The longest IPv6 text takes 46 bytes with its terminator, so either family fits.
    char text[65] = {};
    unsigned port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (!inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return {};
        // Ports are stored in network byte order: bytes 01 BB must read as 443.
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (!inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return {};
        port = ntohs(v6.sin6_port);
    } else {
        return {};
    }
    return std::string(text) + ":" + std::to_string(port);
}

std::string LocalAddressOf(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
    return FormatSockAddr(address);
}

std::string PeerAddressOf(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
    return FormatSockAddr(address);
}

}  // namespace talven::net
