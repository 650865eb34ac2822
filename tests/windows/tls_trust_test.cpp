// TLS trust of the WebSocket and HTTP clients on Windows, against loopback peers that present a
// certificate of a throwaway CA (run_with_tls_peers.sh starts them and passes their ports and the
// CA file in the environment). The CA is trusted through TALVEN_CA_FILE or through the current
// user's Root store, and refused, with the reason logged, without either.
#include <windows.h>
// wincrypt.h needs windows.h before it.
#include <wincrypt.h>

#include "net/http_client.h"
#include "net/websocket_client_lws.h"
#include "util/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace talven {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;
constexpr const char* kUnknownIssuer =
    "TLS certificate verification failed: unable to get local issuer certificate";

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Sets (or, with nullptr, removes) a variable for the rest of the scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        _putenv_s(name, value ? value : "");
    }
    ~ScopedEnv() { _putenv_s(name_, had_ ? old_.c_str() : ""); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

class LogRecorder {
  public:
    LogRecorder() { Logger::Instance().SetCallback(&Record, this); }
    ~LogRecorder() { Logger::Instance().SetCallback(nullptr, nullptr); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    bool Contains(int level, const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (const auto& [line_level, line] : lines_) {
            if (line_level == level && line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string All() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& line : lines_) out += line.second + "\n";
        return out;
    }

  private:
    static void Record(int level, const char* message, void* user) {
        auto* self = static_cast<LogRecorder*>(user);
        std::lock_guard lock(self->mutex_);
        self->lines_.emplace_back(level, message);
    }

    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

// The PEM certificate in the current user's Root store until destruction. The store is closed
// after each change, which is what writes a registry store out.
class ScopedUserRoot {
  public:
    explicit ScopedUserRoot(const std::string& pem_file) {
        std::ifstream file(pem_file, std::ios::binary);
        const std::string pem((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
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
        added_ = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(), size,
                                                  CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        CertCloseStore(store, 0);
    }
    ~ScopedUserRoot() {
        if (!added_) return;
        const HCERTSTORE store = OpenUserRoot();
        if (!store) return;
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
    ScopedUserRoot(const ScopedUserRoot&) = delete;
    ScopedUserRoot& operator=(const ScopedUserRoot&) = delete;

    bool ok() const { return added_; }

  private:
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
        changed.wait_for(lock, kDeadline, [&] { return outcome.opened || outcome.ended; });
    }
    client.Disconnect();
    std::lock_guard lock(mutex);
    return outcome;
}

struct HttpsOutcome {
    bool called_back = false;
    http_util::http_res res;
};

HttpsOutcome GetHttps(int port) {
    auto done = std::make_shared<std::promise<http_util::http_res>>();
    std::future<http_util::http_res> result = done->get_future();
    HttpsOutcome outcome;
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/tls";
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

struct TrustCase {
    const char* name;
    Trust trust;
    bool trusted;
    friend std::ostream& operator<<(std::ostream& out, const TrustCase& c) { return out << c.name; }
};

class TlsTrustTest : public ::testing::TestWithParam<TrustCase> {
  protected:
    void SetUp() override {
        ca_file_ = Env("TALVEN_TEST_CA_FILE");
        wss_port_ = std::atoi(Env("TALVEN_TEST_WSS_PORT").c_str());
        https_port_ = std::atoi(Env("TALVEN_TEST_HTTPS_PORT").c_str());
        ASSERT_FALSE(ca_file_.empty()) << "run through run_with_tls_peers.sh";
        ASSERT_NE(wss_port_, 0);
        ASSERT_NE(https_port_, 0);
    }

    std::string ca_file_;
    int wss_port_ = 0;
    int https_port_ = 0;
};

TEST_P(TlsTrustTest, BothClientsFollowTheTrust) {
    const TrustCase& c = GetParam();
    ScopedEnv no_ssl_cert_file("SSL_CERT_FILE", nullptr);
    ScopedEnv talven_ca("TALVEN_CA_FILE",
                        c.trust == Trust::kTalvenCaFile ? ca_file_.c_str() : nullptr);
    std::unique_ptr<ScopedUserRoot> user_root;
    if (c.trust == Trust::kUserRootStore) {
        user_root = std::make_unique<ScopedUserRoot>(ca_file_);
        ASSERT_TRUE(user_root->ok()) << "could not add the CA to the user's Root store";
    }
    LogRecorder log;

    const WssOutcome wss = ConnectWss(wss_port_);
    const HttpsOutcome https = GetHttps(https_port_);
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
    EXPECT_TRUE(log.Contains(LogLevel::WARN, "[http_client] transfer failed, request_id=" +
                                                 std::to_string(https.res.request_id) +
                                                 ", error_code=-60: " + kUnknownIssuer))
        << log.All();
}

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
