/*
 * Checks the text form of socket addresses: numeric IP, colon and port for IPv4 and IPv6, and an
 * empty string for a Unix address.
 */
#include "net/sock_addr.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#endif

namespace talven::net {
namespace {

TEST(SockAddrTest, FormatsIpv4AndIpv6WithPortAndNothingElse) {
    sockaddr_storage v4{};
    auto& in4 = reinterpret_cast<sockaddr_in&>(v4);
    in4.sin_family = AF_INET;
    // Ports are stored in network byte order, so the formatter has to convert them back.
    in4.sin_port = htons(443);
    inet_pton(AF_INET, "192.0.2.7", &in4.sin_addr);
    EXPECT_EQ(FormatSockAddr(v4), "192.0.2.7:443");

    sockaddr_storage v6{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(v6);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(8443);
    inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
    // IPv6 gets no brackets: the port is what follows the last colon.
    EXPECT_EQ(FormatSockAddr(v6), "2001:db8::1:8443");

    sockaddr_storage unix_address{};
    unix_address.ss_family = AF_UNIX;
    EXPECT_EQ(FormatSockAddr(unix_address), "");
}

}  // namespace
}  // namespace talven::net
