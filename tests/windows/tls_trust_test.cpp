// TLS trust of the WebSocket and HTTP clients on Windows, against loopback peers that present a
// certificate of a throwaway CA: trusted through TALVEN_CA_FILE or through the current user's
// Root store, and refused, with the reason logged, without either.
#include "dev_service.h"
#include "log_capture.h"
#include "tls_test_clients.h"
#include "util/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace talven {
namespace {

using testing::ConnectWss;
using testing::DevService;
using testing::GetHttps;
using testing::HttpsOutcome;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::ScopedUserStore;
using testing::TestPki;
using testing::WssOutcome;

// The WebSocket client returns this text in its error, the HTTP client writes it to the log.
constexpr const char* kUnknownIssuer =
    "TLS certificate verification failed: unable to get local issuer certificate";

// What the client side is given to trust; the peers present the same certificate in each case.
enum class Trust { kNothing, kTalvenCaFile, kUserRootStore };

// `trusted` is the expected outcome for both clients. The stream operator makes a failure message
// show the case's name.
struct TrustCase {
    const char* name;
    Trust trust;
    bool trusted;
    friend std::ostream& operator<<(std::ostream& out, const TrustCase& c) { return out << c.name; }
};

// One pair of peers serves the whole suite, so the cases differ only in what the clients trust.
class TlsTrustTest : public ::testing::TestWithParam<TrustCase> {
  protected:
    static void SetUpTestSuite() {
        pki_ = new TestPki();
        if (!pki_->ok()) return;
        const std::vector<std::string> cert = {"--cert", pki_->File("server.pem"), "--key",
                                               pki_->File("server.key")};
        wss_peer_ = new DevService("ws_peer.py", cert);
        https_peer_ = new DevService("http_peer.py", cert);
    }
    static void TearDownTestSuite() {
        // The peers go first because they were started with key files that belong to pki_. After a
        // failed setup their pointers are null, which delete accepts.
        delete wss_peer_;
        delete https_peer_;
        delete pki_;
        wss_peer_ = https_peer_ = nullptr;
        pki_ = nullptr;
    }
    // The order matters: when pki_ failed, the peers were never created, and the first assertion
    // returns before their null pointers are used. A fatal failure here also keeps the test body
    // from running.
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
    // OpenSSL takes its default CA file from this variable, so a value from the surrounding
    // environment could decide the outcome.
    ScopedEnv no_ssl_cert_file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv talven_ca("TALVEN_CA_FILE", c.trust == Trust::kTalvenCaFile
                                              ? std::optional<std::string>(ca_file)
                                              : std::nullopt);
    // Lives until the end of the test body, so the CA is in the store during both connections and
    // removed afterwards.
    std::unique_ptr<ScopedUserStore> user_root;
    if (c.trust == Trust::kUserRootStore) {
        user_root = std::make_unique<ScopedUserStore>(ca_file);
        ASSERT_TRUE(user_root->ok()) << "could not add the CA to the user's Root store";
    }
    // Capturing starts before the connections, as the refusal is logged during the transfer.
    LogCapture log;

    const WssOutcome wss = ConnectWss(wss_peer_->port());
    const HttpsOutcome https = GetHttps(https_peer_->port());
    // Without a callback `res` holds only defaults, and the checks below would say nothing about
    // TLS.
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
    // The HTTP result carries codes only, so the reason is looked for in the log; the request id
    // ties the line to this very request.
    EXPECT_TRUE(log.Contains(LogLevel::WARN, "[http_client] transfer failed, request_id=" +
                                                 std::to_string(https.res.request_id) +
                                                 ", error_code=-60: " + kUnknownIssuer));
}

// The case name becomes the last part of the test name, so it must be unique and free of spaces
// and punctuation.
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
