/*
 * Creates a UUID through the Windows RPC runtime and lower-cases its text; an empty string reports
 * that either step failed.
 */
#include "platform/uuid.h"

#include <windows.h>

#include <rpc.h>

#include <cctype>

namespace talven::platform {

std::string NewUuid() {
    UUID id;
    // RPC_S_UUID_LOCAL_ONLY still means a random identifier, unique on this machine.
    const RPC_STATUS created = UuidCreate(&id);
    if (created != RPC_S_OK && created != RPC_S_UUID_LOCAL_ONLY) return {};
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&id, &text) != RPC_S_OK || text == nullptr) return {};
    std::string out(reinterpret_cast<const char*>(text));
    // The RPC runtime allocated the text, so its own function releases it, once the copy is made.
    RpcStringFreeA(&text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace talven::platform
