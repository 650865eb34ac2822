#include "platform/dbus/system_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace talven::platform::dbus {
namespace {

constexpr const char* kDefaultSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";
// The server's answer to AUTH is one short line; a longer one is not a bus.
constexpr std::size_t kMaxAuthLine = 512;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> Unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        if (i + 2 >= value.size()) return std::nullopt;
        const int high = HexDigit(value[i + 1]);
        const int low = HexDigit(value[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

int RemainingMs(Deadline deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Waits until `socket` is ready for `events`; false when the deadline passes first.
bool WaitFor(int socket, short events, Deadline deadline) {
    for (;;) {
        pollfd entry{socket, events, 0};
        const int ready = poll(&entry, 1, RemainingMs(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

int ConnectUnix(const std::string& address, Deadline deadline, std::string* error) {
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    if (address.empty() || address.size() >= sizeof target.sun_path) {
        *error = "bad socket path";
        return -1;
    }
    std::memcpy(target.sun_path, address.data(), address.size());
    // An abstract address's length is exact; a path is NUL-terminated.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                                    address.size() + (address[0] == '\0' ? 0 : 1));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), length) == 0) return fd;
    if (errno == EINPROGRESS || errno == EAGAIN) {
        int result = 0;
        socklen_t size = sizeof result;
        if (WaitFor(fd, POLLOUT, deadline) &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) == 0 && result == 0) {
            return fd;
        }
        *error = result != 0 ? std::string("connect: ") + std::strerror(result)
                             : std::string("connect: timed out");
    } else {
        *error = std::string("connect: ") + std::strerror(errno);
    }
    close(fd);
    return -1;
}

bool Fail(std::string* error, std::string reason) {
    *error = std::move(reason);
    return false;
}

}  // namespace

std::vector<std::string> UnixSocketAddresses(std::string_view bus_address) {
    std::vector<std::string> addresses;
    while (!bus_address.empty()) {
        const std::size_t end = std::min(bus_address.find(';'), bus_address.size());
        std::string_view entry = bus_address.substr(0, end);
        bus_address.remove_prefix(std::min(end + 1, bus_address.size()));
        if (!entry.starts_with("unix:")) continue;
        entry.remove_prefix(5);
        while (!entry.empty()) {
            const std::size_t comma = std::min(entry.find(','), entry.size());
            const std::string_view pair = entry.substr(0, comma);
            entry.remove_prefix(std::min(comma + 1, entry.size()));
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos) continue;
            const std::string_view key = pair.substr(0, equals);
            const std::optional<std::string> value = Unescape(pair.substr(equals + 1));
            if (!value || value->empty()) continue;
            if (key == "path") {
                addresses.push_back(*value);
                break;
            }
            if (key == "abstract") {
                addresses.push_back(std::string(1, '\0') + *value);
                break;
            }
        }
    }
    return addresses;
}

std::unique_ptr<SystemBusConnection> SystemBusConnection::Open(Deadline deadline,
                                                               std::string* error) {
    const char* configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string address =
        configured != nullptr && *configured != '\0' ? configured : kDefaultSystemBusAddress;
    const std::vector<std::string> sockets = UnixSocketAddresses(address);
    if (sockets.empty()) {
        *error = "no Unix socket in the bus address";
        return nullptr;
    }
    for (const std::string& socket_address : sockets) {
        const int fd = ConnectUnix(socket_address, deadline, error);
        if (fd < 0) continue;
        std::unique_ptr<SystemBusConnection> connection(new SystemBusConnection(fd));
        if (!connection->Authenticate(deadline, error)) return nullptr;
        const MethodCall hello{
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", {}};
        const std::optional<Message> reply = connection->Call(hello, deadline, error);
        if (!reply) return nullptr;
        if (reply->type == MessageType::kError) {
            *error = "Hello refused: " + reply->error_name;
            return nullptr;
        }
        return connection;
    }
    return nullptr;
}

SystemBusConnection::~SystemBusConnection() {
    close(socket_);
}

bool SystemBusConnection::Authenticate(Deadline deadline, std::string* error) {
    // A NUL first (credentials travel with the socket itself on Linux), then the uid as the
    // identity for EXTERNAL, hex-encoded decimal.
    std::string request(1, '\0');
    request += "AUTH EXTERNAL ";
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char digit : std::to_string(getuid())) {
        request += kHex[static_cast<unsigned char>(digit) >> 4];
        request += kHex[static_cast<unsigned char>(digit) & 0x0F];
    }
    request += "\r\n";
    if (!Send(request, deadline, error)) return false;

    for (;;) {
        const auto newline = std::find(received_.begin(), received_.end(), '\n');
        if (newline != received_.end()) {
            const std::string line(received_.begin(), newline);
            received_.erase(received_.begin(), newline + 1);
            if (!line.starts_with("OK ")) {
                return Fail(error, "authentication refused: " + line.substr(0, 80));
            }
            return Send("BEGIN\r\n", deadline, error);
        }
        if (received_.size() > kMaxAuthLine) return Fail(error, "authentication reply too long");
        if (!ReadMore(deadline, error)) return false;
    }
}

bool SystemBusConnection::Send(std::string_view bytes, Deadline deadline, std::string* error) {
    while (!bytes.empty()) {
        const ssize_t sent = send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(socket_, POLLOUT, deadline)) return Fail(error, "send: timed out");
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET) {
            return Fail(error, "the bus closed the connection");
        }
        return Fail(error, std::string("send: ") + std::strerror(errno));
    }
    return true;
}

bool SystemBusConnection::ReadMore(Deadline deadline, std::string* error) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = recv(socket_, buffer, sizeof buffer, 0);
        if (got > 0) {
            received_.insert(received_.end(), buffer, buffer + got);
            return true;
        }
        if (got == 0) return Fail(error, "the bus closed the connection");
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return Fail(error, "the bus closed the connection");
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return Fail(error, std::string("recv: ") + std::strerror(errno));
        }
        if (!WaitFor(socket_, POLLIN, deadline)) return Fail(error, "no reply in time");
    }
}

std::optional<Message> SystemBusConnection::Receive(Deadline deadline, std::string* error) {
    while (received_.size() < kFixedHeaderSize) {
        if (!ReadMore(deadline, error)) return std::nullopt;
    }
    const std::optional<std::size_t> length = MessageLength(received_, error);
    if (!length) return std::nullopt;
    while (received_.size() < *length) {
        if (!ReadMore(deadline, error)) return std::nullopt;
    }
    std::optional<Message> message = DecodeMessage(std::span(received_).first(*length), error);
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(*length));
    return message;
}

std::optional<Message> SystemBusConnection::Call(const MethodCall& call, Deadline deadline,
                                                 std::string* error) {
    const std::uint32_t serial = next_serial_++;
    const std::vector<std::uint8_t> bytes = EncodeMethodCall(call, serial);
    if (!Send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), deadline,
              error)) {
        return std::nullopt;
    }
    for (;;) {
        std::optional<Message> message = Receive(deadline, error);
        if (!message) return std::nullopt;
        const bool reply =
            message->type == MessageType::kMethodReturn || message->type == MessageType::kError;
        if (reply && message->reply_serial == serial) return message;
    }
}

}  // namespace talven::platform::dbus
