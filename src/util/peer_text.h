// Text that came from a peer or the host, made fit for a log line: secrets left out, control
// characters and ill-formed UTF-8 escaped, and the length capped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talven {

// Bytes of (escaped) peer text a log line carries before it is cut.
inline constexpr std::size_t kPeerTextLogCap = 2048;

// The value of every member whose key names a secret (token, auth_token, access_token, app_key,
// access_key, cookie, authorization, password, secret, in any case and with '-' or '_' or
// neither) becomes "***", in JSON and in text that merely looks like it. Control characters
// become \n, \r, \t or \xNN, each byte of ill-formed UTF-8 \xNN. Past kPeerTextLogCap bytes the
// text is cut at a character boundary and "…(N bytes)" follows, N being `total_bytes` when given
// (the size of a text of which `text` is only the start), else the size of `text`.
std::string PeerTextForLog(std::string_view text, std::size_t total_bytes = 0);

// A JSON text the library wrote itself (WriteJson), for a log line: the line feed that ends it
// is not part of the line, while the members inside, which carry host and peer text, are
// treated as above.
std::string JsonTextForLog(std::string_view json);

// Whether a JSON key names a secret in the sense above.
bool IsSecretKey(std::string_view key);

}  // namespace talven
