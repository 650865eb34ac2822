// TLS trust of the WebSocket and HTTP clients on Windows, against loopback peers that present a
// certificate of a throwaway CA: trusted through TALVEN_CA_FILE or through the current user's
// Root store, and refused, with the reason logged, without either.
#include <windows.h>
// wincrypt.h needs windows.h before it.
#include <wincrypt.h>

#include "dev_service.h"
#include "log_capture.h"
#include "net/http_client.h"
#include "net/websocket_client_lws.h"
#include "util/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace talven {
namespace {

using namespace std::chrono_literals;
using testing::DevService;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TestPki;

// Bounds the wait for one WebSocket attempt and, separately, for one HTTP answer, so a silent peer
// fails the case instead of hanging it.
constexpr auto kDeadline = 20s;
// Both clients have to report this same text: the test looks for it in the WebSocket error and at
// the end of the HTTP client's log line.
constexpr const char* kUnknownIssuer =
    "TLS certificate verification failed: unable to get local issuer certificate";

// The PEM certificate in the current user's Root store until destruction. The store is closed
// after each change, which is what writes a registry store out.
class ScopedUserRoot {
  public:
    // Each early return leaves added_ false. ok() then reports the failure and the destructor
    // leaves the store alone.
    explicit ScopedUserRoot(const std::string& pem_file) {
        std::ifstream file(pem_file, std::ios::binary);
        const std::string pem((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
        // The first conversion has no target buffer and just reports the decoded size; the second
        // one fills der_, which was resized to it.
        DWORD size = 0;
        if (pem.empty() ||
            !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                  CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
            return;
        }
        der_.resize(size);
        if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                  CRYPT_STRING_BASE64HEADER, der_.data(), &size, nullptr,
                                  nullptr)) {
            return;
        }
        const HCERTSTORE store = OpenUserRoot();
        if (!store) return;
        // With REPLACE_EXISTING the call also succeeds when the store already holds this
        // certificate, for example after a run that ended before its destructor.
        added_ = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(), size,
                                                  CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        CertCloseStore(store, 0);
    }
    ~ScopedUserRoot() {
        if (!added_) return;
        const HCERTSTORE store = OpenUserRoot();
        if (!store) return;
        // The store is searched by certificate, so a context is built from the saved bytes just to
        // serve as the search key.
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(),
                                                             static_cast<DWORD>(der_.size()));
        if (wanted) {
            if (PCCERT_CONTEXT found = CertFindCertificateInStore(
                    store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr)) {
                CertDeleteCertificateFromStore(found);  // frees `found` too
            }
            // The search key does not belong to the store and is freed here, whether or not a
            // match was found.
            CertFreeCertificateContext(wanted);
        }
        CertCloseStore(store, 0);
    }
    // A copy would remove the certificate from the store while the other object still counts on
    // it.
    ScopedUserRoot(const ScopedUserRoot&) = delete;
    ScopedUserRoot& operator=(const ScopedUserRoot&) = delete;

    bool ok() const { return added_; }

  private:
    // Returns null when the store cannot be opened. The caller closes the handle.
    static HCERTSTORE OpenUserRoot() {
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                             CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    }

    std::vector<BYTE> der_;
    bool added_ = false;
};

// What one wss connection attempt came to.
struct WssOutcome {
    bool opened = false;
    bool ended = false;
    std::string error;
};

// Makes one attempt and returns a copy of what the callbacks recorded. If neither open nor close
// is reported before the deadline, both flags stay false and the caller sees a connection that did
// not open.
WssOutcome ConnectWss(int port) {
    std::mutex mutex;
    std::condition_variable changed;
    WssOutcome outcome;
    // Declared after the state its callbacks touch, so it is destroyed (and joined) first.
    net::WebSocketClientLws client;
    client.SetServer("127.0.0.1", port, "/echo", true);
    client.SetOnOpen([&] {
        std::lock_guard lock(mutex);
        outcome.opened = true;
        changed.notify_all();
    });
    client.SetOnError([&](const std::string&, const std::string& message) {
        std::lock_guard lock(mutex);
        // Keeps the first message, so a follow-up error cannot hide the cause. This callback does
        // not wake the waiter; the close callback does, and by then the message is in place.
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
        // The wait gives up the mutex while it sleeps, which lets the callbacks record their
        // result. The predicate also covers a callback that ran before the wait began.
        changed.wait_for(lock, kDeadline, [&] { return outcome.opened || outcome.ended; });
    }
    // Called without the mutex, because the close callback needs it and could otherwise not finish
    // while the client shuts down.
    client.Disconnect();
    std::lock_guard lock(mutex);
    return outcome;
}

struct HttpsOutcome {
    bool called_back = false;
    http_util::http_res res;
};

// The callback shares ownership of the promise. If the answer comes after the deadline, when this
// function has returned, set_value still has a live promise to write to.
HttpsOutcome GetHttps(int port) {
    auto done = std::make_shared<std::promise<http_util::http_res>>();
    std::future<http_util::http_res> result = done->get_future();
    HttpsOutcome outcome;
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/tls";
    // A result of 0 means that no request was started, so no callback is awaited and called_back
    // stays false.
    if (http_util::http_client::instance().post_json(
            url, "", {}, [done](const http_util::http_res& res) { done->set_value(res); }) == 0) {
        return outcome;
    }
    if (result.wait_for(kDeadline) != std::future_status::ready) return outcome;
    outcome.called_back = true;
    outcome.res = result.get();
    return outcome;
}

enum class Trust { kNothing, kTalvenCaFile, kUserRootStore };

// One row of the table: where the CA is made known, and whether both clients are then expected to
// accept the peer.
struct TrustCase {
    const char* name;
    Trust trust;
    bool trusted;
    // Lets GoogleTest print the case by its name in failure messages instead of dumping the bytes
    // of the struct.
    friend std::ostream& operator<<(std::ostream& out, const TrustCase& c) { return out << c.name; }
};

// The CA and the two peers are started once and shared by the cases; what differs between cases is
// the trust set up in the test body.
class TlsTrustTest : public ::testing::TestWithParam<TrustCase> {
  protected:
    static void SetUpTestSuite() {
        pki_ = new TestPki();
        // Without certificates the peers are not started and their pointers stay null. SetUp
        // checks pki_ first and stops there, before it would dereference them.
        if (!pki_->ok()) return;
        const std::vector<std::string> cert = {"--cert", pki_->File("server.pem"), "--key",
                                               pki_->File("server.key")};
        wss_peer_ = new DevService("ws_peer.py", cert);
        https_peer_ = new DevService("http_peer.py", cert);
    }
    static void TearDownTestSuite() {
        delete wss_peer_;
        delete https_peer_;
        delete pki_;
        wss_peer_ = https_peer_ = nullptr;
        pki_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(pki_->ok()) << "make_test_ca.sh failed";
        ASSERT_NE(wss_peer_->port(), 0) << "ws_peer.py did not start";
        ASSERT_NE(https_peer_->port(), 0) << "http_peer.py did not start";
    }

    static TestPki* pki_;
    static DevService* wss_peer_;
    static DevService* https_peer_;
};

TestPki* TlsTrustTest::pki_ = nullptr;
DevService* TlsTrustTest::wss_peer_ = nullptr;
DevService* TlsTrustTest::https_peer_ = nullptr;

TEST_P(TlsTrustTest, BothClientsFollowTheTrust) {
    const TrustCase& c = GetParam();
    const std::string ca_file = pki_->File("ca.pem");
    // OpenSSL takes default CA certificates from SSL_CERT_FILE. Unsetting it keeps a value from
    // the surrounding environment from deciding the result.
    ScopedEnv no_ssl_cert_file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv talven_ca("TALVEN_CA_FILE", c.trust == Trust::kTalvenCaFile
                                              ? std::optional<std::string>(ca_file)
                                              : std::nullopt);
    // Held for the whole test body, so the certificate is in the store during both connections and
    // removed on each way out, a failed ASSERT included.
    std::unique_ptr<ScopedUserRoot> user_root;
    if (c.trust == Trust::kUserRootStore) {
        user_root = std::make_unique<ScopedUserRoot>(ca_file);
        ASSERT_TRUE(user_root->ok()) << "could not add the CA to the user's Root store";
    }
    LogCapture log;

    const WssOutcome wss = ConnectWss(wss_peer_->port());
    const HttpsOutcome https = GetHttps(https_peer_->port());
    // Has to hold before the fields of https.res mean anything: without a callback they are still
    // the defaults.
    ASSERT_TRUE(https.called_back);
    if (c.trusted) {
        EXPECT_TRUE(wss.opened) << wss.error;
        EXPECT_EQ(https.res.result_code, 0);
        EXPECT_EQ(https.res.http_code, 200);
        return;
    }
    EXPECT_FALSE(wss.opened);
    EXPECT_NE(wss.error.find(kUnknownIssuer), std::string::npos) << wss.error;
    EXPECT_EQ(https.res.result_code, 1024);
    EXPECT_EQ(https.res.error_code, -60);
    // The request id from the result is part of the expected line, which ties the logged reason to
    // this very transfer.
    EXPECT_TRUE(log.Contains(LogLevel::WARN, "[http_client] transfer failed, request_id=" +
                                                 std::to_string(https.res.request_id) +
                                                 ", error_code=-60: " + kUnknownIssuer));
}

// The order matters: the last case follows the store case and repeats the first one's expectation,
// so it fails if ScopedUserRoot left its certificate behind. The lambda turns the name field into
// the test name, which is why the names consist of letters alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsTrustTest,
    ::testing::Values(TrustCase{"RefusedWithoutTrust", Trust::kNothing, false},
                      TrustCase{"TrustedThroughTalvenCaFile", Trust::kTalvenCaFile, true},
                      TrustCase{"TrustedThroughUserRootStore", Trust::kUserRootStore, true},
                      // The store entry is gone again: nothing left over trusts the CA.
                      TrustCase{"RefusedAfterTheStoreEntryIsRemoved", Trust::kNothing, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talven
