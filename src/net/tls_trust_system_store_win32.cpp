// The Windows certificate stores as OpenSSL trust: OpenSSL's default verify paths name a folder
// of the build machine there, so without this no public server would verify.
// The Windows headers come before OpenSSL's, which undo the X509_NAME-style macros of wincrypt.h.
#include <windows.h>
// wincrypt.h needs windows.h before it.
#include <wincrypt.h>

#include "net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace talven::net {
namespace {

int AddStore(X509_STORE* trust, HCERTSTORE store) {
    if (!store) return 0;
    int added = 0;
    const CERT_CONTEXT* cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (!x509) continue;  // a certificate OpenSSL cannot read is no trust for it either
        // ROOT and the user's Root overlap; the OpenSSL store keeps one copy.
        if (X509_STORE_add_cert(trust, x509) == 1) ++added;
        X509_free(x509);
    }
    CertCloseStore(store, 0);
    return added;
}

}  // namespace

int AddSystemTrust(SSL_CTX* context) {
    X509_STORE* trust = context ? SSL_CTX_get_cert_store(context) : nullptr;
    if (!trust) return 0;
    int added = AddStore(trust, CertOpenSystemStoreW(0, L"ROOT"));
    // The current user's Root store as well, opened by its name: a root the user added is
    // trusted whichever of the two views a Windows version folds it into. Duplicates are skipped.
    added +=
        AddStore(trust, CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG |
                                          CERT_STORE_OPEN_EXISTING_FLAG,
                                      L"Root"));
    ERR_clear_error();
    return added;
}

}  // namespace talven::net
