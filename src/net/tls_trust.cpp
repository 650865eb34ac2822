/*
 * Decides which certificates a client TLS context trusts. AddClientTrust supplies the system roots
 * where ClientTrustOptions has switched off libwebsockets' own loading, so the two belong
 * together, and then AddExtraTrust adds the files named in the environment. A file that fails to
 * load is returned to the caller and the remaining ones are still tried.
 */
#include "net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#ifndef _WIN32
#include <libwebsockets.h>
#endif

namespace talven::net {
namespace {

#ifndef _WIN32
// True when `directory` holds OpenSSL's subject-hash links ("1a2b3c4d.0"), the only names a
// directory lookup finds.
bool HasHashedCertificates(const char* directory) {
    // With the error code, a directory that cannot be opened gives an empty range, not an
    // exception, and the answer is false.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        // The size test comes first because it guards name[8]: "1a2b3c4d.0" passes,
        // "ca-certificates.crt" does not.
        if (name.size() >= 10 && name[8] == '.' &&
            std::all_of(name.begin(), name.begin() + 8,
                        [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
            std::all_of(name.begin() + 9, name.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            return true;
        }
    }
    return false;
}
#endif

}  // namespace

std::vector<std::string> ExtraTrustFiles() {
    std::vector<std::string> files;
    for (const char* name : {"TALVEN_CA_FILE", "SSL_CERT_FILE"}) {
        const char* value = std::getenv(name);
        if (value && *value) files.emplace_back(value);
    }
    return files;
}

std::vector<std::string> AddExtraTrust(SSL_CTX* context, bool defaults_loaded) {
    std::vector<std::string> failed;
#ifdef _WIN32
    AddSystemTrust(context);
#endif
    const char* default_file = std::getenv(X509_get_default_cert_file_env());
    for (const std::string& file : ExtraTrustFiles()) {
        // The match is by path text, so TALVEN_CA_FILE naming the same file is skipped too.
        if (defaults_loaded && default_file && file == default_file) continue;
        // Loading adds to the store; certificates already there are skipped.
        if (SSL_CTX_load_verify_locations(context, file.c_str(), nullptr) != 1) {
            failed.push_back(file);
        }
    }
    ERR_clear_error();
    return failed;
}

std::uint64_t ClientTrustOptions() {
#ifdef _WIN32
    return 0;
#else
    return LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
#endif
}

std::vector<std::string> AddClientTrust(SSL_CTX* context) {
#ifdef _WIN32
    // libwebsockets gave the context OpenSSL's default verify paths.
    return AddExtraTrust(context, true);
#else
    const char* directory = std::getenv(X509_get_default_cert_dir_env());
    if (!directory || !*directory) directory = X509_get_default_cert_dir();
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    // This only registers the directory for lookup; no certificate is parsed until a chain needs
    // it.
    X509_STORE_load_path(store, directory);
    // A system whose roots exist only as a bundle (no hashed directory) keeps the bundle.
    const char* bundle_env = std::getenv(X509_get_default_cert_file_env());
    // With SSL_CERT_FILE set the default bundle stays out, and AddExtraTrust loads the named file
    // instead.
    if (!HasHashedCertificates(directory) && (!bundle_env || !*bundle_env)) {
        X509_STORE_load_file(store, X509_get_default_cert_file());
    }
    ERR_clear_error();
    return AddExtraTrust(context, false);
#endif
}

std::string DescribeVerifyError(long x509_error) {
    const char* text = X509_verify_cert_error_string(x509_error);
    return text ? text : "certificate verification failed";
}

}  // namespace talven::net
