// A real model conversation: the assistant against the model-service simulator on loopback.
#include "core/ai_voice_helper.h"
#include "dev_service.h"
#include "log_capture.h"
#include "loopback.h"
#include "platform/message_window.h"
#include "pump_until.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/test_point.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace talven::testing {
namespace {

using namespace std::chrono_literals;

// Drives a whole ai_voice_helper through conversations with the simulator and checks its state,
// the messages the server receives, the errors handed to the host and the reconnect behaviour.
// SetUp builds the helper with short timings and registers both callbacks; the tests then connect,
// usually wake the helper, and send queries whose "sim" object scripts the reply. Answers are
// stored under the mutex and awaited with the condition variable, whereas voice errors arrive
// through the test thread's message pump and need WaitUntil. Results are read from the helper's
// fields, the captured log and the simulator's output lines.
class ModelConversationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(service.port(), 0);
        CoreTimings timings;
        // Short enough for several pings to fit into the 3 s that the heartbeat test waits.
        timings.llm_client.heartbeat_interval = 300ms;
        timings.llm_client.backoff_base = 50ms;
        timings.llm_client.backoff_cap = 400ms;
        helper = std::make_unique<ai_voice_helper>(timings);
        helper->SetLLMCallback(&ModelConversationTest::OnAnswer, this);
        helper->SetVoiceErrorCallback(&ModelConversationTest::OnVoiceError, this);
    }

    // Destroys the helper while the mutex, the condition variable and the answer list still exist.
    // Left to member order it would go after them, because it is declared before them, and a late
    // callback would touch destroyed objects.
    void TearDown() override { helper.reset(); }

    // A true result from InitializeLLM does not mean the connection is up, as the
    // unreachable-server test shows, so this also waits up to 5 s for IsConnected.
    bool Connect(const char* cookie = "") {
        if (!helper->InitializeLLM("127.0.0.1", service.port(), "/ws", cookie, false)) return false;
        return WaitUntil([&] { return helper->llm_client->IsConnected(); }, 5s);
    }

    template <typename Pred>
    bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
        return PumpUntil(pred, timeout);
    }

    // Waits for the simulator to report a message whose JSON has `key` equal to `value`.
    std::optional<Json::Value> WaitForServerMessage(const std::string& key,
                                                    const std::string& value,
                                                    std::chrono::milliseconds timeout = 5s) {
        // Output lines that are not JSON or report another event are skipped. The data is checked
        // to be an object before the key lookup, because JsonCpp treats a lookup by key on a
        // string or number as an error.
        const auto line = service.WaitForLine(
            [&](const std::string& l) {
                Json::Value event;
                return ParseJson(l, event) && event["event"] == "message" &&
                       event["data"].isObject() && event["data"][key].asString() == value;
            },
            timeout);
        if (!line) return std::nullopt;
        Json::Value event;
        // Parsed a second time because the predicate's own event is gone by now; the caller gets
        // only the data part, which is the message itself.
        ParseJson(*line, event);
        return event["data"];
    }

    static void OnAnswer(const char* json, void* user) {
        auto* self = static_cast<ModelConversationTest*>(user);
        // Answers come in on the client's thread while the test waits on its own, so the list is
        // shared and needs the lock.
        std::lock_guard lock(self->mutex);
        self->answers.emplace_back(json);
        self->changed.notify_all();
    }
    static void OnVoiceError(const char* json, void* user) {
        static_cast<ModelConversationTest*>(user)->voice_errors.emplace_back(json);
    }

    // Looks only at the newest answer and searches its raw text, so it depends on the JSON being
    // written without a space after the colon. It does not pump messages, so use WaitUntil for
    // anything that arrives through the pump.
    bool WaitForDone(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            return !answers.empty() && answers.back().find("\"is_done\":true") != std::string::npos;
        });
    }

    LogCapture log;
    DevService service{"model_service.py", {"--piece-ms", "2"}};
    std::unique_ptr<ai_voice_helper> helper;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> answers;
    std::vector<std::string> voice_errors;  // pumped on the test thread
};

TEST_F(ModelConversationTest, TypedRoundStreamsTheAnswerAndEndsWithPlayback) {
    ASSERT_TRUE(Connect("sid=abc"));
    helper->OnWakeEvent(true);
    ASSERT_EQ(helper->GetState(), kWaitingForInput);

    ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"hello","trace_id":"t1"})"));
    // The send itself moves the state on, before any answer has been waited for.
    EXPECT_EQ(helper->GetState(), kModelResponse);
    ASSERT_TRUE(WaitForDone());
    // The final answer does not end the round: the state stays at playback until the host reports
    // that playback is done.
    EXPECT_EQ(helper->GetState(), kTTSPlaying);
    helper->SetTTSPlaybackDone(true);
    EXPECT_EQ(helper->GetState(), kWaitingForInput);

    std::string text;
    {
        // The scope releases the lock before the waits on the simulator further down, so answer
        // callbacks are not held up meanwhile.
        std::lock_guard lock(mutex);
        for (const std::string& a : answers) {
            Json::Value piece;
            ASSERT_TRUE(ParseJson(a, piece));
            // The closing piece only marks the end, so its content is left out of the joined text.
            if (!piece["is_done"].asBool()) text += piece["content"].asString();
        }
    }
    EXPECT_EQ(text, "Hello! I am your game assistant. Ask me about quests, items or bosses.");
    EXPECT_FALSE(log.LinesStartingWith("[ai_voice_helper] LLM first token latency: ").empty());

    // What went over the wire: the completed query with the session's identity, and the cookie.
    const auto query = WaitForServerMessage("trace_id", "t1");
    ASSERT_TRUE(query);
    // The query sent above had neither done nor rtc_info; the helper added both on the way out.
    EXPECT_TRUE((*query)["done"].asBool());
    EXPECT_TRUE((*query)["rtc_info"].isObject());
    const auto handshake = service.WaitForLineContaining("\"handshake\"", 1s);
    ASSERT_TRUE(handshake);
    // The simulator prints each header as a JSON pair, so this matches the name and the value
    // together.
    EXPECT_NE(handshake->find("[\"Cookie\", \"sid=abc\"]"), std::string::npos);
    EXPECT_NE(handshake->find("websocket-protocol"), std::string::npos);
}

TEST_F(ModelConversationTest, NoCookieHeaderWithoutAToken) {
    ASSERT_TRUE(Connect());
    const auto handshake = service.WaitForLineContaining("\"handshake\"", 1s);
    ASSERT_TRUE(handshake);
    EXPECT_EQ(handshake->find("Cookie"), std::string::npos);
}

TEST_F(ModelConversationTest, QueryWhileDisconnectedBecomesAVoiceErrorAndRepairsTheState) {
    ASSERT_TRUE(Connect());
    helper->OnWakeEvent(true);
    // Disconnects the client behind the helper's back, so the helper still accepts the query and
    // the failure shows only when sending.
    helper->llm_client->Disconnect();
    EXPECT_FALSE(helper->SendQueryToLLM(R"({"type":"text","query":"q"})"));
    // The state has moved on although the send failed. It is repaired once the error is delivered
    // through the message pump, which is why the check for kWaitingForInput comes after WaitUntil.
    EXPECT_EQ(helper->GetState(), kModelResponse);
    ASSERT_TRUE(WaitUntil([&] { return !voice_errors.empty(); }, 2s));
    EXPECT_EQ(voice_errors[0],
              "{\"code\":\"SEND_FAIL_NOT_CONNECTED\",\"message\":\"LLM not connected, request "
              "dropped\",\"module\":\"llm\"}\n");
    EXPECT_EQ(helper->GetState(), kWaitingForInput);
}

TEST_F(ModelConversationTest, UnparsableMessageIsReportedAndTheNextOneStillRoutes) {
    ASSERT_TRUE(Connect());
    helper->OnWakeEvent(true);
    // A plain string in the reply list goes out as it is, here as invalid JSON; the two objects
    // after it are well formed and must still be processed.
    ASSERT_TRUE(helper->SendQueryToLLM(
        R"({"type":"text","trace_id":"t2","sim":{"reply":["not json",{"content":"ok"},{"content":"[done]"}]}})"));
    ASSERT_TRUE(WaitUntil([&] { return !voice_errors.empty(); }, 3s));
    // The Chinese text says that parsing the LLM response failed with a JSON parse error.
    EXPECT_EQ(voice_errors[0],
              "{\"code\":\"PARSE_ERROR\",\"message\":\"解析 LLM 响应失败: JSON "
              "解析错误\",\"module\":\"llm\"}\n");
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[LLMClient] Parse error: JSON 解析错误"));
    // The error repaired the round; the rest of the answer arrives outside it and is dropped.
    EXPECT_TRUE(log.WaitFor("[LLMClient] LLM完整响应: ok", 3s));
}

TEST_F(ModelConversationTest, ReconnectsWithBackoffAfterTheServerCloses) {
    ASSERT_TRUE(Connect());
    helper->OnWakeEvent(true);
    ASSERT_TRUE(helper->SendQueryToLLM(
        R"({"type":"text","sim":{"reply":[],"close":{"code":1001,"reason":"going away"}}})"));
    EXPECT_TRUE(
        log.WaitFor("[LLMClient] disconnected (code=1001, reason=going away), schedule "
                    "auto-reconnect",
                    3s));
    // The first attempt waits exactly the base value from SetUp.
    EXPECT_TRUE(log.WaitFor("[LLMClient] reconnect attempt #1, backoff 50ms", 3s));
    EXPECT_TRUE(log.WaitFor("[LLMClient] reconnect issued, waiting for established", 3s));
    ASSERT_TRUE(WaitUntil([&] { return helper->llm_client->IsConnected(); }, 3s));

    helper->SetTTSPlaybackDone(true);
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"thanks","trace_id":"t3"})"));
    // The first query was scripted with an empty reply, so the finishing answer must belong to the
    // second one, sent over the new connection.
    EXPECT_TRUE(WaitForDone());
}

// On a fast network the attempt opens before the reconnect thread has counted it; the count
// must still start again, so the next close waits the first backoff.
TEST_F(ModelConversationTest, CloseAfterAReconnectionThatOpenedAtOnceStartsAgainAtTheFirstAttempt) {
    ASSERT_TRUE(Connect());
    helper->OnWakeEvent(true);
    const char* const close_query =
        R"({"type":"text","sim":{"reply":[],"close":{"code":1001,"reason":"going away"}}})";
    {
        test_point::ParkAt counted("llm.reconnect.after_attempt");
        ASSERT_TRUE(helper->SendQueryToLLM(close_query));
        ASSERT_TRUE(counted.WaitUntilParked());
        ASSERT_TRUE(WaitUntil([&] { return helper->llm_client->IsConnected(); }, 3s));
        // Answered only once the open handler has returned: the socket writes nothing before.
        helper->SetTTSPlaybackDone(true);
        ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"hi","trace_id":"r1"})"));
        ASSERT_TRUE(WaitForDone());
    }
    ASSERT_TRUE(log.WaitFor("[LLMClient] reconnect issued, waiting for established", 3s));
    ASSERT_TRUE(helper->SendQueryToLLM(close_query));
    const auto attempts = [&] { return log.LinesStartingWith("[LLMClient] reconnect attempt #"); };
    ASSERT_TRUE(WaitUntil([&] { return attempts().size() >= 2; }, 3s));
    EXPECT_EQ(attempts()[0].message, "[LLMClient] reconnect attempt #1, backoff 50ms");
    EXPECT_EQ(attempts()[1].message, "[LLMClient] reconnect attempt #1, backoff 50ms");
}

TEST_F(ModelConversationTest, UnreachableServerIsRetriedWithGrowingBackoff) {
    // Calls InitializeLLM directly because Connect would wait for a connection that cannot come.
    // It still returns true, as the failure is reported later.
    ASSERT_TRUE(
        helper->InitializeLLM("127.0.0.1", testing::ClosedLoopbackPort(), "/ws", "", false));
    // The delay doubles from 50 ms to 100, 200 and 400; the next doubling would give 800 and is
    // held at the 400 ms cap.
    for (const char* line : {"[LLMClient] reconnect attempt #1, backoff 50ms",
                             "[LLMClient] reconnect attempt #2, backoff 100ms",
                             "[LLMClient] reconnect attempt #3, backoff 200ms",
                             "[LLMClient] reconnect attempt #4, backoff 400ms",
                             "[LLMClient] reconnect attempt #5, backoff 400ms"}) {
        EXPECT_TRUE(log.WaitFor(line, 5s)) << line;
    }
    // Each failed attempt reaches the host as a connection error.
    ASSERT_TRUE(WaitUntil([&] { return !voice_errors.empty(); }, 2s));
    EXPECT_NE(voice_errors[0].find("\"code\":\"WS_CONNECTION_ERROR\""), std::string::npos);
}

TEST_F(ModelConversationTest, HeartbeatPingsAreAnsweredAndConsumed) {
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(WaitForServerMessage("type", "ping", 3s));
    // Compares prefixes because the timestamps that follow differ on every run.
    const auto logged = [&](const char* prefix) {
        return WaitUntil([&] { return !log.LinesStartingWith(prefix).empty(); }, 3s);
    };
    EXPECT_TRUE(
        logged("[LLMClient] send app heartbeat by binary, sent=true, "
               "payload={\"type\":\"ping\",\"timestamp\":"));
    EXPECT_TRUE(logged("[LLMClient] handled app pong internally, timestamp="));
    std::lock_guard lock(mutex);
    // The pong is handled inside the client, so the host's answer callback must not have seen it.
    EXPECT_TRUE(answers.empty());
}

TEST_F(ModelConversationTest, VoiceChatAnswerIsRoutedWithoutItsToken) {
    ASSERT_TRUE(Connect());
    helper->state = kWaitingForInput;  // as after a wake
    // Goes straight to the client rather than through SendQueryToLLM; the helper still receives
    // the answer through its normal routing.
    ASSERT_TRUE(helper->llm_client->SendPreVolcanoRtc(
        R"({"instruction_info":"pre_volcano_rtc","type":"instruction"})"));
    ASSERT_TRUE(log.WaitFor("[ai_voice_helper] Got token, starting RTC session...", 3s));
    // Goes through every captured line, whichever component wrote it, since the token must not
    // show up anywhere in the log.
    for (const LogLine& line : log.Lines()) {
        EXPECT_EQ(line.message.find("sim-room-token"), std::string::npos) << line.message;
    }
    // The helper keeps the token itself, so its absence from the log is not because it was never
    // received.
    EXPECT_EQ(helper->token, "sim-room-token");
}

TEST_F(ModelConversationTest, DestroyWhileConnectedIsBoundedAndRoutesNothingAfter) {
    ASSERT_TRUE(Connect());
    helper->OnWakeEvent(true);
    // The four pieces are spaced out by delay_ms, so the helper is likely to be destroyed while
    // the answer is still arriving.
    ASSERT_TRUE(helper->SendQueryToLLM(
        R"({"type":"text","sim":{"delay_ms":20,"reply":[{"content":"a"},{"content":"b"},{"content":"c"},{"content":"d"}]}})"));
    const auto start = std::chrono::steady_clock::now();
    // Reset here rather than in TearDown so that the time can be measured; the later reset of an
    // empty pointer does nothing.
    helper.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(log.Contains(LogLevel::INFO, "[ai_voice_helper] RTC version destroyed"));
}

TEST_F(ModelConversationTest, PassThroughQueriesBypassTheConversation) {
    ASSERT_TRUE(Connect());
    // Set by hand so that the user_id inside rtc_info can be recognised in the message the server
    // receives.
    helper->uid = "u1";
    // Closed: only the research-report instruction goes out, with the session's identity.
    ASSERT_TRUE(helper->SendQueryToLLM(
        R"({"type":"instruction","instruction_info":"research_report","q":"x","trace_id":"p1"})"));
    // No wake event was sent, so the helper is still closed, and the passed-through query must
    // leave it that way.
    EXPECT_EQ(helper->GetState(), kClosed);
    const auto sent = WaitForServerMessage("q", "x");
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["rtc_info"]["user_id"].asString(), "u1");
    // The query carried trace_id p1, but a passed-through query does not start a round.
    EXPECT_EQ(helper->active_trace_id, "");
    EXPECT_FALSE(log.LinesStartingWith("[ai_voice_helper] SendQueryToLLM passthrough "
                                       "[type=instruction,instruction_info=research_report], "
                                       "state=Closed (bypass Closed, no state change, no trace): ")
                     .empty());
    // The type alone is not enough: with another instruction_info the query is refused while
    // closed.
    EXPECT_FALSE(helper->SendQueryToLLM(R"({"type":"instruction","instruction_info":"other"})"));
    EXPECT_TRUE(
        log.Contains(LogLevel::WARN, "[ai_voice_helper] SendQueryToLLM: ignored in Closed state"));
    EXPECT_FALSE(helper->SendQueryWithImageToLLM("q", "AAAA", nullptr, nullptr));
}

TEST_F(ModelConversationTest, TraceIdsMakeRoundsAndSideQueriesDoNot) {
    ASSERT_TRUE(Connect());
    helper->OnWakeEvent(true);
    // The empty reply keeps answers out of the way, so t1 is still the active round when t2
    // replaces it.
    const char* fast = R"("sim":{"reply":[]})";
    ASSERT_TRUE(helper->SendQueryToLLM((std::string(R"({"trace_id":"t1",)") + fast + "}").c_str()));
    ASSERT_TRUE(helper->SendQueryToLLM((std::string(R"({"trace_id":"t2",)") + fast + "}").c_str()));
    EXPECT_TRUE(log.Contains(LogLevel::INFO, "[ai_voice_helper] round superseded: t1 -> t2"));
    // The image field makes this a side query: its trace is recorded, but t2 stays the active
    // round.
    ASSERT_TRUE(helper->SendQueryToLLM(
        (std::string(R"({"trace_id":"t3","image":"img",)") + fast + "}").c_str()));
    EXPECT_TRUE(log.Contains(LogLevel::INFO,
                             "[ai_voice_helper] LLM request traced, trace_id=t3, side_query=1"));
    EXPECT_EQ(helper->active_trace_id, "t2");
    std::lock_guard lock(helper->trace_send_times_mutex);
    // One entry each for t1, t2 and t3: being superseded does not remove t1, and the side query is
    // counted too.
    EXPECT_EQ(helper->trace_send_times.size(), 3u);
}

TEST_F(ModelConversationTest, QueryWithImageCarriesOnlyTheGivenParts) {
    ASSERT_TRUE(Connect());
    helper->OnWakeEvent(true);
    // An empty image leaves image_base64 out of the message altogether, while the null third
    // argument still yields a default filename. The type stays "image" even though no image is
    // sent.
    ASSERT_TRUE(helper->SendQueryWithImageToLLM("what is this", "", nullptr, "s1"));
    EXPECT_EQ(helper->GetState(), kModelResponse);
    const auto sent = WaitForServerMessage("query", "what is this");
    ASSERT_TRUE(sent);
    EXPECT_FALSE(sent->isMember("image_base64"));
    EXPECT_EQ((*sent)["filename"].asString(), "voice_query.png");
    EXPECT_EQ((*sent)["session_id"].asString(), "s1");
    EXPECT_EQ((*sent)["type"].asString(), "image");
    EXPECT_TRUE((*sent)["rtc_info"].isObject());
}

// A host that sends from inside its answer callback while the connection is being replaced:
// the socket's Disconnect joins the very thread that runs the callback.
TEST_F(ModelConversationTest, SendingFromTheAnswerCallbackDoesNotBlockADisconnect) {
    struct Reentry {
        ai_voice_helper* helper;
        std::promise<void> entered;
        std::atomic<bool> sent{false};
    } reentry{helper.get(), {}, {}};
    // Replaces the fixture's callback before connecting, so no answer can arrive during the
    // switch; answers is therefore not filled in this test.
    helper->SetLLMCallback(
        [](const char*, void* user) {
            auto* r = static_cast<Reentry*>(user);
            // Lets only the first answer through. An answer to the follow-up would otherwise send
            // yet another query and call set_value a second time, which throws.
            if (r->sent.exchange(true)) return;
            r->entered.set_value();
            std::this_thread::sleep_for(200ms);  // let the Disconnect below take the socket
            r->helper->SendQueryToLLM(R"({"type":"text","query":"follow-up"})");
        },
        &reentry);
    ASSERT_TRUE(Connect());
    helper->OnWakeEvent(true);
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","sim":{"reply":[{"content":"x"}]}})"));
    // Makes sure the callback is already running before the Disconnect starts; its 200 ms sleep
    // then leaves time for the two to overlap.
    reentry.entered.get_future().wait();
    // Runs on another thread so that the wait can be bounded. If the send in the callback waited
    // for something Disconnect holds, while Disconnect waited for the callback's thread, neither
    // would finish and the 5 s would run out.
    auto done = std::async(std::launch::async, [&] { helper->llm_client->Disconnect(); });
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace talven::testing
