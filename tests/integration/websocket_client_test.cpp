// WebSocketClientLws against the scripted Python peer (tools/devservices/ws_peer.py) on loopback.
#include "net/handshake_headers.h"
#include "net/websocket_client_lws.h"

#include "dev_service.h"
#include "log_capture.h"
#include "loopback.h"
#include "util/logger.h"
#include "util/test_point.h"
#include "ws_test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#if !defined(_WIN32)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace talven {
namespace {

using namespace std::chrono_literals;
using net::WebSocketClientLws;
using net::WebSocketTiming;
using testing::Bytes;
using testing::CloseRecord;
using testing::DevService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::StartsWith;
using testing::WsRecorder;

// Raises the log threshold to DEBUG for one test.
class ScopedDebugLog {
  public:
    // The level lives in the process-wide Logger, and the destructor sets INFO rather than the
    // level it found. Tests that compare log lines without this guard rely on INFO being in force
    // between tests.
    ScopedDebugLog() { Logger::Instance().SetMinLevel(LogLevel::DEBUG); }
    ~ScopedDebugLog() { Logger::Instance().SetMinLevel(LogLevel::INFO); }
};

// Empty indentation makes the writer put the value on a single line, so a command travels as
// compact JSON.
std::string Json(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// The parse result and the error text are not looked at. Malformed input shows up as a null or
// partial value in the caller's later checks, not here.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

// Builds the smallest command, such as {"op":"send"}. The caller adds further fields such as data,
// size or count before passing it to Run.
Json::Value Op(const std::string& op) {
    Json::Value command;
    command["op"] = op;
    return command;
}

class WebSocketClientTest : public ::testing::Test {
  protected:
    // GoogleTest calls this once per test suite, and the parameterized fixtures below inherit it,
    // so each of those suites starts a peer of its own. Tests within a suite share one peer and
    // its output, which is why they pick out their lines by a tag in the path or by a line mark.
    static void SetUpTestSuite() { peer_ = new DevService("ws_peer.py"); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    // A port of 0 means the peer gave none. A fatal failure in SetUp makes GoogleTest skip the
    // test body, so no test goes on to connect to port 0.
    void SetUp() override { ASSERT_NE(peer_->port(), 0) << "ws_peer.py did not start"; }

    // Prepares a client without connecting it, so a test can still change the server, add headers
    // or set hooks before Connect. A port of 0 selects the peer's own port; a test passes another
    // one to aim elsewhere. The client is a local of the test body and so is destroyed before
    // recorder_ and log_, which its callbacks use.
    std::unique_ptr<WebSocketClientLws> MakeClient(const std::string& path,
                                                   WebSocketTiming timing = {}, int port = 0) {
        auto client = std::make_unique<WebSocketClientLws>();
        client->SetServer("127.0.0.1", port ? port : peer_->port(), path, false);
        client->SetProtocolName("websocket-protocol");
        client->SetTiming(timing);
        // Attached before the caller can Connect, because events arrive from other threads and the
        // first could otherwise go unrecorded.
        recorder_.Attach(*client);
        return client;
    }

    // Connects to /script and waits for the open event.
    std::unique_ptr<WebSocketClientLws> OpenScript(WebSocketTiming timing = {}) {
        auto client = MakeClient("/script", timing);
        // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros need a function returning
        // void. A failed open is recorded here and the test still gets its client back.
        EXPECT_TRUE(client->Connect());
        EXPECT_TRUE(recorder_.WaitOpen());
        return client;
    }

    // Takes one command object or an array of them and sends it as a single binary message. It
    // works on an open connection to /script. The ASSERT returns from this helper alone; the
    // calling test carries on to its own checks.
    void Run(WebSocketClientLws& client, const Json::Value& commands) {
        ASSERT_TRUE(client.SendBinary(Bytes(Json(commands))));
    }

    std::string Prefix(int port = 0) const {
        return "[WebSocketClientLws][127.0.0.1:" + std::to_string(port ? port : peer_->port()) +
               "]";
    }

    static DevService* peer_;
    LogCapture log_;
    WsRecorder recorder_;
};

DevService* WebSocketClientTest::peer_ = nullptr;

// ---- delivery ----------------------------------------------------------------------------

TEST_F(WebSocketClientTest, DeliversFragmentedTextAndBinaryMessagesWhole) {
    auto client = OpenScript();
    Json::Value commands(Json::arrayValue);
    Json::Value text = Op("fragments");
    for (const char* part : {"ab", "cd", "ef"}) text["parts"].append(part);
    commands.append(text);
    // A copy of the text command, so parts 1 and 2 stay "cd" and "ef". Replacing part 0 with "12"
    // makes the expected whole "12cdef", which tells this message from the "abcdef" before it.
    Json::Value binary = text;
    binary["binary"] = true;
    binary["parts"][0] = "12";
    commands.append(binary);
    Json::Value plain = Op("send");
    plain["data"] = "plain text";
    commands.append(plain);
    // Larger than one 64 KiB read: arrives in pieces and must be put back together.
    Json::Value large = Op("send");
    large["size"] = 200000;
    large["binary"] = true;
    commands.append(large);
    Run(*client, commands);

    ASSERT_TRUE(recorder_.WaitMessages(4));
    const std::vector<std::string> messages = recorder_.messages();
    EXPECT_EQ(messages[0], "abcdef");
    EXPECT_EQ(messages[1], "12cdef");
    EXPECT_EQ(messages[2], "plain text");
    ASSERT_EQ(messages[3].size(), 200000u);
    for (std::size_t i = 0; i < messages[3].size(); ++i) {
        // The period 251 does not divide a 64 KiB read: byte 65536 must be 65536 % 251 = 25, not
        // 0. A piece that was lost, repeated or put in the wrong place therefore shifts the
        // pattern and is noticed. ASSERT stops at the first wrong byte instead of reporting
        // thousands.
        ASSERT_EQ(static_cast<uint8_t>(messages[3][i]), i % 251) << "byte " << i;
    }
    EXPECT_TRUE(recorder_.closes().empty());
}

TEST_F(WebSocketClientTest, SendsQueuedMessagesInOrderAndLogsOnlyLargeOnes) {
    // With debug lines let through, a missing line for the 100-byte message means that it was not
    // logged, rather than dropped for its level.
    ScopedDebugLog debug;
    auto client = MakeClient("/echo");
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(recorder_.WaitOpen());

    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i) sent.push_back("message " + std::to_string(i));
    // Two messages get sizes on either side of the logging limit: 5000 bytes must be logged and
    // 100 bytes must not. They sit among short ones so that the order check also covers messages
    // of mixed size.
    sent[10] = std::string(5000, 'x');
    sent[20] = std::string(100, 'y');
    for (const std::string& message : sent) ASSERT_TRUE(client->SendBinary(Bytes(message)));

    ASSERT_TRUE(recorder_.WaitMessages(sent.size()));
    // The peer echoes what it receives, so comparing the whole lists checks the order on the way
    // out and back, and finds lost or doubled messages too.
    EXPECT_EQ(recorder_.messages(), sent);
    EXPECT_EQ(log_.Count("[WebSocketClientLws] Sent 5000/5000 bytes"), 1u);
    EXPECT_TRUE(log_.LinesStartingWith("[WebSocketClientLws] Sent 100/").empty());
}

// ---- closing -----------------------------------------------------------------------------

struct PeerCloseCase {
    const char* name;
    const char* script;  // JSON commands for /script
    // The fields are whether the client began the close, the close code and the reason. Code 0
    // stands for a close that brought no status.
    CloseRecord expected;
    // The reason as the final disconnect line must show it: control characters escaped, and
    // "(empty)" where there is none.
    const char* reason_in_log;
    // Lets GoogleTest print a failing case by its name instead of dumping the bytes of the struct.
    friend std::ostream& operator<<(std::ostream& out, const PeerCloseCase& c) {
        return out << c.name;
    }
};

class PeerCloseTest : public WebSocketClientTest,
                      public ::testing::WithParamInterface<PeerCloseCase> {};

// Has the peer end the connection in the scripted way, then compares three views of that one
// close: the event given to the host, the connection's log lines and the socket probe line.
TEST_P(PeerCloseTest, DeliversOneCloseEventWithPeersCodeAndReason) {
    const PeerCloseCase& c = GetParam();
    auto client = OpenScript();
    Run(*client, Parse(c.script));
    ASSERT_TRUE(recorder_.WaitClose());

    // ElementsAre with a single argument also requires that exactly one close was recorded.
    EXPECT_THAT(recorder_.closes(), ElementsAre(c.expected));
    EXPECT_TRUE(recorder_.errors().empty());
    EXPECT_FALSE(client->IsConnected());
    EXPECT_TRUE(log_.Contains(LogLevel::WARN, Prefix() + " 已断开(远端关闭), close_code=" +
                                                  std::to_string(c.expected.code) +
                                                  ", close_reason=" + c.reason_in_log));
    // With code 0 there is no status to report, so the line about the peer starting the close is
    // looked for just in the cases that carry a code.
    if (c.expected.code != 0) {
        // The two log lines treat a missing reason differently. For code 4001 without a reason,
        // this one ends in "close_reason=" with nothing after it, while the disconnect line above
        // ends in "close_reason=(empty)".
        const std::string logged = c.expected.reason.empty() ? "" : c.reason_in_log;
        EXPECT_TRUE(log_.Contains(LogLevel::INFO, Prefix() + " 对端发起关闭, close_code=" +
                                                      std::to_string(c.expected.code) +
                                                      ", close_reason=" + logged));
    }
    const auto probe = log_.LinesStartingWith(Prefix() + " CLIENT_CLOSED probe sock_err=");
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].level, LogLevel::WARN);
    // peer_close follows the status and not merely who ended the connection: the case with a close
    // frame but no status expects false, just like the aborted connection.
    EXPECT_THAT(probe[0].message,
                HasSubstr(c.expected.code ? ", peer_close=true," : ", peer_close=false,"));
    EXPECT_THAT(probe[0].message, HasSubstr(", peer=127.0.0.1:" + std::to_string(peer_->port())));

    // Disconnecting after the peer has already closed must not produce a second close event.
    client->Disconnect();
    EXPECT_EQ(recorder_.closes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerCloseTest,
    ::testing::Values(
        PeerCloseCase{"CodeAndReason",
                      R"({"op":"close","code":1000,"reason":"bye"})",
                      {false, 1000, "bye"},
                      "bye"},
        // The peer's reason is its text: escaped in the log, passed on as it came.
        PeerCloseCase{"ReasonWithControlCharacters",
                      R"({"op":"close","code":1000,"reason":"bye\n[x] forged\u0007"})",
                      {false, 1000, "bye\n[x] forged\a"},
                      "bye\\n[x] forged\\x07"},
        PeerCloseCase{"CodeOnly", R"({"op":"close","code":4001})", {false, 4001, ""}, "(empty)"},
        PeerCloseCase{
            "CloseFrameWithoutStatus", R"({"op":"close","code":1005})", {false, 0, ""}, "(empty)"},
        PeerCloseCase{"NoCloseFrame", R"({"op":"abort"})", {false, 0, ""}, "(empty)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketClientTest, LogsPeerCloseBeforeProbeBeforeCloseLine) {
    auto client = OpenScript();
    Run(*client, Parse(R"({"op":"close","code":1000,"reason":"bye"})"));
    ASSERT_TRUE(recorder_.WaitClose());

    std::vector<std::string> close_lines;
    for (const auto& line : log_.LinesStartingWith(Prefix() + " ")) {
        // The word in the first search occurs both in the line for the peer's close and in the
        // final disconnect line; the second search adds the probe. Collecting them in log order
        // lets the indexes below check the sequence.
        if (line.message.find("关闭") != std::string::npos ||
            line.message.find("CLIENT_CLOSED") != std::string::npos) {
            close_lines.push_back(line.message);
        }
    }
    ASSERT_EQ(close_lines.size(), 3u);
    EXPECT_EQ(close_lines[0], Prefix() + " 对端发起关闭, close_code=1000, close_reason=bye");
    EXPECT_THAT(close_lines[1], StartsWith(Prefix() + " CLIENT_CLOSED probe sock_err="));
    EXPECT_EQ(close_lines[2], Prefix() + " 已断开(远端关闭), close_code=1000, close_reason=bye");
    // The collected lines hold just the text, so the level is checked separately here.
    EXPECT_TRUE(log_.Contains(LogLevel::INFO,
                              Prefix() + " 对端发起关闭, close_code=1000, close_reason=bye"));
}

// ---- failed connections ------------------------------------------------------------------

struct FailedConnectCase {
    const char* name;
    const char* path;
    // True sends the attempt to a loopback port that nobody listens on, so the path plays no part.
    // False uses the peer, whose answer depends on the path.
    bool closed_port;
    friend std::ostream& operator<<(std::ostream& out, const FailedConnectCase& c) {
        return out << c.name;
    }
};

class FailedConnectTest : public WebSocketClientTest,
                          public ::testing::WithParamInterface<FailedConnectCase> {};

// Connect returns true even in these cases, because it merely starts the attempt. The failure
// comes later through the callbacks: one error first, then one close, and no open.
TEST_P(FailedConnectTest, ReportsErrorThenOneCloseAndNeverOpens) {
    const FailedConnectCase& c = GetParam();
    WebSocketTiming timing;
    // Sets how long the case with the unanswered upgrade lasts, since nothing but this limit ends
    // that attempt. The other two cases fail as soon as they are refused.
    timing.handshake_timeout_s = 2;
    const int port = c.closed_port ? testing::ClosedLoopbackPort() : peer_->port();
    auto client = MakeClient(c.path, timing, port);
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(recorder_.WaitClose());

    const auto errors = recorder_.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, "WS_CONNECTION_ERROR");
    EXPECT_FALSE(errors[0].message.empty());
    // Stores the text in the test report. It differs with the cause of the failure, so the checks
    // require it to be non-empty and the same everywhere instead of fixing its wording.
    RecordProperty("error_text", errors[0].message);
    // The close repeats the error's text after "connection_error:", with code 0 as no close status
    // was received.
    EXPECT_THAT(recorder_.closes(),
                ElementsAre(CloseRecord{false, 0, "connection_error:" + errors[0].message}));
    EXPECT_THAT(recorder_.order(), ElementsAre("error", "close"));
    EXPECT_EQ(recorder_.opens(), 0);
    // A failed attempt is logged twice: once as a connection error, and once in the general form
    // that pairs an error code with its message.
    EXPECT_TRUE(log_.Contains(LogLevel::ERROR, Prefix(port) + " 连接错误: " + errors[0].message));
    EXPECT_TRUE(log_.Contains(LogLevel::ERROR, Prefix(port) +
                                                   " 错误: code=WS_CONNECTION_ERROR, "
                                                   "message=" +
                                                   errors[0].message));
    EXPECT_FALSE(client->IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedConnectTest,
                         ::testing::Values(FailedConnectCase{"ConnectionRefused", "/echo", true},
                                           FailedConnectCase{"UpgradeRefused", "/refuse", false},
                                           FailedConnectCase{"UpgradeNeverAnswered", "/hang",
                                                             false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The name lookup runs off the caller's thread: its failure is a failed attempt like any other.
TEST_F(WebSocketClientTest, UnresolvableHostFailsTheAttempt) {
    // Built by hand rather than by MakeClient, as no peer takes part: the attempt has to end at
    // the lookup.
    auto client = std::make_unique<WebSocketClientLws>();
    recorder_.Attach(*client);
    // The top-level domain "invalid" is reserved so that names under it do not resolve, which
    // makes the failure independent of the machine's network.
    client->SetServer("host.invalid", 80, "/", false);
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(recorder_.WaitClose());
    const auto errors = recorder_.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0].message, StartsWith("DNS lookup of host.invalid failed: "));
    EXPECT_THAT(recorder_.order(), ElementsAre("error", "close"));
    EXPECT_FALSE(client->IsConnected());
}

// A resolver that never answers (the lookup thread parked where it would ask) holds neither
// Connect nor Disconnect, and an attempt that waits past the lookup limit fails by itself.
TEST_F(WebSocketClientTest, StalledNameLookupHoldsNoCallerAndEndsAtItsLimit) {
    // Must be in place before the first Connect, or the lookup could finish before there was
    // anything to park it.
    test_point::ParkAt stalled("net.resolve:localhost", 2);
    WebSocketTiming timing;
    timing.resolve_timeout_ms = 300;
    auto client = MakeClient("/echo", timing);
    // Replaces the numeric address set by MakeClient with a name, because the test depends on a
    // lookup taking place.
    client->SetServer("localhost", peer_->port(), "/echo", false);

    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->Connect());
    // Far below the 300 ms lookup limit, so a Connect that waited for the lookup, even just until
    // its timeout, would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
    ASSERT_TRUE(recorder_.WaitClose());
    const auto errors = recorder_.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "DNS lookup of localhost timed out after 300 ms");

    // A second attempt, stopped while its lookup is stalled.
    ASSERT_TRUE(client->Connect());
    started = std::chrono::steady_clock::now();
    client->Disconnect();
    // Likewise shorter than the lookup limit: Disconnect must abandon the pending lookup instead
    // of waiting for it to time out. The destructor is held to the same bound below.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
    started = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
    // The one close belongs to the first attempt, which timed out. The second was ended by the
    // client's own Disconnect, which delivers no close event.
    EXPECT_EQ(recorder_.closes().size(), 1u);
    // The parked lookups go on once released and find no one waiting for them.
    stalled.Release();
}

// Host name for the Host header and the handshake, numeric address for the connection.
TEST_F(WebSocketClientTest, ResolvedHostKeepsItsNameInTheHandshake) {
    // The tag in the query marks this test's handshake in the output of the peer, which the tests
    // of the suite share.
    auto client = MakeClient("/echo?tag=resolved");
    client->SetServer("localhost", peer_->port(), "/echo?tag=resolved", false);
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(recorder_.WaitOpen());
    const auto line = peer_->WaitForLineContaining("/echo?tag=resolved", 5s);
    ASSERT_TRUE(line);
    std::vector<std::pair<std::string, std::string>> headers;
    // Kept in a named variable because the loop below refers into it. Written as
    // Parse(*line)["headers"] in the for statement, the temporary document could be gone before
    // the first header was read.
    const Json::Value handshake = Parse(*line);
    for (const Json::Value& header : handshake["headers"]) {
        headers.emplace_back(header[0].asString(), header[1].asString());
    }
    EXPECT_THAT(headers,
                ::testing::Contains(std::pair<std::string, std::string>("Host", "localhost")));
    EXPECT_THAT(headers, ::testing::Contains(
                             std::pair<std::string, std::string>("Origin", "http://localhost")));
}

// ---- liveness ----------------------------------------------------------------------------

TEST_F(WebSocketClientTest, SilentPeerIsClosedAfterReceiveIdleThreshold) {
    WebSocketTiming timing;
    // With the last receipt at 0 ms, the timer events at 150, 300 and 450 ms find the idle time
    // within the threshold. The one at 600 ms is the first past 500 and closes the connection.
    timing.ping_interval_ms = 150;
    timing.threshold_ms = 500;
    auto client = OpenScript(timing);
    EXPECT_TRUE(
        log_.Contains(LogLevel::INFO, Prefix() + " websocket ping timer started, interval_ms=150"));
    const auto opened = std::chrono::steady_clock::now();
    Run(*client, Parse(R"({"op":"silent"})"));
    ASSERT_TRUE(recorder_.WaitClose());
    const auto elapsed = std::chrono::steady_clock::now() - opened;

    // The client forced this close itself, yet it is reported as not client-initiated and with
    // code 0, so the host sees a lost connection and not one it asked for.
    EXPECT_THAT(recorder_.closes(), ElementsAre(CloseRecord{false, 0, ""}));
    // Closed at the first timer event past the threshold: between 500 and 500 + 150 ms after the
    // last receipt (the open), give or take scheduling.
    EXPECT_GE(elapsed, 500ms);
    EXPECT_LT(elapsed, 2000ms);
    const auto timeouts = log_.LinesStartingWith(Prefix() + " pong/rx timeout, idle_rx_ms=");
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0].level, LogLevel::WARN);
    EXPECT_THAT(timeouts[0].message,
                HasSubstr(", threshold_ms=500, force close to surface disconnect"));
    EXPECT_TRUE(log_.Contains(LogLevel::INFO,
                              Prefix() + " websocket ping timer fired, request writable for ping"));
}

TEST_F(WebSocketClientTest, AnsweredPingsKeepQuietConnectionOpen) {
    // The threshold spans several ping intervals, so one pong that comes late does not end the
    // connection. At 100 ms per ping, about three pongs fit into 350 ms.
    WebSocketTiming timing;
    timing.ping_interval_ms = 100;
    timing.threshold_ms = 350;
    auto client = OpenScript(timing);
    // A pong answers a ping, so once one has been logged, the line for the sent ping can be looked
    // up without a further wait.
    ASSERT_TRUE(log_.WaitFor(Prefix() + " received pong", 2s));
    // An empty ping is a two-byte header plus the four-byte mask.
    const auto pings = log_.LinesStartingWith(Prefix() + " sent websocket ping, written=");
    ASSERT_FALSE(pings.empty());
    EXPECT_EQ(pings[0],
              (testing::LogLine{LogLevel::INFO, Prefix() + " sent websocket ping, written=6"}));
    // Nothing but pongs arrives, for several thresholds.
    for (int pong = 0; pong < 12; ++pong) {
        log_.Clear();
        ASSERT_TRUE(log_.WaitFor(Prefix() + " received pong", 2s)) << "pong " << pong;
    }
    EXPECT_TRUE(client->IsConnected());
    EXPECT_TRUE(recorder_.closes().empty());
}

// ---- handshake ---------------------------------------------------------------------------

TEST_F(WebSocketClientTest, SendsOwnerHeadersInOrderWithHostOriginAndProtocol) {
    auto client = MakeClient("/echo?tag=headers");
    // The callback writes through the cursor p and must stay before end. The && chain stops at the
    // first header that cannot be added and hands that false back to the client. Names are passed
    // with their colon here, while the peer reports them without it.
    client->SetOnAppendHeaders([](lws* wsi, unsigned char** p, unsigned char* end) {
        return net::AppendHandshakeHeader(wsi, p, end, "X-Api-App-Key:", "app") &&
               net::AppendHandshakeHeader(wsi, p, end, "Cookie:", "sid=1; lang=zh") &&
               net::AppendHandshakeHeader(wsi, p, end, "X-Api-Request-Id:", "7");
    });
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(recorder_.WaitOpen());

    const auto line = peer_->WaitForLineContaining("/echo?tag=headers", 5s);
    ASSERT_TRUE(line);
    // A vector of pairs, not a map, so that the order of the headers and any repeated names
    // survive for the checks.
    std::vector<std::pair<std::string, std::string>> headers;
    const Json::Value handshake = Parse(*line);
    for (const Json::Value& header : handshake["headers"]) {
        headers.emplace_back(header[0].asString(), header[1].asString());
    }
    std::vector<std::string> owner_headers;
    for (const auto& [name, value] : headers) {
        // Picks out the three headers added by the callback. The client's own headers may stand
        // before, between or after them; just the order of these three relative to one another is
        // fixed.
        if (name == "X-Api-App-Key" || name == "Cookie" || name == "X-Api-Request-Id") {
            owner_headers.push_back(name + "=" + value);
        }
    }
    EXPECT_THAT(owner_headers,
                ElementsAre("X-Api-App-Key=app", "Cookie=sid=1; lang=zh", "X-Api-Request-Id=7"));
    EXPECT_THAT(headers, ::testing::Contains(std::pair<std::string, std::string>(
                             "Sec-WebSocket-Protocol", "websocket-protocol")));
    EXPECT_THAT(headers, ::testing::Contains(
                             std::pair<std::string, std::string>("Origin", "http://127.0.0.1")));
}

TEST_F(WebSocketClientTest, HeaderValueWithLineBreakAbandonsHandshake) {
    auto client = MakeClient("/echo?tag=injected");
    client->SetOnAppendHeaders([](lws* wsi, unsigned char** p, unsigned char* end) {
        // Sent as it stands, this value would end the Cookie line early and the peer would read
        // "X-Evil: 1" as a separate header. The append has to refuse it, and its false makes the
        // client give up the handshake.
        return net::AppendHandshakeHeader(wsi, p, end, "Cookie:", "a=b\r\nX-Evil: 1");
    });
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(recorder_.WaitClose());
    EXPECT_EQ(recorder_.opens(), 0);
    // Absence can only be shown by waiting a while, hence the 300 ms for a request that must not
    // arrive. That time has passed when the next check runs, so 1 ms is enough there.
    EXPECT_FALSE(peer_->WaitForLineContaining("/echo?tag=injected", 300ms));
    EXPECT_TRUE(peer_->WaitForLineContaining("X-Evil", 1ms) == std::nullopt);
}

TEST_F(WebSocketClientTest, SendBeforeOpenFailsWithNotConnected) {
    // The peer holds back its answer to the handshake for 800 ms, which keeps the connection
    // unopened while the early send is tried.
    auto client = MakeClient("/delay?ms=800");
    ASSERT_TRUE(client->Connect());
    EXPECT_FALSE(client->SendBinary(Bytes("early")));
    // Read straight after SendBinary without a wait, so the error callback has to run before
    // SendBinary returns.
    const auto errors = recorder_.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, "SEND_FAIL_NOT_CONNECTED");
    EXPECT_EQ(errors[0].message, "SendBinary failed, ws not connected");
    EXPECT_TRUE(log_.Contains(LogLevel::ERROR,
                              Prefix() + " 错误: code=SEND_FAIL_NOT_CONNECTED, message=SendBinary "
                                         "failed, ws not connected"));
    // A refused send must not disturb the attempt in progress: the connection still opens and then
    // takes messages.
    ASSERT_TRUE(recorder_.WaitOpen());
    EXPECT_TRUE(client->SendBinary(Bytes("late")));
}

// ---- lifecycle ---------------------------------------------------------------------------

TEST_F(WebSocketClientTest, ConnectWhileConnectedChangesNothing) {
    auto client = MakeClient("/echo?tag=once");
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(recorder_.WaitOpen());
    // Empties the log so that the next check sees just what the second Connect writes, which must
    // be nothing.
    log_.Clear();
    EXPECT_TRUE(client->Connect());
    EXPECT_TRUE(log_.Lines().empty());
    // An echo on the existing connection shows that the second Connect left it working; the open
    // count of 1 shows that it was not replaced.
    ASSERT_TRUE(client->SendBinary(Bytes("still here")));
    ASSERT_TRUE(recorder_.WaitMessages(1));
    EXPECT_EQ(recorder_.opens(), 1);
    // The peer's report of the handshake comes through its stdout, possibly after the open.
    ASSERT_TRUE(peer_->WaitForLineContaining("/echo?tag=once", std::chrono::seconds(2)));
    const auto lines = peer_->Lines();
    // A second handshake would have made the peer report another line with this tag.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("/echo?tag=once") != std::string::npos;
                            }),
              1);
}

TEST_F(WebSocketClientTest, ReconnectsAfterPeerClose) {
    auto client = OpenScript();
    Run(*client, Parse(R"({"op":"close","code":1001,"reason":"going"})"));
    ASSERT_TRUE(recorder_.WaitClose());
    // Once the peer has closed, sending fails until there is a new connection. The client does not
    // reconnect by itself.
    EXPECT_FALSE(client->SendBinary(Bytes("after close")));

    ASSERT_TRUE(client->Connect());
    EXPECT_TRUE(log_.Contains(LogLevel::WARN,
                              "[WebSocketClientLws] Connect called but previous resources exist, "
                              "cleaning up..."));
    // The recorder counts over the whole test and is not reset by Connect, so the new connection
    // is the second open.
    ASSERT_TRUE(recorder_.WaitOpen(2));
    Json::Value send = Op("send");
    send["data"] = "again";
    Run(*client, send);
    ASSERT_TRUE(recorder_.WaitMessages(1));
    EXPECT_EQ(recorder_.messages(), std::vector<std::string>{"again"});
    // Clearing away the resources of the old connection must not report its close again.
    EXPECT_EQ(recorder_.closes().size(), 1u);
    EXPECT_TRUE(log_.Contains(LogLevel::INFO, Prefix() + " 正在连接 127.0.0.1:" +
                                                  std::to_string(peer_->port()) + "/script"));
}

TEST_F(WebSocketClientTest, PlainConnectionMakesNoTlsContext) {
    // A client TLS context takes the extra trust and says so for a file that is not there. A
    // plain connection must not make one: it costs the system trust store (about 0.7 MB) per
    // attempt, and libwebsockets 4.1 loses it when another context lives.
    testing::ScopedEnv trust{"TALVEN_CA_FILE", "/nonexistent/talven-extra-ca.pem"};
    auto client = OpenScript();
    client->Disconnect();
    EXPECT_TRUE(
        log_.LinesStartingWith("[WebSocketClientLws] extra CA file could not be loaded").empty());
}

TEST_F(WebSocketClientTest, DisconnectDeliversReceivedMessagesAndNoCloseEvent) {
    ScopedDebugLog debug;
    WebSocketTiming timing;
    // Short, so that the pong used as a marker further down arrives soon after the flood.
    timing.ping_interval_ms = 50;
    auto client = OpenScript(timing);

    // The first message holds the dispatch thread until Disconnect has begun, so the rest is
    // still queued when it does.
    std::promise<void> disconnect_started;
    std::shared_future<void> started = disconnect_started.get_future().share();
    std::atomic<bool> first{true};
    // exchange(false) returns true for the first message alone, so just that call blocks. The wait
    // is limited to 10 s, so a failed test ends instead of hanging in Disconnect.
    recorder_.on_message_hook = [&](const std::vector<uint8_t>&) {
        if (first.exchange(false)) started.wait_for(10s);
    };
    Json::Value flood = Op("flood");
    flood["count"] = 20;
    flood["size"] = 100;
    // Taken before the commands are sent, so that a "script_done" line left by an earlier test on
    // the same peer is not mistaken for this one.
    const std::size_t mark = peer_->LineCount();
    Run(*client, flood);
    ASSERT_TRUE(peer_->WaitForLineContaining("script_done", 5s, mark));
    // A pong read after the flood means the client has read every flooded frame.
    log_.Clear();
    ASSERT_TRUE(log_.WaitFor(Prefix() + " received pong", 5s));

    // Disconnect blocks this thread while the first message is held, so another thread has to let
    // that message go. It takes the debug line at the start of Disconnect as its signal, which is
    // why the test turns on debug logging.
    std::thread release([&] {
        if (log_.WaitFor("[WebSocketClientLws] Disconnect start", 10s)) {
            disconnect_started.set_value();
        }
    });
    client->Disconnect();
    release.join();

    // Messages that had been received before Disconnect are still delivered, all 20 of them,
    // whereas the close that the host asked for raises no event.
    EXPECT_EQ(recorder_.messages().size(), 20u);
    EXPECT_TRUE(recorder_.closes().empty());
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(client->SendBinary(Bytes("after disconnect")));
    EXPECT_EQ(log_.Count("[WebSocketClientLws] Service thread joined successfully"), 1u);
}

TEST_F(WebSocketClientTest, DisconnectOfUnconnectedClientIsHarmlessTwice) {
    ScopedDebugLog debug;
    // On the heap: ThreadSanitizer does not see a stack mutex end, and would take a later test's
    // mutex at the same address (its log capture, locked under the logger's lock) for this one.
    auto client = std::make_unique<WebSocketClientLws>();
    client->Disconnect();
    client->Disconnect();
    // Compares the complete log, so an extra line fails the test too. With no connection there is
    // no thread to join, and the line reporting a successful join must be missing both times.
    EXPECT_EQ(
        log_.Lines(),
        (std::vector<testing::LogLine>{
            {LogLevel::DEBUG, "[WebSocketClientLws] Disconnect start"},
            {LogLevel::DEBUG, "[WebSocketClientLws] Waiting for service thread to join..."},
            {LogLevel::DEBUG, "[WebSocketClientLws] Disconnect start"},
            {LogLevel::DEBUG, "[WebSocketClientLws] Waiting for service thread to join..."}}));
}

TEST_F(WebSocketClientTest, DisconnectIsBoundedWithSilentPeerAndFullQueue) {
    auto client = OpenScript();
    const std::size_t mark = peer_->LineCount();
    Run(*client, Parse(R"({"op":"silent"})"));
    // The peer reports the command it has received, so from here on it is known to have the order
    // to fall silent. Otherwise it might still read some of the chunks sent below.
    ASSERT_TRUE(peer_->WaitForLineContaining(R"("event": "message")", 5s, mark));
    const std::vector<uint8_t> chunk(1 << 20, 0x5a);
    // Offers 32 chunks of 1 MiB, 32 MiB in total, to a peer that has stopped responding. The
    // results are ignored, since a refused chunk is as acceptable here as a queued one.
    for (int i = 0; i < 32; ++i) client->SendBinary(chunk);
    const auto start = std::chrono::steady_clock::now();
    client->Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(recorder_.closes().empty());
}

struct OwnThreadCase {
    const char* name;
    const char* script;
    // Selects the callback that calls Disconnect: the close callback when true, the message
    // callback when false.
    bool from_close;
    friend std::ostream& operator<<(std::ostream& out, const OwnThreadCase& c) {
        return out << c.name;
    }
};

class DisconnectFromCallbackTest : public WebSocketClientTest,
                                   public ::testing::WithParamInterface<OwnThreadCase> {};

// Calls Disconnect on the very thread that delivers the event. A Disconnect that waited for that
// thread to end would be waiting for itself.
TEST_P(DisconnectFromCallbackTest, ReturnsWithoutDeadlock) {
    auto client = OpenScript();
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    // The promise can be set just once, and a second call would throw. That is why each script
    // causes a single event of its kind, and why both hooks are removed before the client connects
    // again.
    auto disconnect = [&] {
        client->Disconnect();
        returned.set_value();
    };
    if (GetParam().from_close) {
        recorder_.on_close_hook = disconnect;
    } else {
        recorder_.on_message_hook = [&](const std::vector<uint8_t>&) { disconnect(); };
    }
    Run(*client, Parse(GetParam().script));
    // The limited wait on the future turns a deadlock inside the callback into a failed check
    // rather than a test that never ends.
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(client->IsConnected());
    // A later Connect starts afresh.
    recorder_.on_close_hook = nullptr;
    recorder_.on_message_hook = nullptr;
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(recorder_.WaitOpen(2));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisconnectFromCallbackTest,
    ::testing::Values(OwnThreadCase{"FromMessage", R"({"op":"send","data":"x"})", false},
                      OwnThreadCase{"FromClose", R"({"op":"close","code":1000})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketClientTest, StuckServiceThreadIsLeftBehindWithoutTouchingClient) {
    ScopedDebugLog debug;
    std::promise<void> unblock;
    std::shared_future<void> unblocked = unblock.get_future().share();
    auto client = MakeClient("/echo");
    // Keeps the callback busy well beyond the time Disconnect is willing to wait. The future is
    // captured by value because the blocked thread goes on using it after Disconnect has given up
    // on that thread. WaitOpen below still succeeds, as the open is recorded before the hook runs.
    recorder_.on_open_hook = [unblocked] { unblocked.wait_for(20s); };
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(recorder_.WaitOpen());

    const auto start = std::chrono::steady_clock::now();
    client->Disconnect();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound shows that Disconnect gives the thread time to finish before leaving it
    // behind. The upper bound shows that it does not sit out the hook's 20 s.
    EXPECT_GE(elapsed, 2500ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_TRUE(log_.Contains(LogLevel::ERROR,
                              "[WebSocketClientLws] Service thread join timeout after retries! "
                              "Detaching..."));
    client.reset();  // the left-behind thread must not touch it

    log_.Clear();
    // The thread wakes up when its client no longer exists. It must still destroy its own context,
    // which the log line confirms, and must not report anything to the host.
    unblock.set_value();
    EXPECT_TRUE(
        log_.WaitFor("[WebSocketClientLws] Detached service thread destroyed its context", 5s));
    EXPECT_TRUE(recorder_.closes().empty());
}

// ---- bounded memory ----------------------------------------------------------------------

// Polls a condition that no recorder event signals (log lines, say) until a deadline.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it gets at least one try, and success is
    // accepted even when it comes a little late.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A consumer that falls behind stops the reading, so the peer, not this process, holds the rest;
// nothing is lost, and the paused connection is not taken for a dead one.
TEST_F(WebSocketClientTest, SlowConsumerPausesReadingInsteadOfQueueingWithoutBound) {
    // The flood is 2000 * 4096 = 8,192,000 bytes, about 31 times the bound of 262,144, which 64
    // messages already fill. Reading therefore has to pause while the first message is held.
    constexpr std::size_t kBound = 256 * 1024;
    constexpr int kCount = 2000;
    constexpr std::size_t kSize = 4096;
    WebSocketTiming timing;
    timing.max_queued_receive_bytes = kBound;
    timing.ping_interval_ms = 100;
    timing.threshold_ms = 500;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    recorder_.on_message_hook = [&](const std::vector<uint8_t>&) {
        if (first.exchange(false)) released.wait_for(20s);  // bounded, should the test fail
    };
    auto client = OpenScript(timing);
    // The numbers in this script repeat kCount and kSize and have to be changed together with
    // them.
    Run(*client, Parse(R"({"op":"flood","count":2000,"size":4096})"));

    const std::string paused = Prefix() + " receive paused, consumer behind: queued_bytes=";
    ASSERT_TRUE(Eventually([&] { return !log_.LinesStartingWith(paused).empty(); }));
    // Held for several idle limits: still open, and the backlog stays near the bound (one
    // message and one read of the library past it at most).
    const std::string ping = Prefix() + " websocket ping timer fired, request writable for ping";
    const std::size_t pings = log_.Count(ping);
    // Twelve more timer events at 100 ms are about 1.2 s, over twice the 500 ms idle threshold. No
    // pong is read during a pause, so this shows that the idle check spares a paused connection.
    ASSERT_TRUE(Eventually([&] { return log_.Count(ping) >= pings + 12; }));
    EXPECT_TRUE(client->IsConnected());
    // In numbers 262,144 + 4,096 + 65,536 = 331,776 bytes, a small part of the 8 MB that the peer
    // wants to send.
    EXPECT_LE(client->PendingReceiveBytes(), kBound + kSize + 65536);
    EXPECT_EQ(log_.LinesStartingWith(Prefix() + " pong/rx timeout").size(), 0u);

    release.set_value();
    ASSERT_TRUE(recorder_.WaitMessages(kCount, 20s)) << recorder_.messages().size();
    const std::vector<std::string> messages = recorder_.messages();
    // WaitMessages returns once enough messages are there, so the exact count is checked
    // separately to rule out duplicates.
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(messages.back().size(), kSize);
    EXPECT_FALSE(log_.LinesStartingWith(Prefix() + " receive resumed, queued_bytes=").empty());
    EXPECT_TRUE(recorder_.closes().empty());
}

#if !defined(_WIN32)
// The allocation counter is glibc's; the bound is the same shared code on Windows, so the Linux
// run stands for both.

// What the process has allocated and not freed; 0 where a sanitizer's allocator stands in.
std::size_t AllocatedBytes() {
    // The first field counts bytes in use on the heap, the second those in separately mapped
    // blocks, where malloc puts large requests. Without the second, big buffers would go
    // unnoticed.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A flood of small messages while the host sits in its callback: what the process holds for
// them stays near the bound however small they are (the bookkeeping of a message is not free),
// and every one of them arrives once the host is back.
TEST_F(WebSocketClientTest, FloodOfSmallMessagesKeepsMemoryNearTheBound) {
    constexpr std::size_t kBound = 256 * 1024;
    struct Case {
        const char* name;
        int size;
        int count;
    };
    // The recorder lives through all three rounds, so the open to wait for is the first, then the
    // second, then the third.
    int opens = 0;
    // Counting payload alone would hold back nothing in the empty case, as a million messages add
    // up to 0 bytes. In the one-byte case the payload is about 1 MB, with bookkeeping for a
    // million messages on top.
    for (const Case& c : {Case{"empty", 0, 1000000}, Case{"one byte", 1, 1000000},
                          Case{"hundred bytes", 100, 100000}}) {
        SCOPED_TRACE(c.name);
        WebSocketTiming timing;
        timing.max_queued_receive_bytes = kBound;
        timing.ping_interval_ms = 100;
        timing.threshold_ms = 500;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> first{true};
        recorder_.on_message_hook = [&](const std::vector<uint8_t>&) {
            if (first.exchange(false)) released.wait_for(30s);
        };
        auto client = MakeClient("/script", timing);
        ASSERT_TRUE(client->Connect());
        ASSERT_TRUE(recorder_.WaitOpen(++opens));
        Json::Value commands(Json::arrayValue);
        // Sent ahead of the burst so that there is a message for the hook to block on in each
        // round. The burst of empty messages adds nothing to the expected count and cannot be
        // relied on for that.
        Json::Value hold = Op("send");
        hold["data"] = "hold";
        commands.append(hold);
        Json::Value burst = Op("burst");
        burst["size"] = c.size;
        burst["count"] = c.count;
        commands.append(burst);
        // Measured once the connection is open and the commands are built, so the setup and the
        // messages kept from earlier rounds do not count as growth.
        const std::size_t before = AllocatedBytes();
        const std::size_t seen = recorder_.messages().size();
        Run(*client, commands);
        // Long enough for the peer to have written all of it and for us to read what we take.
        const std::string ping =
            Prefix() + " websocket ping timer fired, request writable for ping";
        const std::size_t pings = log_.Count(ping);
        ASSERT_TRUE(Eventually([&] { return log_.Count(ping) >= pings + 10; }));
        // The values are unsigned, so a plain difference would wrap to a huge number if memory had
        // shrunk. With 1000 before and 900 now, the minimum is 900 and the growth comes out as 0.
        const std::size_t grown = AllocatedBytes() - std::min(before, AllocatedBytes());
        // The limit is 8 * 256 KiB = 2 MiB. A million messages queued at just 32 bytes each would
        // take 32 MB and fail clearly.
        EXPECT_LE(grown, 8 * kBound) << "allocations grew by " << grown;
        release.set_value();
        // Messages from earlier rounds, the "hold" message and the burst. Empty messages are not
        // counted as delivered, so the first round expects just one more than before.
        const std::size_t expected = seen + 1 + (c.size > 0 ? c.count : 0);
        ASSERT_TRUE(recorder_.WaitMessages(expected, 60s)) << recorder_.messages().size();
        // Disconnect comes first because the hook refers to variables of this round. Once it has
        // returned, no callback is left that could use them.
        client->Disconnect();
        recorder_.on_message_hook = nullptr;
    }
}
#endif

// A peer that closes right behind a burst: every message of the burst reaches the host, in
// order, and only then the connection's close, with or without the host falling behind.
TEST_F(WebSocketClientTest, CloseRightAfterBurstComesAfterEveryMessage) {
    constexpr int kCount = 50000;
    // The burst holds 50,000 * 3 = 150,000 bytes of payload. That fits easily into 16 MiB but is
    // more than twice 64 KiB, so the second round makes the host fall behind and the first does
    // not.
    for (const std::size_t bound : {std::size_t{16} << 20, std::size_t{64} * 1024}) {
        SCOPED_TRACE(bound);
        WebSocketTiming timing;
        timing.max_queued_receive_bytes = bound;
        std::mutex mutex;
        std::vector<std::string> seen;
        recorder_.on_message_hook = [&](const std::vector<uint8_t>& message) {
            if (bound < 1024 * 1024) std::this_thread::sleep_for(std::chrono::microseconds(5));
            std::lock_guard lock(mutex);
            seen.emplace_back(message.begin(), message.end());
        };
        auto client = MakeClient("/script", timing);
        // Link events go into the same list as the messages, under the same lock, so the list
        // shows where the open and the close fall among them. The waits below poll this list for
        // that reason.
        client->SetOnLink([&](bool open) {
            std::lock_guard lock(mutex);
            seen.push_back(open ? "<open>" : "<close>");
        });
        ASSERT_TRUE(client->Connect());
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard lock(mutex);
            return !seen.empty();
        }));
        Json::Value commands(Json::arrayValue);
        Json::Value burst = Op("burst");
        burst["size"] = 3;
        burst["count"] = kCount;
        commands.append(burst);
        Json::Value last = Op("send");
        last["data"] = "last";
        last["binary"] = true;
        commands.append(last);
        Json::Value close = Op("close");
        close["code"] = 1000;
        commands.append(close);
        Run(*client, commands);
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard lock(mutex);
            return !seen.empty() && seen.back() == "<close>";
        }));
        client->Disconnect();
        // Locked only after Disconnect has returned. Holding the mutex during that call could
        // block a callback that needs it while Disconnect waits for the callback.
        std::lock_guard lock(mutex);
        // The three extra entries are the open at index 0, "last" at index 50001 and the close at
        // index 50002. The burst fills indexes 1 to 50000.
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount) + 3);
        EXPECT_EQ(seen.front(), "<open>");
        EXPECT_EQ(seen[kCount + 1], "last");
        for (int i = 1; i <= kCount; ++i) ASSERT_EQ(seen[i].size(), 3u) << i;
        recorder_.on_message_hook = nullptr;
    }
}

// Destroyed while a burst is still coming in: bounded, and nothing reaches the host after.
TEST_F(WebSocketClientTest, DestroyDuringBurstIsBoundedAndCallsNothingAfter) {
    // The flag is set right after the destructor returns, so a message callback that starts later
    // is counted in late.
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};
    recorder_.on_message_hook = [&](const std::vector<uint8_t>&) {
        if (destroyed.load()) late.fetch_add(1);
    };
    auto client = OpenScript();
    Run(*client, Parse(R"({"op":"burst","count":1000000,"size":1})"));
    // A thousand of a million messages have arrived, so the burst is well under way when the
    // client is destroyed.
    ASSERT_TRUE(recorder_.WaitMessages(1000));
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    destroyed.store(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Gives a thread that might have outlived the client time to make a late call before the
    // counter is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(late.load(), 0);
    recorder_.on_message_hook = nullptr;
}

TEST_F(WebSocketClientTest, OversizedMessageIsReportedThenClosed) {
    WebSocketTiming timing;
    // 1 << 20 is the 1048576 quoted in the error text. The message sent has 3,000,000 bytes,
    // nearly three times that.
    timing.max_message_bytes = 1 << 20;
    auto client = OpenScript(timing);
    Run(*client, Parse(R"({"op":"send","size":3000000,"binary":true})"));
    ASSERT_TRUE(recorder_.WaitClose());
    const auto errors = recorder_.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, "WS_MESSAGE_TOO_LARGE");
    EXPECT_EQ(errors[0].message, "received message exceeds 1048576 bytes");
    // The host learns the reason before the connection goes: the error comes ahead of the close,
    // and both follow a normal open.
    EXPECT_THAT(recorder_.order(), ElementsAre("open", "error", "close"));
}

// ---- bad input ---------------------------------------------------------------------------

struct BadInputCase {
    const char* name;
    const char* script;
    friend std::ostream& operator<<(std::ostream& out, const BadInputCase& c) {
        return out << c.name;
    }
};

class BadInputTest : public WebSocketClientTest,
                     public ::testing::WithParamInterface<BadInputCase> {};

// Whatever the peer sends, the outcome must be the same: one close that the client did not
// initiate, and a client that can connect and receive again.
TEST_P(BadInputTest, ClosesOnceAndCanReconnect) {
    WebSocketTiming timing;
    timing.max_message_bytes = 1 << 20;
    timing.ping_interval_ms = 200;
    // Ends the case in which the peer announces a huge message and then falls silent. Nothing else
    // would close that connection.
    timing.threshold_ms = 1000;
    auto client = OpenScript(timing);
    Run(*client, Parse(GetParam().script));
    ASSERT_TRUE(recorder_.WaitClose(1));
    EXPECT_EQ(recorder_.closes().size(), 1u);
    EXPECT_FALSE(recorder_.closes()[0].client_initiated);
    EXPECT_FALSE(client->IsConnected());

    // Nothing of the broken connection leaks into the next one.
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(recorder_.WaitOpen(2));
    // Some scripts deliver messages before the connection breaks, the flood for one, so the wait
    // is for one more than the present number and not for the first.
    const std::size_t before = recorder_.messages().size();
    Run(*client, Parse(R"({"op":"send","data":"fresh"})"));
    ASSERT_TRUE(recorder_.WaitMessages(before + 1));
    EXPECT_EQ(recorder_.messages().back(), "fresh");
    // Still the one close from the broken connection: neither the cleanup in Connect nor the new
    // connection has added another.
    EXPECT_EQ(recorder_.closes().size(), 1u);
}

// The fragmented case checks that the size limit applies to the assembled message: each fragment
// of 50,000 bytes is small, but 21 of them make 1,050,000 and pass 1,048,576, well before the
// 40th. The last case breaks no rule of the protocol; it puts 3000 * 4096 = 12,288,000 bytes in
// front of an ordinary close, which must still arrive once.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    ::testing::Values(
        BadInputCase{"ReservedBitsSet", R"({"op":"raw","hex":"f20141"})"},
        BadInputCase{"UnknownOpcode", R"({"op":"raw","hex":"830141"})"},
        BadInputCase{"ControlFrameTooLong", R"({"op":"raw","hex":"897e00c8"})"},
        BadInputCase{"ContinuationWithoutStart", R"({"op":"raw","hex":"800141"})"},
        // Declares 2^62 bytes, sends a little and then nothing: the idle limit ends it.
        BadInputCase{"HugeLengthThenSilence",
                     R"([{"op":"raw","hex":"827f400000000000000041424344"},{"op":"silent"}])"},
        BadInputCase{"OversizedMessage", R"({"op":"send","size":3000000,"binary":true})"},
        BadInputCase{"OversizedFragmentedMessage",
                     R"({"op":"fragments","count":40,"size":50000,"binary":true})"},
        BadInputCase{"PeerVanishesMidMessage", R"([{"op":"raw","hex":"01026162"},{"op":"abort"}])"},
        BadInputCase{"InvalidCloseCode", R"({"op":"raw","hex":"880203e7"})"},
        BadInputCase{"FloodThenClose",
                     R"([{"op":"flood","count":3000,"size":4096},{"op":"close","code":1000}])"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talven
