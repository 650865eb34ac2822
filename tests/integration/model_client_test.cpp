// LLMClient against the model-service simulator (tools/devservices/model_service.py) on loopback.
#include "llm/llm_client.h"

#include "dev_service.h"
#include "log_capture.h"
#include "loopback.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/test_point.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talven {
namespace {

using namespace std::chrono_literals;
using testing::DevService;
using testing::LogCapture;

// Runs an LLMClient against the simulator and checks how it copes with an oversized message, a
// Disconnect made inside the response callback, and a Disconnect that overlaps a reconnection. The
// client's callbacks record into errors, contents and restored under the mutex and signal changed;
// the tests wait on those records through Eventually. Start builds and connects the client, so it
// comes before any use of it, with on_response and the timings settled first. The "sim" object
// inside a query scripts what the simulator sends back.
class ModelClientTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(service.port(), 0); }

    // The heartbeat and backoff values set here overwrite whatever the test passed in, so a test
    // can vary only the other timings, such as max_message_bytes or before_reconnect.
    void Start(LLMClientTimings timings = {}) {
        timings.heartbeat_interval = 60s;
        timings.backoff_base = 50ms;
        timings.backoff_cap = 200ms;
        client = std::make_unique<LLMClient>(std::move(timings));
        client->SetErrorCallback([this](const std::string& code, const std::string& message) {
            std::lock_guard lock(mutex);
            errors.emplace_back(code, message);
            changed.notify_all();
        });
        client->SetResponseCallback([this](const LLMResponse& r) {
            // Runs before the mutex is taken, so the hook may block or call into the client
            // without stalling Eventually. The content is recorded only after the hook returns.
            if (on_response) on_response(r);
            std::lock_guard lock(mutex);
            contents.push_back(r.content);
            changed.notify_all();
        });
        client->SetConnectionRestoredCallback([this] {
            std::lock_guard lock(mutex);
            ++restored;
            changed.notify_all();
        });
        client->Initialize("127.0.0.1", service.port(), "/ws", false);
        ASSERT_TRUE(client->Connect());
        ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }));
    }

    // The condition runs with the mutex held, so it can read the recorded fields directly but must
    // not lock the mutex again, as Contents() does.
    template <typename Condition>
    bool Eventually(Condition condition, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            // Also polled: some conditions (connection state, log lines) signal nothing here.
            if (changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                                5ms)) == std::cv_status::timeout &&
                std::chrono::steady_clock::now() > deadline) {
                // One last evaluation at the deadline catches a change that came after the
                // previous check.
                return condition();
            }
        }
        return true;
    }

    std::size_t Contents() {
        std::lock_guard lock(mutex);
        return contents.size();
    }

    // Declared first, so it is built before the service and the client and destroyed after both.
    LogCapture log;
    DevService service{"model_service.py", {"--piece-ms", "0"}};
    std::function<void(const LLMResponse&)> on_response;  // set before Start
    std::unique_ptr<LLMClient> client;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> errors;
    std::vector<std::string> contents;
    int restored = 0;
};

// Close-and-reconnect: the oversized message is reported (so the owner ends the round), the
// connection is replaced, and the owner hears that it is back.
TEST_F(ModelClientTest, OversizedMessageIsReportedAndTheConnectionComesBack) {
    LLMClientTimings timings;
    // 256 * 1024 is 262144, the number in the expected error text; the 300000 characters of
    // padding exceed it even before the JSON around them is counted.
    timings.max_message_bytes = 256 * 1024;
    Start(timings);
    ASSERT_TRUE(client->SendQuery(
        R"({"type":"text","sim":{"reply":[{"content":"a"},{"pad_content":300000},{"content":"b"}]}})"));
    ASSERT_TRUE(Eventually([&] {
        // Searches the whole list, since other errors may be recorded around the expected one.
        for (const auto& e : errors) {
            if (e == std::make_pair(std::string("WS_MESSAGE_TOO_LARGE"),
                                    std::string("received message exceeds 262144 bytes"))) {
                return true;
            }
        }
        return false;
    }));
    ASSERT_TRUE(Eventually([&] { return restored == 1 && client->IsConnected(); }));
    ASSERT_TRUE(client->SendQuery(R"({"type":"text","query":"hello","trace_id":"t2"})"));
    EXPECT_TRUE(log.WaitFor("[LLMClient] reconnect issued, waiting for established", 5s));
    EXPECT_TRUE(Eventually([&] { return !contents.empty() && contents.back() == "[done]"; }));
    std::lock_guard lock(mutex);
    // The padded piece must not have reached the response callback, not even before the error was
    // reported.
    for (const std::string& c : contents) EXPECT_LT(c.size(), 256u * 1024);
}

TEST_F(ModelClientTest, DisconnectFromInsideTheAnswerCallbackRoutesNothingMore) {
    std::atomic<bool> own_thread{false};
    std::atomic<bool> returned{false};
    on_response = [&](const LLMResponse& r) {
        // Only the first piece triggers the Disconnect; "next", sent after the reconnection,
        // passes through normally.
        if (r.content != "first") return;
        own_thread = client->OnOwnThread();
        client->Disconnect();
        // Set only once Disconnect has returned, so waiting for it shows that the call does not
        // wait for the thread it runs on.
        returned = true;
    };
    Start();
    EXPECT_FALSE(client->OnOwnThread());
    // Fifty more pieces follow "first", so some may already be on their way when the callback
    // disconnects.
    std::string reply = R"({"content":"first"})";
    for (int i = 0; i < 50; ++i) reply += R"(,{"content":"more"})";
    ASSERT_TRUE(
        client->SendQuery(R"({"type":"text","sim":{"delay_ms":0,"reply":[)" + reply + "]}}"));
    ASSERT_TRUE(Eventually([&] { return returned.load(); }));
    EXPECT_TRUE(own_thread);
    EXPECT_FALSE(client->IsConnected());
    // Anything still on its way would be routed by now: a later query round-trips.
    client->Connect();
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }));
    ASSERT_TRUE(client->SendQuery(R"({"type":"text","sim":{"reply":[{"content":"next"}]}})"));
    ASSERT_TRUE(Eventually([&] { return !contents.empty() && contents.back() == "next"; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "next"}));
}

// A Disconnect that lands after the reconnect thread has decided to reconnect cancels the attempt:
// no connection is opened behind the caller's back.
TEST_F(ModelClientTest, DisconnectRacingAReconnectionLeavesNothingConnected) {
    // The two promises fix the order: entered reports that the hook was reached, and proceed holds
    // it there until Disconnect has returned.
    std::promise<void> entered;
    std::promise<void> proceed;
    std::shared_future<void> may_proceed = proceed.get_future().share();
    std::atomic<bool> first{true};
    LLMClientTimings timings;
    timings.before_reconnect = [&] {
        // A second set_value on entered would throw, so later calls of the hook leave at once.
        if (!first.exchange(false)) return;
        entered.set_value();
        may_proceed.wait_for(10s);
    };
    Start(timings);
    ASSERT_TRUE(client->SendQuery(R"({"type":"text","sim":{"reply":[],"close":{"code":1001}}})"));
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    // Drops the lines of the initial connection, so the checks below see only what the reconnect
    // attempt logs.
    log.Clear();
    client->Disconnect();
    proceed.set_value();
    ASSERT_TRUE(log.WaitFor("[LLMClient] reconnect cancelled by Disconnect", 5s));
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(log.Count("[LLMClient] reconnect issued, waiting for established"), 0u);
    // The text searched for means "connecting"; finding it would show that a socket was opened
    // after the Disconnect.
    for (const auto& line : log.LinesStartingWith("[WebSocketClientLws][")) {
        EXPECT_EQ(line.message.find("正在连接"), std::string::npos) << line.message;
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(restored, 0);
}

// The old socket's dispatch thread, held inside a delivery when the peer closes: the new
// connection delivers nothing until that delivery is through, so answers never overlap.
TEST_F(ModelClientTest, ReconnectionWaitsForTheOldSocketsDeliveryToFinish) {
    Start();
    test_point::ParkAt held("llm.message");
    ASSERT_TRUE(client->SendQuery(
        R"({"type":"text","sim":{"reply":[{"content":"old"}],"close":{"code":1001}}})"));
    ASSERT_TRUE(held.WaitUntilParked());
    ASSERT_TRUE(log.WaitFor("[LLMClient] reconnect attempt #1, backoff 50ms", 5s));
    // With the old delivery still held, a new connection may come up only if it cannot deliver.
    if (Eventually([&] { return client->IsConnected(); }, 1500ms)) {
        client->SendQuery(R"({"type":"text","sim":{"reply":[{"content":"new"}]}})");
        Eventually([&] { return !contents.empty(); }, 1000ms);
    }
    held.Release();
    ASSERT_TRUE(Eventually([&] { return client->IsConnected() && !contents.empty(); }));
    if (Contents() == 1) {
        ASSERT_TRUE(client->SendQuery(R"({"type":"text","sim":{"reply":[{"content":"new"}]}})"));
    }
    ASSERT_TRUE(Eventually([&] { return contents.size() >= 2; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(contents, (std::vector<std::string>{"old", "new"}));
}

// What the old socket received before the peer closed is routed, in order, before the new
// connection delivers anything: a reconnection behind a slow consumer loses none of it.
TEST_F(ModelClientTest, ReconnectionRoutesWhatTheOldSocketStillHeld) {
    Start();
    test_point::ParkAt held("llm.message");
    const std::uint64_t old_socket = client->SocketNumber();
    ASSERT_TRUE(client->SendQuery(
        R"({"type":"text","sim":{"reply":[{"content":"a"},{"content":"b"},{"content":"c"}],)"
        R"("close":{"code":1001}}})"));
    ASSERT_TRUE(held.WaitUntilParked());
    // The reconnect thread has replaced the socket and waits for the held delivery.
    ASSERT_TRUE(Eventually([&] { return client->SocketNumber() != old_socket; }));
    held.Release();
    ASSERT_TRUE(Eventually([&] { return client->IsConnected() && contents.size() >= 3; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::vector<std::string>(contents.begin(), contents.begin() + 3),
              (std::vector<std::string>{"a", "b", "c"}));
}

// The answer callback disconnects the client from inside itself and then runs on for longer
// than the socket's usual wait: the client's destruction waits for it to return, never leaving it
// running in a client that is gone.
TEST_F(ModelClientTest, DestructionWaitsForAnAnswerCallbackThatDisconnectedAndRunsLong) {
    std::atomic<bool> disconnected{false};
    std::atomic<bool> callback_done{false};
    on_response = [&](const LLMResponse& r) {
        if (r.content != "first") return;
        client->Disconnect();
        disconnected = true;
        std::this_thread::sleep_for(2500ms);
        callback_done = true;
    };
    Start();
    ASSERT_TRUE(client->SendQuery(R"({"type":"text","sim":{"reply":[{"content":"first"}]}})"));
    ASSERT_TRUE(Eventually([&] { return disconnected.load(); }));
    client.reset();
    EXPECT_TRUE(callback_done);
}

// A model endpoint whose name never resolves, and one that stalls its TLS handshake: while the
// client keeps trying (an attempt every 50 ms), no call on it waits for an attempt, and neither
// does its destruction wait for one.
TEST(ModelClientStalledPeerTest, NoCallWaitsOnALookupOrAHandshake) {
    const int silent_port = testing::ClosedLoopbackPort();
    testing::SilentLoopbackListener silent(silent_port);
    ASSERT_TRUE(silent.ok());
    test_point::ParkAt stalled_lookups("net.resolve:localhost", 1 << 20);
    const struct {
        const char* name;
        const char* host;
        int port;
        bool tls;
    } cases[] = {{"lookup never answers", "localhost", 9, false},
                 {"handshake never answered", "127.0.0.1", silent_port, true}};
    for (const auto& c : cases) {
        LogCapture log;
        LLMClientTimings timings;
        timings.heartbeat_interval = 20ms;
        timings.backoff_base = 50ms;
        timings.backoff_cap = 50ms;
        // Each attempt gives up soon, so that many are made while the calls go on.
        timings.socket.resolve_timeout_ms = 100;
        timings.socket.handshake_timeout_s = 1;
        auto client = std::make_unique<LLMClient>(timings);
        client->Initialize(c.host, c.port, "/ws", c.tls);
        std::chrono::steady_clock::duration longest{};
        const auto timed = [&](auto&& call) {
            const auto start = std::chrono::steady_clock::now();
            call();
            longest = std::max(longest, std::chrono::steady_clock::now() - start);
        };
        timed([&] { client->Connect(); });
        const auto until = std::chrono::steady_clock::now() + 2500ms;
        while (std::chrono::steady_clock::now() < until) {
            timed([&] { client->SendQuery(R"({"type":"text","query":"q"})"); });
            timed([&] { client->IsConnected(); });
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_GE(log.Count("[LLMClient] reconnect issued, waiting for established"), 1u) << c.name;
        EXPECT_LT(longest, 50ms) << c.name;
        // Destruction closes what is there (threads, a TLS context) but waits for no peer: it
        // ends before the attempt's own 1 s handshake limit would have (Wine's teardown of a
        // pending TLS connection alone takes over 500 ms).
        const auto start = std::chrono::steady_clock::now();
        client.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << c.name;
    }
}

}  // namespace
}  // namespace talven
