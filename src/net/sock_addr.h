// Text form of socket addresses for the connection diagnostics.
#pragma once

#include "platform/sockets.h"

#include <string>

namespace talven::net {

// "address:port" of an IPv4 or IPv6 address (IPv6 without brackets); empty for any other family
// or when the address cannot be converted.
std::string FormatSockAddr(const sockaddr_storage& address);

// "address:port" of the local or the peer end of a connected socket; empty when it is unknown.
std::string LocalAddressOf(int fd);
std::string PeerAddressOf(int fd);

}  // namespace talven::net
