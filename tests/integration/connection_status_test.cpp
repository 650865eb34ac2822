// What a host learns of the model and speech connections through talven_get_connection_state and
// the connection callback, against the loopback services: the states in order, on which thread,
// with a replaced client's late news ignored and every call allowed from inside the callback.
#include "core/ai_voice_helper.h"
#include "dev_service.h"
#include "log_capture.h"
#include "loopback.h"
#include "pump_until.h"
#include "util/test_point.h"

#include <gtest/gtest.h>
#include <talven/talven_c.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talven::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kModel = TALVEN_CONNECTION_MODEL;
constexpr int kSpeech = TALVEN_CONNECTION_SPEECH;
constexpr int kConnecting = TALVEN_CONNECTION_CONNECTING;
constexpr int kConnected = TALVEN_CONNECTION_CONNECTED;
constexpr int kReconnecting = TALVEN_CONNECTION_RECONNECTING;
constexpr int kFailed = TALVEN_CONNECTION_FAILED;

struct Change {
    int connection;
    int state;
    std::thread::id thread;
};

// The host side: every change the callback is told, and an optional reaction run inside it.
class Host {
  public:
    explicit Host(TalvenHelper* helper) : helper_(helper) {
        talven_set_connection_callback(helper, &Host::OnChange, this);
    }

    // States told for one connection, in order.
    std::vector<int> States(int connection) const {
        std::lock_guard lock(mutex_);
        std::vector<int> states;
        for (const Change& c : changes_) {
            if (c.connection == connection) states.push_back(c.state);
        }
        return states;
    }
    std::optional<Change> Told(int connection, int state) const {
        std::lock_guard lock(mutex_);
        for (const Change& c : changes_) {
            if (c.connection == connection && c.state == state) return c;
        }
        return std::nullopt;
    }
    bool WaitFor(int connection, const std::vector<int>& states,
                 std::chrono::milliseconds timeout = 10s) {
        return PumpUntil([&] { return States(connection) == states; }, timeout);
    }
    int deepest() const { return deepest_; }

    std::function<void(const Change&)> react;

  private:
    static void OnChange(int connection, int state, void* user) {
        auto* self = static_cast<Host*>(user);
        // Nesting on one thread; the two connections may be told at once on two threads.
        static thread_local int depth = 0;
        ++depth;
        if (depth > self->deepest_) self->deepest_ = depth;
        const Change change{connection, state, std::this_thread::get_id()};
        {
            std::lock_guard lock(self->mutex_);
            self->changes_.push_back(change);
        }
        if (self->react) self->react(change);
        --depth;
    }

    TalvenHelper* const helper_;
    mutable std::mutex mutex_;
    std::vector<Change> changes_;
    std::atomic<int> deepest_{0};
};

class ConnectionStatusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pki.ok());
        ASSERT_NE(model.port(), 0);
        CoreTimings timings;
        timings.llm_client.backoff_base = 50ms;
        timings.llm_client.backoff_cap = 200ms;
        timings.tts_client.backoff_base = 50ms;
        timings.tts_client.backoff_cap = 200ms;
        timings.tts_client.connect_poll_interval = 20ms;
        timings.tts_client.connect_polls = 150;
        assistant = std::make_unique<ai_voice_helper>(timings);
        h = talven_from_voice_helper(assistant.get());
        host.emplace(h);
        talven_set_llm_callback(h, &ConnectionStatusTest::OnAnswer, this);
        talven_set_voice_error_callback(h, &ConnectionStatusTest::OnVoiceError, this);
    }

    void TearDown() override {
        assistant.reset();
        host.reset();
    }

    int InitializeModel(int port) {
        return talven_initialize_llm(h, "127.0.0.1", port, "/ws", "", 0);
    }

    void StartSpeech(int port = 0) {
        std::vector<std::string> args{"--cert", pki.File("server.pem"), "--key",
                                      pki.File("server.key")};
        if (port) args.insert(args.end(), {"--port", std::to_string(port)});
        speech.reset();
        speech = std::make_unique<DevService>("tts_service.py", args);
        ASSERT_NE(speech->port(), 0);
    }
    int InitializeSpeech(int port) {
        tts_host.reset();
        tts_host.emplace("TALVEN_TTS_HOST", "localhost:" + std::to_string(port));
        return talven_initialize_tts(h, "app-1", "speech-key", "voice-1");
    }

    bool WaitForAnswerDone() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return done; });
    }
    bool WaitForVoiceError(const std::string& code) {
        return PumpUntil(
            [&] {
                std::lock_guard lock(mutex);
                for (const std::string& e : voice_errors) {
                    if (e.find("\"" + code + "\"") != std::string::npos) return true;
                }
                return false;
            },
            10s);
    }

    static void OnAnswer(const char* json, void* user) {
        auto* self = static_cast<ConnectionStatusTest*>(user);
        std::lock_guard lock(self->mutex);
        if (!self->first_answer_thread) self->first_answer_thread = std::this_thread::get_id();
        if (std::string(json).find("\"is_done\":true") != std::string::npos) self->done = true;
        self->changed.notify_all();
    }
    static void OnVoiceError(const char* json, void* user) {
        auto* self = static_cast<ConnectionStatusTest*>(user);
        std::lock_guard lock(self->mutex);
        self->voice_errors.emplace_back(json);
    }

    LogCapture log;
    TestPki pki;
    ScopedEnv trust{"TALVEN_CA_FILE", pki.File("ca.pem")};
    ScopedEnv backend{"TALVEN_AUDIO_BACKEND", "virtual"};
    DevService model{"model_service.py", {"--piece-ms", "2"}};
    std::unique_ptr<DevService> speech;
    std::optional<ScopedEnv> tts_host;
    std::unique_ptr<ai_voice_helper> assistant;
    TalvenHelper* h = nullptr;
    std::optional<Host> host;

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::thread::id> first_answer_thread;
    bool done = false;
    std::vector<std::string> voice_errors;
};

TEST_F(ConnectionStatusTest, GetterRefusesANullHelperAndUnknownConnections) {
    EXPECT_EQ(talven_get_connection_state(nullptr, kModel), -1);
    for (int unknown : {-1, 2, 1000}) {
        EXPECT_EQ(talven_get_connection_state(h, unknown), -1) << unknown;
    }
    EXPECT_EQ(talven_get_connection_state(h, kModel), TALVEN_CONNECTION_IDLE);
    EXPECT_EQ(talven_get_connection_state(h, kSpeech), TALVEN_CONNECTION_IDLE);
}

// Connecting is told inside talven_initialize_llm, before the attempt; connected on the thread
// that then delivers the connection's answers.
TEST_F(ConnectionStatusTest, ModelConnectsOnTheThreadThatDeliversItsAnswers) {
    ASSERT_EQ(InitializeModel(model.port()), 1);
    const std::optional<Change> connecting = host->Told(kModel, kConnecting);
    ASSERT_TRUE(connecting);
    EXPECT_EQ(connecting->thread, std::this_thread::get_id());
    ASSERT_TRUE(host->WaitFor(kModel, {kConnecting, kConnected}));
    EXPECT_EQ(talven_get_connection_state(h, kModel), kConnected);
    EXPECT_EQ(host->States(kSpeech), std::vector<int>{});

    talven_on_wake_event(h, 1);
    ASSERT_EQ(talven_send_query_to_llm(h, R"({"type":"text","query":"hi","trace_id":"s1"})"), 1);
    ASSERT_TRUE(WaitForAnswerDone());
    std::lock_guard lock(mutex);
    EXPECT_EQ(host->Told(kModel, kConnected)->thread, *first_answer_thread);
}

// The connection can open, and be told on its dispatch thread, before talven_initialize_llm has
// returned: a query sent when told connected goes out all the same.
TEST_F(ConnectionStatusTest, QuerySentWhenToldConnectedGoesOutBeforeTheSetUpReturns) {
    std::atomic<int> sent{-1};
    host->react = [&](const Change& c) {
        if (c.connection != kModel || c.state != kConnected) return;
        talven_on_wake_event(h, 1);
        sent = talven_send_query_to_llm(h, R"({"type":"text","query":"hi","trace_id":"e1"})");
    };
    test_point::ParkAt issued("llm.connect_issued");
    std::thread set_up([&] { EXPECT_EQ(InitializeModel(model.port()), 1); });
    ASSERT_TRUE(issued.WaitUntilParked(5s));
    const bool told = host->WaitFor(kModel, {kConnecting, kConnected});
    issued.Release();
    set_up.join();
    ASSERT_TRUE(told);
    EXPECT_EQ(sent.load(), 1);
    EXPECT_TRUE(WaitForAnswerDone());
}

struct DropCase {
    const char* name;
    const char* sim;  // how the model service ends the connection after its reply
};

void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

class ModelDropTest : public ConnectionStatusTest,
                      public ::testing::WithParamInterface<DropCase> {};

// A lost connection is reconnecting, through refused attempts too, until one opens again.
TEST_P(ModelDropTest, LostConnectionIsReconnectingUntilItOpensAgain) {
    ASSERT_EQ(InitializeModel(model.port()), 1);
    ASSERT_TRUE(host->WaitFor(kModel, {kConnecting, kConnected}));
    talven_on_wake_event(h, 1);
    const std::string query =
        std::string(R"({"type":"text","sim":{"reply":[],)") + GetParam().sim + "}}";
    ASSERT_EQ(talven_send_query_to_llm(h, query.c_str()), 1);
    ASSERT_TRUE(host->WaitFor(kModel, {kConnecting, kConnected, kReconnecting, kConnected}));
    EXPECT_EQ(talven_get_connection_state(h, kModel), kConnected);
}

INSTANTIATE_TEST_SUITE_P(
    Drops, ModelDropTest,
    ::testing::Values(DropCase{"Close", R"("close":{"code":1001,"reason":"going away"})"},
                      DropCase{"Abort", R"("abort":true)"},
                      DropCase{"CloseThenRefused",
                               R"("refuse_next":2,"close":{"code":1001,"reason":"bye"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The model client retries a refused endpoint for as long as it lives: still connecting (each
// failed attempt a voice error), connected once a service listens there.
TEST_F(ConnectionStatusTest, RefusedModelEndpointStaysConnectingUntilAServiceListens) {
    const int port = ClosedLoopbackPort();
    ASSERT_EQ(InitializeModel(port), 1);
    ASSERT_TRUE(WaitForVoiceError("WS_CONNECTION_ERROR"));
    EXPECT_EQ(talven_get_connection_state(h, kModel), kConnecting);
    EXPECT_EQ(host->States(kModel), std::vector<int>{kConnecting});
    DevService late{"model_service.py", {"--port", std::to_string(port)}};
    ASSERT_EQ(late.port(), port);
    ASSERT_TRUE(host->WaitFor(kModel, {kConnecting, kConnected}));
}

struct SpeechCase {
    const char* name;
    std::vector<std::string> service_args;  // empty name: nothing listens
    bool listening;
    int result;
    std::vector<int> states;
};

void PrintTo(const SpeechCase& c, std::ostream* os) {
    *os << c.name;
}

class SpeechSetUpTest : public ConnectionStatusTest,
                        public ::testing::WithParamInterface<SpeechCase> {};

// talven_initialize_tts tells connecting and its outcome on the calling thread, before it returns.
TEST_P(SpeechSetUpTest, SetUpTellsItsOutcomeInsideTheCall) {
    const SpeechCase& c = GetParam();
    int port = ClosedLoopbackPort();
    std::unique_ptr<DevService> service;
    if (c.listening) {
        std::vector<std::string> args{"--cert", pki.File("server.pem"), "--key",
                                      pki.File("server.key")};
        args.insert(args.end(), c.service_args.begin(), c.service_args.end());
        service = std::make_unique<DevService>("tts_service.py", args);
        ASSERT_NE(service->port(), 0);
        port = service->port();
    }
    EXPECT_EQ(InitializeSpeech(port), c.result);
    EXPECT_EQ(host->States(kSpeech), c.states);
    for (int state : c.states) {
        EXPECT_EQ(host->Told(kSpeech, state)->thread, std::this_thread::get_id()) << state;
    }
    EXPECT_EQ(talven_get_connection_state(h, kSpeech), c.states.back());
    EXPECT_EQ(host->States(kModel), std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SpeechSetUpTest,
    ::testing::Values(
        SpeechCase{"Connected", {}, true, 1, {kConnecting, kConnected}},
        SpeechCase{"Refused", {}, false, 0, {kConnecting, kFailed}},
        SpeechCase{
            "RefusedByTheService", {"--connection-failed", "1"}, true, 0, {kConnecting, kFailed}}),
    [](const auto& info) { return std::string(info.param.name); });

// Connected means speech text can go out: text sent from inside the set-up's "connected" call
// is spoken, not refused as sent to a client not yet in place.
TEST_F(ConnectionStatusTest, SpeechTextSentWhenToldConnectedGoesOut) {
    StartSpeech();
    host->react = [&](const Change& c) {
        if (c.connection == kSpeech && c.state == kConnected) {
            talven_send_text_to_tts(h, R"({"text":"greeting"})");
        }
    };
    ASSERT_EQ(InitializeSpeech(speech->port()), 1);
    EXPECT_EQ(log.Count("[ai_voice_helper] SendTextToTTS: TTS not initialized"), 0u);
    EXPECT_TRUE(speech->WaitForLineContaining("greeting", 5s));
}

TEST_F(ConnectionStatusTest, LostSpeechConnectionIsReconnectingUntilTheServiceIsBack) {
    StartSpeech();
    const int port = speech->port();
    ASSERT_EQ(InitializeSpeech(port), 1);
    speech.reset();
    ASSERT_TRUE(host->WaitFor(kSpeech, {kConnecting, kConnected, kReconnecting}));
    StartSpeech(port);
    ASSERT_TRUE(host->WaitFor(kSpeech, {kConnecting, kConnected, kReconnecting, kConnected}));
    EXPECT_EQ(talven_get_connection_state(h, kSpeech), kConnected);
}

// The reconnect thread has seen its new connection up but not yet told it when that connection
// is lost again: the loss, told on the network thread meanwhile, must not be covered by the late
// "connected", and its reconnect request must not be dropped by the attempt that succeeded.
TEST_F(ConnectionStatusTest, SpeechLossWhileAReconnectionIsBeingToldIsReconnectedAgain) {
    StartSpeech();
    const int port = speech->port();
    ASSERT_EQ(InitializeSpeech(port), 1);
    speech.reset();
    ASSERT_TRUE(host->WaitFor(kSpeech, {kConnecting, kConnected, kReconnecting}));

    test_point::ParkAt seen_up("tts.link_up_seen");
    StartSpeech(port);
    ASSERT_TRUE(seen_up.WaitUntilParked(10s));
    const auto losses = [&] {
        return log.LinesStartingWith("[TTS ByteDance] ws disconnected").size();
    };
    const std::size_t losses_before = losses();
    speech.reset();
    ASSERT_TRUE(PumpUntil([&] { return losses() > losses_before; }, 10s));
    seen_up.Release();
    // Logged once the parked report has been made.
    ASSERT_TRUE(log.WaitFor("[TTS ByteDance] reconnect succeeded", 10s));
    EXPECT_EQ(talven_get_connection_state(h, kSpeech), kReconnecting);
    EXPECT_EQ(host->States(kSpeech).back(), kReconnecting);

    StartSpeech(port);
    EXPECT_TRUE(host->WaitFor(kSpeech, {kConnecting, kConnected, kReconnecting, kConnected}));
}

// The first client's open is held back until a second talven_initialize_llm (to a peer that
// never answers) has put its own client in place: the late open must not pass for the new one's.
TEST_F(ConnectionStatusTest, ReplacedModelClientsLateOpenChangesNothing) {
    const int silent_port = ClosedLoopbackPort();
    SilentLoopbackListener silent(silent_port);
    ASSERT_TRUE(silent.ok());
    test_point::ParkAt late_open("llm.connection_link");
    ASSERT_EQ(InitializeModel(model.port()), 1);
    ASSERT_TRUE(late_open.WaitUntilParked(5s));

    test_point::ParkAt replaced("llm.client_replaced");
    std::thread second([&] { EXPECT_EQ(InitializeModel(silent_port), 1); });
    ASSERT_TRUE(replaced.WaitUntilParked(5s));
    late_open.Release();  // the old client reports its open now
    replaced.Release();   // and is torn down, its report done, before the call returns
    second.join();

    EXPECT_EQ(talven_get_connection_state(h, kModel), kConnecting);
    EXPECT_EQ(host->States(kModel), std::vector<int>{kConnecting});
}

// Calls made from inside the callback run there; the changes they cause, of either connection,
// come after it returns, never nested in it.
TEST_F(ConnectionStatusTest, EveryCallButDestroyWorksFromInsideTheCallback) {
    StartSpeech();
    tts_host.emplace("TALVEN_TTS_HOST", "localhost:" + std::to_string(speech->port()));
    std::atomic<int> model_connects{0};
    std::atomic<int> seen_inside{-2};
    std::atomic<int> speech_set_up{-1};
    std::atomic<int> sent{-1};
    host->react = [&](const Change& c) {
        if (c.connection != kModel) return;
        if (c.state == kConnected && model_connects.fetch_add(1) == 0) {
            seen_inside = talven_get_connection_state(h, kModel);
            EXPECT_EQ(InitializeModel(model.port()), 1);
        } else if (c.state == kConnecting && model_connects.load() == 1) {
            talven_on_manual_close(h);
            speech_set_up = talven_initialize_tts(h, "app-1", "speech-key", "voice-1");
        } else if (c.state == kConnected) {
            talven_on_wake_event(h, 1);
            sent = talven_send_query_to_llm(h, R"({"type":"text","query":"hi","trace_id":"r1"})");
        }
    };
    ASSERT_EQ(InitializeModel(model.port()), 1);
    ASSERT_TRUE(host->WaitFor(kModel, {kConnecting, kConnected, kConnecting, kConnected}));
    ASSERT_TRUE(host->WaitFor(kSpeech, {kConnecting, kConnected}));
    ASSERT_TRUE(PumpUntil([&] { return sent.load() != -1; }, 5s));
    EXPECT_EQ(seen_inside.load(), kConnected);
    EXPECT_EQ(speech_set_up.load(), 1);
    EXPECT_EQ(sent.load(), 1);
    EXPECT_TRUE(WaitForAnswerDone());
    EXPECT_EQ(host->deepest(), 1);
}

// A speech set-up started from inside the first one's connecting call finishes first and is then
// replaced by the outer one: the host's view follows the client left in place, whose later loss
// is still told.
TEST_F(ConnectionStatusTest, SpeechSetUpFromInsideTheCallbackLeavesTheViewOnTheClientInPlace) {
    StartSpeech();
    const int port = speech->port();
    tts_host.emplace("TALVEN_TTS_HOST", "localhost:" + std::to_string(port));
    std::atomic<int> inner{-1};
    host->react = [&](const Change& c) {
        if (c.connection == kSpeech && c.state == kConnecting && inner.load() == -1) {
            inner = talven_initialize_tts(h, "app-1", "speech-key", "voice-1");
        }
    };
    ASSERT_EQ(talven_initialize_tts(h, "app-1", "speech-key", "voice-1"), 1);
    EXPECT_EQ(inner.load(), 1);
    EXPECT_EQ(host->States(kSpeech), (std::vector<int>{kConnecting, kConnected}));
    speech.reset();
    ASSERT_TRUE(host->WaitFor(kSpeech, {kConnecting, kConnected, kReconnecting}));
    StartSpeech(port);
    ASSERT_TRUE(host->WaitFor(kSpeech, {kConnecting, kConnected, kReconnecting, kConnected}));
}

// After the assistant is gone the host's callback is not called, not even for the connections'
// ends.
TEST_F(ConnectionStatusTest, NothingIsToldOnceTheAssistantIsDestroyed) {
    StartSpeech();
    ASSERT_EQ(InitializeModel(model.port()), 1);
    ASSERT_EQ(InitializeSpeech(speech->port()), 1);
    ASSERT_TRUE(host->WaitFor(kModel, {kConnecting, kConnected}));
    assistant.reset();
    EXPECT_EQ(host->States(kModel), (std::vector<int>{kConnecting, kConnected}));
    EXPECT_EQ(host->States(kSpeech), (std::vector<int>{kConnecting, kConnected}));
}

}  // namespace
}  // namespace talven::testing
