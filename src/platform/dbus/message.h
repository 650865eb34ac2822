// The D-Bus wire format, as far as a client that makes method calls with basic arguments needs
// it: method calls out, and the messages that come back (returns, errors, signals) in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace talven::platform::dbus {

// One argument of a call: D-Bus types 'u', 'i', 't' and 's'.
using Argument = std::variant<std::uint32_t, std::int32_t, std::uint64_t, std::string>;

struct MethodCall {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    std::vector<Argument> arguments;
};

enum class MessageType : std::uint8_t {
    kMethodCall = 1,
    kMethodReturn = 2,
    kError = 3,
    kSignal = 4,
};

// A received message: its header fields and its body, still marshalled.
struct Message {
    MessageType type = MessageType::kMethodCall;
    bool big_endian = false;
    std::uint32_t serial = 0;
    std::optional<std::uint32_t> reply_serial;
    std::string error_name;
    std::string signature;
    std::vector<std::uint8_t> body;
};

// Far more than any reply a client of the system services here receives; a peer that announces
// more is not read.
constexpr std::size_t kMaxMessageSize = 64 * 1024;
// The fixed part of every message, which announces the length of the rest.
constexpr std::size_t kFixedHeaderSize = 16;

// The marshalled call, numbered `serial` (never 0).
std::vector<std::uint8_t> EncodeMethodCall(const MethodCall& call, std::uint32_t serial);

// The whole length of the message that starts with these kFixedHeaderSize bytes, or nullopt and
// the reason when they are not the start of a message or it would exceed kMaxMessageSize.
std::optional<std::size_t> MessageLength(std::span<const std::uint8_t> fixed_header,
                                         std::string* error);

// Parses one whole message (MessageLength bytes); nullopt and the reason when it is malformed.
std::optional<Message> DecodeMessage(std::span<const std::uint8_t> bytes, std::string* error);

// The integer a message's body holds as its only value, a variant (a property read returns one)
// of an integer type; nullopt when the body holds anything else.
std::optional<std::int64_t> VariantInteger(const Message& message);

// The text an error message carries as its first argument, when it carries one.
std::string ErrorText(const Message& message);

}  // namespace talven::platform::dbus
