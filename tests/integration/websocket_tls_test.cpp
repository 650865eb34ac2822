// WebSocketClientLws over TLS against Python peers with certificates of a throwaway test CA.
#include "net/websocket_client_lws.h"

#include "dev_service.h"
#include "log_capture.h"
#include "loopback.h"
#include "util/logger.h"
#include "ws_test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace talven {
namespace {

using namespace std::chrono_literals;
using net::WebSocketClientLws;
using testing::Bytes;
using testing::DevService;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TestPki;
using testing::WsRecorder;

// Selects which peer a case connects to. PortOf turns the value into a port, and SetUpTestSuite
// gives each peer its own certificate and key.
enum class Server { kTrusted, kUntrusted, kWrongHost };

// A certificate directory holding the test CA under its subject hash, as c_rehash lays one out.
std::string HashedCaDirectory(const TestPki& pki) {
    const std::string directory = pki.File("hashed");
    std::filesystem::create_directories(directory);
    std::FILE* file = std::fopen(pki.File("ca.pem").c_str(), "r");
    // If the CA file can't be opened or parsed, the directory is still returned, just without the
    // hashed entry. Nothing is reported here, so the caller can't tell from the path alone.
    if (!file) return directory;
    X509* ca = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!ca) return directory;
    char name[16];
    // OpenSSL finds a CA in a directory by file name: the subject hash as eight hex digits, then a
    // counter that starts at 0 for the first certificate with that hash. A hash of 0x1a2b3c
    // becomes "001a2b3c.0", ten characters plus the terminator, which fits the 16-byte buffer.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    // PEM_read_X509 handed over ownership. The hash is already formatted into name, so the
    // certificate is no longer needed.
    X509_free(ca);
    // Overwriting lets the function run again on the same directory; without it, copy_file would
    // throw on the existing entry.
    std::filesystem::copy_file(pki.File("ca.pem"), directory + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
    return directory;
}

struct TlsCase {
    const char* name;
    const char* trust_variable;  // set to the test CA (its directory for SSL_CERT_DIR), or null
    Server server;
    const char* failure;  // expected in the error text, or null when the connection opens
    const char* host = "127.0.0.1";
    friend std::ostream& operator<<(std::ostream& out, const TlsCase& c) { return out << c.name; }
};

// The CA and the three peers are static and shared by all cases, while log_ and recorder_ are
// built anew for each one, so events from one case don't leak into the next.
class WebSocketTlsTest : public ::testing::TestWithParam<TlsCase> {
  protected:
    static void SetUpTestSuite() {
        pki_ = new TestPki();
        // Returning early leaves the peers null. The suite still runs, and each case then stops at
        // its own pki_->ok() assertion.
        if (!pki_->ok()) return;
        // Maps a base name to its certificate and key, so "server" yields server.pem and
        // server.key. pki_ is static and needs no capture.
        auto serve = [](const char* name) {
            return new DevService("ws_peer.py", {"--cert", pki_->File(std::string(name) + ".pem"),
                                                 "--key", pki_->File(std::string(name) + ".key")});
        };
        trusted_ = serve("server");
        untrusted_ = serve("untrusted");
        wrong_host_ = serve("wrong_host");
    }
    // Deleting null is harmless, so this also works after an early return from setup. The peers go
    // before pki_, whose files they were started with.
    static void TearDownTestSuite() {
        delete trusted_;
        delete untrusted_;
        delete wrong_host_;
        delete pki_;
        trusted_ = untrusted_ = wrong_host_ = nullptr;
        pki_ = nullptr;
    }

    // Returns 0 for a peer that was never created, which the test rejects before connecting.
    static int PortOf(Server server) {
        switch (server) {
            case Server::kTrusted:
                return trusted_ ? trusted_->port() : 0;
            case Server::kUntrusted:
                return untrusted_ ? untrusted_->port() : 0;
            case Server::kWrongHost:
                return wrong_host_ ? wrong_host_->port() : 0;
        }
        return 0;
    }

    static TestPki* pki_;
    static DevService* trusted_;
    static DevService* untrusted_;
    static DevService* wrong_host_;
    LogCapture log_;
    WsRecorder recorder_;
};

class WebSocketTlsConcurrencyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki_ = new TestPki();
        // server_ stays null here, so a test must assert pki_->ok() before it uses server_.
        if (!pki_->ok()) return;
        server_ = new DevService(
            "ws_peer.py", {"--cert", pki_->File("server.pem"), "--key", pki_->File("server.key")});
    }
    static void TearDownTestSuite() {
        delete server_;
        delete pki_;
        server_ = nullptr;
        pki_ = nullptr;
    }
    static TestPki* pki_;
    static DevService* server_;
};

TestPki* WebSocketTlsConcurrencyTest::pki_ = nullptr;
DevService* WebSocketTlsConcurrencyTest::server_ = nullptr;

TestPki* WebSocketTlsTest::pki_ = nullptr;
DevService* WebSocketTlsTest::trusted_ = nullptr;
DevService* WebSocketTlsTest::untrusted_ = nullptr;
DevService* WebSocketTlsTest::wrong_host_ = nullptr;

TEST_P(WebSocketTlsTest, VerifiesServerAgainstSystemAndExtraTrust) {
    const TlsCase& c = GetParam();
    ASSERT_TRUE(pki_->ok()) << "make_test_ca.sh failed";
    const int port = PortOf(c.server);
    ASSERT_NE(port, 0);
    ScopedEnv talven_ca("TALVEN_CA_FILE", std::nullopt);
    ScopedEnv ssl_cert("SSL_CERT_FILE", std::nullopt);
    std::optional<ScopedEnv> trust;
    if (c.trust_variable) {
        trust.emplace(c.trust_variable, std::string(c.trust_variable) == "SSL_CERT_DIR"
                                            ? HashedCaDirectory(*pki_)
                                            : pki_->File("ca.pem"));
    }

    WebSocketClientLws client;
    client.SetServer(c.host, port, "/echo", true);
    recorder_.Attach(client);
    ASSERT_TRUE(client.Connect());

    if (!c.failure) {
        ASSERT_TRUE(recorder_.WaitOpen());
        ASSERT_TRUE(client.SendBinary(Bytes("over tls")));
        ASSERT_TRUE(recorder_.WaitMessages(1));
        EXPECT_EQ(recorder_.messages()[0], "over tls");
        EXPECT_TRUE(recorder_.errors().empty());
        return;
    }
    ASSERT_TRUE(recorder_.WaitClose());
    EXPECT_EQ(recorder_.opens(), 0);
    const auto errors = recorder_.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, "WS_CONNECTION_ERROR");
    EXPECT_THAT(errors[0].message, HasSubstr(c.failure));
    EXPECT_EQ(recorder_.closes()[0].reason, "connection_error:" + errors[0].message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebSocketTlsTest,
    ::testing::Values(
        TlsCase{"TrustedThroughTalvenCaFile", "TALVEN_CA_FILE", Server::kTrusted, nullptr},
        TlsCase{"TrustedThroughSslCertFile", "SSL_CERT_FILE", Server::kTrusted, nullptr},
        // The system's trust directory, looked up by subject hash.
        TlsCase{"TrustedThroughSslCertDir", "SSL_CERT_DIR", Server::kTrusted, nullptr},
        TlsCase{"TestCaNotTrusted", nullptr, Server::kTrusted,
                "unable to get local issuer certificate"},
        TlsCase{"UnknownIssuer", "TALVEN_CA_FILE", Server::kUntrusted,
                "unable to get local issuer certificate"},
        // The client asks for 127.0.0.1; the certificate names another host only.
        TlsCase{"WrongHostName", "TALVEN_CA_FILE", Server::kWrongHost, "IP address mismatch"},
        // Connected by address, checked by name: the name is what the certificate must carry.
        TlsCase{"TrustedByName", "TALVEN_CA_FILE", Server::kTrusted, nullptr, "localhost"},
        TlsCase{"WrongHostByName", "TALVEN_CA_FILE", Server::kWrongHost, "hostname mismatch",
                "localhost"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each client owns a TLS context; one being created while another connection is mid-handshake
// must not make that handshake fail.
TEST_F(WebSocketTlsConcurrencyTest, HandshakesDuringAnotherContextsCreationAllOpen) {
    ASSERT_TRUE(pki_->ok()) << "make_test_ca.sh failed";
    // Set before the threads start and kept until after the last round, so the environment doesn't
    // change while clients connect.
    ScopedEnv talven_ca("TALVEN_CA_FILE", pki_->File("ca.pem"));
    constexpr int kClients = 4;
    constexpr int kRounds = 16;
    for (int round = 0; round < kRounds; ++round) {
        // Recorders first: the clients, destroyed before them, may still be inside a callback.
        std::vector<std::unique_ptr<WsRecorder>> recorders;
        std::vector<std::unique_ptr<WebSocketClientLws>> clients;
        std::vector<std::thread> starters;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<WebSocketClientLws>());
            recorders.push_back(std::make_unique<WsRecorder>());
            clients.back()->SetServer("127.0.0.1", server_->port(), "/echo", true);
            recorders.back()->Attach(*clients.back());
        }
        // Staggered over the time a context takes to load its trust, so that one client's
        // context creation falls into another's handshake.
        for (int i = 0; i < kClients; ++i) {
            // The delay grows with both client and round: round 0 starts the clients at 0, 3, 6
            // and 9 ms, round 15 at 0, 18, 36 and 54 ms. The result of Connect is dropped because
            // a failed start shows up as a missing open below.
            starters.emplace_back([c = clients[i].get(), delay = i * (3 + round)] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                c->Connect();
            });
        }
        // Each thread must be joined before its std::thread is destroyed, or the program
        // terminates; the threads also hold raw pointers into clients.
        for (auto& starter : starters) starter.join();
        for (int i = 0; i < kClients; ++i) {
            // Non-fatal, so the remaining clients and rounds are still checked and their errors
            // listed.
            EXPECT_TRUE(recorders[i]->WaitOpen()) << "round " << round << " client " << i;
            for (const auto& error : recorders[i]->errors()) {
                ADD_FAILURE() << "round " << round << ": " << error.message;
            }
        }
    }
}

// A handshake that waits 1.5 s for its peer (the hello held by a relay) outlives another client's
// context creation, and that creation does not wait for it.
TEST_F(WebSocketTlsConcurrencyTest, SlowHandshakeSurvivesAnotherClientsContextCreation) {
    ASSERT_TRUE(pki_->ok()) << "make_test_ca.sh failed";
    ScopedEnv talven_ca("TALVEN_CA_FILE", pki_->File("ca.pem"));
    DevService relay("slow_relay.py",
                     {"--target", std::to_string(server_->port()), "--delay-ms", "1500"});
    ASSERT_NE(relay.port(), 0);

    WsRecorder slow_events;
    WebSocketClientLws slow;
    slow.SetServer("127.0.0.1", relay.port(), "/echo", true);
    slow_events.Attach(slow);
    ASSERT_TRUE(slow.Connect());
    // Well inside the relay's hold: the slow client's hello is out and unanswered.
    std::this_thread::sleep_for(300ms);

    WsRecorder quick_events;
    WebSocketClientLws quick;
    quick.SetServer("127.0.0.1", server_->port(), "/echo", true);
    quick_events.Attach(quick);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(quick.Connect());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
    EXPECT_TRUE(quick_events.WaitOpen());
    EXPECT_FALSE(relay.WaitForLineContaining("relayed", 0ms)) << "the relay let go too early";

    ASSERT_TRUE(slow_events.WaitOpen());
    for (const auto& error : slow_events.errors()) ADD_FAILURE() << error.message;
    for (const auto& error : quick_events.errors()) ADD_FAILURE() << error.message;
}

// A peer that takes the connection and never answers the hello: other clients' attempts start at
// once, one after another, and the stalled one is stopped at once.
TEST_F(WebSocketTlsConcurrencyTest, StalledHandshakeHoldsNoOtherAttempt) {
    ASSERT_TRUE(pki_->ok()) << "make_test_ca.sh failed";
    ScopedEnv talven_ca("TALVEN_CA_FILE", pki_->File("ca.pem"));
    const int port = testing::ClosedLoopbackPort();
    testing::SilentLoopbackListener silent(port);
    ASSERT_TRUE(silent.ok());

    WsRecorder stalled_events;
    WebSocketClientLws stalled;
    stalled.SetServer("127.0.0.1", port, "/echo", true);
    stalled_events.Attach(stalled);
    ASSERT_TRUE(stalled.Connect());
    std::this_thread::sleep_for(200ms);

    for (int attempt = 0; attempt < 3; ++attempt) {
        WsRecorder events;
        WebSocketClientLws other;
        other.SetServer("127.0.0.1", server_->port(), "/echo", true);
        events.Attach(other);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(other.Connect());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms) << "attempt " << attempt;
        EXPECT_TRUE(events.WaitOpen()) << "attempt " << attempt;
        other.Disconnect();
    }
    const auto started = std::chrono::steady_clock::now();
    stalled.Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
    EXPECT_EQ(stalled_events.opens(), 0);
}

}  // namespace
}  // namespace talven
