// Messages from the system bus as they arrive on the socket: framing and decoding never read
// past the message, and what was decoded reads back within it.
#include "fuzz_support.h"
#include "platform/dbus/message.h"
#include "platform/dbus/system_bus.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

using namespace talven::platform::dbus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    std::string error;
    if (const auto length = MessageLength(bytes, &error)) {
        TALVEN_FUZZ_CHECK(*length >= kFixedHeaderSize && *length <= kMaxMessageSize);
    }
    if (const auto message = DecodeMessage(bytes, &error)) {
        TALVEN_FUZZ_CHECK(
            message->body.size() + message->signature.size() + message->error_name.size() <= size);
        (void)VariantInteger(*message);
        TALVEN_FUZZ_CHECK(ErrorText(*message).size() <= message->body.size());
    }
    // The same bytes as a bus address.
    for (const std::string& socket :
         UnixSocketAddresses(std::string_view(reinterpret_cast<const char*>(data), size))) {
        TALVEN_FUZZ_CHECK(!socket.empty() && socket.size() <= size);
    }
    return 0;
}
