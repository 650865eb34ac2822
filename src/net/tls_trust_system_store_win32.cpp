// The Windows certificate stores as OpenSSL trust: OpenSSL's default verify paths name a folder
// of the build machine there, so without this no public server would verify. The copy is not
// all the system knows: Windows fetches some roots only when a chain needs them (automatic root
// update) and keeps intermediate certificates in stores of their own. So where OpenSSL's own
// verification fails for lack of an issuer, the system builds and checks the chain itself (for
// a server, with the host name); verification stays on either way.
// The Windows headers come before OpenSSL's, which undo the X509_NAME-style macros of wincrypt.h.
#include <windows.h>
// wincrypt.h needs windows.h before it.
#include <wincrypt.h>

#include "net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <vector>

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

std::vector<unsigned char> Der(X509* cert) {
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(cert, &out);
    return der;
}

std::wstring Wide(const char* text) {
    std::wstring wide;
    for (const char* c = text; c && *c; ++c) wide.push_back(static_cast<wchar_t>(*c));
    return wide;
}

// Whether the system builds a chain from `leaf` (with the certificates the peer sent) to a root it
// trusts, for server authentication of `server_name` (null: no name to check).
bool SystemTrustsServer(X509* leaf, STACK_OF(X509) * sent, const char* server_name) {
    const std::vector<unsigned char> leaf_der = Der(leaf);
    if (leaf_der.empty()) return false;
    PCCERT_CONTEXT leaf_context = CertCreateCertificateContext(X509_ASN_ENCODING, leaf_der.data(),
                                                               static_cast<DWORD>(leaf_der.size()));
    if (!leaf_context) return false;
    HCERTSTORE peer_store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (int i = 0; peer_store && i < sk_X509_num(sent); ++i) {
        const std::vector<unsigned char> der = Der(sk_X509_value(sent, i));
        if (!der.empty()) {
            CertAddEncodedCertificateToStore(peer_store, X509_ASN_ENCODING, der.data(),
                                             static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                             nullptr);
        }
    }
    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {server_auth};
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof chain_para;
    chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool trusted = false;
    if (CertGetCertificateChain(nullptr, leaf_context, nullptr, peer_store, &chain_para, 0, nullptr,
                                &chain)) {
        std::wstring name = Wide(server_name);
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = server_name ? name.data() : nullptr;
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        // The chain's own verdict as well: not every implementation's policy reports a chain
        // that ends before a trusted root.
        trusted =
            chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR &&
            CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
            status.dwError == 0;
        CertFreeCertificateChain(chain);
    }
    if (peer_store) CertCloseStore(peer_store, 0);
    CertFreeCertificateContext(leaf_context);
    return trusted;
}

bool LacksIssuer(int error) {
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

// The context's whole chain verification: OpenSSL's, then the system's where OpenSSL found no
// issuer. Any other failure (an expired certificate, a wrong host name) stands.
int VerifyChain(X509_STORE_CTX* store, void*) {
    if (X509_verify_cert(store) == 1) return 1;
    if (!LacksIssuer(X509_STORE_CTX_get_error(store))) return 0;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
    const char* host = param ? X509_VERIFY_PARAM_get0_host(param, 0) : nullptr;
    std::unique_ptr<char, void (*)(void*)> ip(nullptr, [](void* p) { OPENSSL_free(p); });
    if (!host && param) {
        ip.reset(X509_VERIFY_PARAM_get1_ip_asc(param));
        host = ip.get();
    }
    if (!SystemTrustsServer(X509_STORE_CTX_get0_cert(store), X509_STORE_CTX_get0_untrusted(store),
                            host)) {
        return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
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
    SSL_CTX_set_cert_verify_callback(context, VerifyChain, nullptr);
    ERR_clear_error();
    return added;
}

}  // namespace talven::net
