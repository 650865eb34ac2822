// Certificate trust shared by the WebSocket and HTTP clients. Verification itself always stays
// on; these only add certificates to what OpenSSL's default store already trusts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace talven::net {

// PEM files to trust beside the system store: TALVEN_CA_FILE, then SSL_CERT_FILE, each when set
// and not empty.
std::vector<std::string> ExtraTrustFiles();

#ifdef _WIN32
// Adds every certificate of the system ROOT store and of the current user's Root store to the
// context's store; returns how many it took (a certificate in both counts twice). Where OpenSSL's
// verification then fails for lack of an issuer, the context asks the system to build and check
// the chain (server authentication, with the host name).
int AddSystemTrust(SSL_CTX* context);
#endif

// Adds every certificate of ExtraTrustFiles() (on Windows after the system stores, which
// OpenSSL's default paths do not reach) to the context's store. Returns the files that
// could not be loaded (empty when all went well). Leaves the OpenSSL error queue empty.
// `defaults_loaded`: the context already has OpenSSL's default verify paths, which read
// SSL_CERT_FILE themselves, so that file is not parsed a second time (a system bundle costs
// about 1 MB and milliseconds per context).
std::vector<std::string> AddExtraTrust(SSL_CTX* context, bool defaults_loaded = false);

// libwebsockets options for a client context that verifies its peer: on Linux its own loading of
// the system trust (the whole bundle, parsed into every context) is left to AddClientTrust.
std::uint64_t ClientTrustOptions();

// Trust for a client TLS context, from LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS. On
// Linux the system's roots come from the certificate directory (SSL_CERT_DIR when set, else
// OpenSSL's default), looked up by subject hash as a chain is verified: about 0.8 MB less per
// context than the 140 roots of a Debian bundle. Then AddExtraTrust. Returns the extra files
// that could not be loaded.
std::vector<std::string> AddClientTrust(SSL_CTX* context);

// Readable reason for an X509 verification error, e.g. "Hostname mismatch".
std::string DescribeVerifyError(long x509_error);

}  // namespace talven::net
