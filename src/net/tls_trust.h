// Extra certificate trust shared by the WebSocket and HTTP clients. Verification itself always
// stays on; these only add certificates to what the system store already trusts.
#pragma once

#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace talven::net {

// PEM files to trust beside the system store: TALVEN_CA_FILE, then SSL_CERT_FILE, each when set
// and not empty.
std::vector<std::string> ExtraTrustFiles();

// Adds every certificate of ExtraTrustFiles() to the context's store. Returns the files that
// could not be loaded (empty when all went well). Leaves the OpenSSL error queue empty.
std::vector<std::string> AddExtraTrust(SSL_CTX* context);

// Readable reason for an X509 verification error, e.g. "Hostname mismatch".
std::string DescribeVerifyError(long x509_error);

}  // namespace talven::net
