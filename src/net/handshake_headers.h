// Writing owner headers into the opening handshake of a WebSocket connection.
#pragma once

#include <string_view>

struct lws;

namespace talven::net {

// A header name ends in ':' and is otherwise a non-empty HTTP token.
bool IsValidHeaderName(std::string_view name);
// A header value never carries CR, LF or NUL: it could end the header and smuggle in others.
bool IsSafeHeaderValue(std::string_view value);

// Appends "name value" at *p (advancing it, never past `end`) for an AppendHeadersCallback.
// `name` includes its trailing colon, e.g. "Cookie:". Returns false, writing nothing, when the
// name or the value is unsafe or the header does not fit; the callback then returns false and
// the handshake is abandoned.
bool AppendHandshakeHeader(lws* wsi, unsigned char** p, unsigned char* end, std::string_view name,
                           std::string_view value);

}  // namespace talven::net
