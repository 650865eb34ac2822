/*
 * Places a PEM certificate in a registry store of the current user and takes it out again, and
 * makes one blocking connection attempt with each network client. The clients answer through
 * callbacks, so ConnectWss and GetHttps wait up to kTlsDeadline and hand back a plain outcome; on
 * a timeout its flags stay false.
 */
#include "tls_test_clients.h"

#include "net/websocket_client_lws.h"

#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>

namespace talven::testing {

// Every failure returns with added_ still false, so ok() reports it and the destructor leaves the
// store alone.
ScopedUserStore::ScopedUserStore(const std::string& pem_file, const wchar_t* store_name)
    : store_name_(store_name) {
    std::ifstream file(pem_file, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    DWORD size = 0;
    // With no output buffer the call only reports the size of the decoded certificate.
    if (pem.empty() ||
        !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
        return;
    }
    der_.resize(size);
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              der_.data(), &size, nullptr, nullptr)) {
        return;
    }
    const HCERTSTORE store = OpenStore();
    if (!store) return;
    // Replacing lets the add succeed when the certificate is in the store already.
    added_ = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(), size,
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
}

ScopedUserStore::~ScopedUserStore() {
    if (!added_) return;
    const HCERTSTORE store = OpenStore();
    if (!store) return;
    // Deleting takes the store's own context, so the certificate is rebuilt from der_ and looked
    // up by exact match.
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(),
                                                         static_cast<DWORD>(der_.size()));
    if (wanted) {
        if (PCCERT_CONTEXT found = CertFindCertificateInStore(
                store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr)) {
            CertDeleteCertificateFromStore(found);  // frees `found` too
        }
        CertFreeCertificateContext(wanted);
    }
    CertCloseStore(store, 0);
}

HCERTSTORE ScopedUserStore::OpenStore() const {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                         store_name_);
}

WssOutcome ConnectWss(int port, const char* host) {
    std::mutex mutex;
    std::condition_variable changed;
    WssOutcome outcome;
    // Declared after the state its callbacks touch, so it is destroyed (and joined) first.
    net::WebSocketClientLws client;
    client.SetServer(host, port, "/echo", true);
    client.SetOnOpen([&] {
        std::lock_guard lock(mutex);
        outcome.opened = true;
        changed.notify_all();
    });
    client.SetOnError([&](const std::string&, const std::string& message) {
        std::lock_guard lock(mutex);
        // Keeps the first error; later ones are often its consequences.
        if (outcome.error.empty()) outcome.error = message;
    });
    client.SetOnClose([&](bool, uint16_t, const std::string&) {
        std::lock_guard lock(mutex);
        outcome.ended = true;
        changed.notify_all();
    });
    if (!client.Connect()) {
        outcome.error = "Connect returned false";
        return outcome;
    }
    {
        std::unique_lock lock(mutex);
        // An error alone does not end the wait: only opening or closing does.
        changed.wait_for(lock, kTlsDeadline, [&] { return outcome.opened || outcome.ended; });
    }
    // Called with the mutex released, since the close callback takes it.
    client.Disconnect();
    std::lock_guard lock(mutex);
    return outcome;
}

HttpsOutcome GetHttps(int port, const char* host) {
    // Shared with the callback, so an answer after the deadline still finds a live promise.
    auto done = std::make_shared<std::promise<http_util::http_res>>();
    std::future<http_util::http_res> result = done->get_future();
    HttpsOutcome outcome;
    const std::string url = "https://" + std::string(host) + ":" + std::to_string(port) + "/tls";
    // A return of 0 means no request is under way, so there is nothing to wait for.
    if (http_util::http_client::instance().post_json(
            url, "", {}, [done](const http_util::http_res& res) { done->set_value(res); }) == 0) {
        return outcome;
    }
    if (result.wait_for(kTlsDeadline) != std::future_status::ready) return outcome;
    outcome.called_back = true;
    outcome.res = result.get();
    return outcome;
}

}  // namespace talven::testing
