// Where OpenSSL finds no issuer, both network clients let the system build and check the chain.
// The peers send their leaf certificate alone, issued by an intermediate CA under the trusted
// root: OpenSSL, which holds only the roots, finds no issuer; the system finds the intermediate in
// the user's CA store (where Windows keeps the intermediates it has met; on real Windows it also
// fetches roots not cached yet) and builds the chain; its SSL policy checks the host name too.
//
// A program of its own: the system reads its stores when it first builds a chain in a process
// and keeps what it read, so the intermediate is placed before anything else runs.
#include "dev_service.h"
#include "tls_test_clients.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace talven {
namespace {

using testing::DevService;
using testing::ScopedEnv;
using testing::ScopedUserStore;
using testing::TestPki;

struct ChainCase {
    const char* name;
    const char* leaf;  // certificate and key the peers present
    bool trusted;
    friend std::ostream& operator<<(std::ostream& out, const ChainCase& c) { return out << c.name; }
};

class SystemChainTest : public ::testing::TestWithParam<ChainCase> {
  protected:
    static void SetUpTestSuite() {
        pki_ = new TestPki();
        if (!pki_->ok()) return;
        root_ = new ScopedUserStore(pki_->File("ca.pem"));
        intermediate_ = new ScopedUserStore(pki_->File("intermediate_ca.pem"), L"CA");
    }
    static void TearDownTestSuite() {
        delete intermediate_;
        delete root_;
        delete pki_;
        intermediate_ = root_ = nullptr;
        pki_ = nullptr;
    }

    static TestPki* pki_;
    static ScopedUserStore* root_;
    static ScopedUserStore* intermediate_;
};

TestPki* SystemChainTest::pki_ = nullptr;
ScopedUserStore* SystemChainTest::root_ = nullptr;
ScopedUserStore* SystemChainTest::intermediate_ = nullptr;

TEST_P(SystemChainTest, BothClientsAcceptWhatTheSystemTrustsAndNothingElse) {
    const ChainCase& c = GetParam();
    ASSERT_TRUE(pki_->ok()) << "make_test_ca.sh failed";
    ASSERT_TRUE(root_->ok() && intermediate_->ok()) << "could not fill the user's stores";
    const std::string leaf = c.leaf;
    const std::vector<std::string> cert = {"--cert", pki_->File(leaf + ".pem"), "--key",
                                           pki_->File(leaf + ".key")};
    DevService wss_peer("ws_peer.py", cert);
    DevService https_peer("http_peer.py", cert);
    ASSERT_NE(wss_peer.port(), 0);
    ASSERT_NE(https_peer.port(), 0);
    ScopedEnv no_ssl_cert_file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv no_talven_ca("TALVEN_CA_FILE", std::nullopt);

    const testing::WssOutcome wss = testing::ConnectWss(wss_peer.port(), "localhost");
    const testing::HttpsOutcome https = testing::GetHttps(https_peer.port(), "localhost");
    ASSERT_TRUE(https.called_back);
    if (c.trusted) {
        EXPECT_TRUE(wss.opened) << wss.error;
        EXPECT_EQ(https.res.result_code, 0);
        EXPECT_EQ(https.res.http_code, 200);
        return;
    }
    EXPECT_FALSE(wss.opened);
    EXPECT_NE(wss.error.find("TLS certificate verification failed"), std::string::npos)
        << wss.error;
    EXPECT_EQ(https.res.result_code, 1024);
    EXPECT_EQ(https.res.error_code, -60);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemChainTest,
    ::testing::Values(ChainCase{"TrustedThroughTheChainTheSystemBuilds", "via_intermediate", true},
                      ChainCase{"RefusedForAnotherHostThoughTheSystemBuildsTheChain",
                                "wrong_host_via_intermediate", false},
                      ChainCase{"RefusedFromACaNeitherTrusts", "untrusted", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talven
