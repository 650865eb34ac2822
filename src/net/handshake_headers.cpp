/*
 * Checks a header's name and value before handing them to libwebsockets, so that a rejected pair
 * leaves the handshake buffer untouched.
 */
#include "net/handshake_headers.h"

#include <libwebsockets.h>

#include <string>

namespace talven::net {
namespace {

bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), so one range covers both cases; '@'
    // becomes 0x60 and stays outside.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool IsValidHeaderName(std::string_view name) {
    if (name.size() < 2 || name.back() != ':') return false;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (!IsTokenChar(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

bool IsSafeHeaderValue(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool AppendHandshakeHeader(lws* wsi, unsigned char** p, unsigned char* end, std::string_view name,
                           std::string_view value) {
    if (!wsi || !p || !*p || !end || !IsValidHeaderName(name) || !IsSafeHeaderValue(value)) {
        return false;
    }
    // The order matters: with the cursor past `end` the difference would be negative and turn into
    // a huge size.
    if (*p > end || value.size() >= static_cast<std::size_t>(end - *p)) return false;
    const std::string name_text(name);  // the library wants it terminated
    return lws_add_http_header_by_name(wsi,
                                       reinterpret_cast<const unsigned char*>(name_text.c_str()),
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), p, end) == 0;
}

}  // namespace talven::net
