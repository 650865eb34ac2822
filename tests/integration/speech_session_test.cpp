// The speech client against the speech-service simulator over TLS on loopback.
#include "dev_service.h"
#include "log_capture.h"
#include "loopback.h"
#include "platform/audio/backend.h"
#include "platform/audio/virtual_audio.h"
#include "tts/tts_wrapper_bytedance.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/test_point.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace talven::testing {
namespace {

using namespace std::chrono_literals;

// One frame as the simulator reports receiving it, read back from its JSON output. The payload
// stays text rather than parsed JSON, so a test can compare the exact bytes of a request as well
// as parse it.
struct Frame {
    int event = 0;
    std::string session_id;
    std::string payload;
};

// Owns the simulator process, its certificates and the captured log, while the clients are locals
// of the tests and so go before the fixture's members do. SetUp starts a simulator with no special
// flags; a test that needs other behaviour calls StartService again and must do so before it reads
// the port for its client.
class SpeechSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pki.ok());
        StartService({});
    }

    // Replaces the running simulator by one with these flags. With port 0 no --port is passed and
    // the new port has to be read from the service; a nonzero port brings the service back where
    // an existing client is still trying to reconnect.
    void StartService(std::vector<std::string> args, int port = 0) {
        args.insert(args.end(),
                    {"--cert", pki.File("server.pem"), "--key", pki.File("server.key")});
        if (port) args.insert(args.end(), {"--port", std::to_string(port)});
        // The old process has to go first. Assigning the new pointer directly would construct the
        // new service while the old one still held the port, and a restart on the same port would
        // then fail to bind.
        service.reset();
        service = std::make_unique<DevService>("tts_service.py", args);
        ASSERT_NE(service->port(), 0);
    }

    // Waits short enough for a test to run into them. Connecting may take 150 polls of 20 ms, 3 s
    // in all, and the backoff doubles from 50 ms up to 400 ms. Tests that show a wait is not sat
    // out copy these values and lengthen that one wait, so that the time bound they check cannot
    // be met by its expiry.
    static TTSTimings ShortTimings() {
        TTSTimings t;
        t.connection_started_wait = 3s;
        // Too short for a simulator told to delay SessionStarted: the tests that use such a delay
        // raise this to 4 or 5 s.
        t.session_started_wait = 300ms;
        t.session_finished_wait = 2s;
        t.previous_session_wait = 1s;
        t.connect_poll_interval = 20ms;
        t.connect_polls = 150;
        t.backoff_base = 50ms;
        t.backoff_cap = 400ms;
        return t;
    }

    // Takes the port at the moment of the call, so the service the client is to talk to must be
    // running already. A later StartService without a port leaves this client pointing at the old
    // one.
    std::unique_ptr<TTSWrapperByteDance> NewClient() {
        return std::make_unique<TTSWrapperByteDance>(ShortTimings(),
                                                     TTSEndpoint{"localhost", service->port()});
    }

    bool Initialize(TTSWrapperByteDance& client) {
        return client.Initialize("app-1", "secret-key", "voice-1");
    }

    // Frames the simulator received, in order.
    std::vector<Frame> Frames() const {
        // Parses the simulator's whole output afresh on each call, so the result is a snapshot: a
        // frame still on its way is missing. Tests therefore wait for the last frame they expect
        // before they compare a sequence.
        std::vector<Frame> frames;
        for (const std::string& line : service->Lines()) {
            Json::Value event;
            if (!ParseJson(line, event) || event["event"].asString() != "frame") continue;
            frames.push_back({event["event_no"].asInt(), event["session_id"].asString(),
                              event["payload"].asString()});
        }
        return frames;
    }

    // Waits until the simulator has received a frame with this event number, `nth` counting from 1.
    std::optional<Frame> WaitForFrame(int event, int nth = 1,
                                      std::chrono::milliseconds timeout = 5s) {
        // Counts matching frames from the start of the output, so a frame that came before the
        // call is found too. For the second TaskRequest, the first match raises seen to 1 and the
        // second returns. The loop body runs before the deadline is checked, so there is one scan
        // even with a tiny timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            int seen = 0;
            for (const Frame& f : Frames()) {
                if (f.event == event && ++seen == nth) return f;
            }
            // Sleeps until more output comes, but for 50 ms at most. A frame logged between the
            // scan above and this call might not end the wait, and the short limit lets the next
            // scan pick it up.
            service->WaitForLineContaining("\"frame\"", 50ms, service->LineCount());
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    // Connections made to the current simulator process; the count starts again when StartService
    // replaces it. Tests use it to tell a session opened on the existing connection (1) from one
    // that needed a new connection (2).
    std::size_t HandshakeCount() const {
        std::size_t n = 0;
        for (const std::string& line : service->Lines()) {
            n += line.find("\"handshake\"") != std::string::npos;
        }
        return n;
    }

    // Most tests check frames and log lines and need no sound. Those that depend on playback
    // override this with a local ScopedEnv or with VirtualSpeakers, in both cases before they
    // create the client.
    ScopedEnv audio{"TALVEN_AUDIO_BACKEND", "none"};
    TestPki pki;
    // Has to stay below pki: members are initialised in the order of declaration, and this one
    // asks pki for its file name.
    ScopedEnv trust{"TALVEN_CA_FILE", pki.File("ca.pem")};
    LogCapture log;
    std::unique_ptr<DevService> service;
};

// Plays through the virtual device, every played frame kept.
class VirtualSpeakers {
  public:
    // Must be declared before the client in a test. The backend is then chosen before the client
    // opens its player, and at the end of the test the client and its player are gone before the
    // destructor resets the device, which is one shared instance for the process.
    VirtualSpeakers() {
        platform::SetAudioBackendOverride(platform::AudioBackend::kVirtual);
        audio().Reset();
        audio().SetCaptureEnabled(true);
    }
    ~VirtualSpeakers() {
        audio().Reset();
        platform::SetAudioBackendOverride(std::nullopt);
    }
    static platform::VirtualAudio& audio() { return platform::VirtualAudio::Instance(); }
    static std::u16string id() { return std::u16string(platform::VirtualAudio::kDefaultRenderId); }
    // Frames played (silence included) from now until `frames` more have been played.
    static bool PlayFor(std::uint64_t frames) {
        // The target is the frames played so far plus the number asked for, so what was played
        // earlier does not count. Returns false if the device has not got there within 10 s.
        return audio().WaitForPlayedFrames(id(), audio().PlayedFrames(id()) + frames, 10s);
    }
    // Played samples equal to the simulator's marker value (-1234).
    static std::size_t MarkerSamples() {
        std::size_t n = 0;
        // Comparing floats for equality works here: dividing by 32768 is a division by a power of
        // two, so a 16-bit value such as -1234 is represented exactly. The comparison adds 0 or 1
        // to the count.
        for (float v : audio().PlayedSamples(id())) n += v == -1234 / 32768.0f;
        return n;
    }
};

// Counts events and wakes a waiter; lives longer than the client whose threads call it.
struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    // A running total, not reset by a wait. WaitFor(2) therefore means the second event since
    // construction, and an event raised before the wait began is not lost.
    int count = 0;
    void Raise() {
        std::lock_guard lock(mutex);
        ++count;
        changed.notify_all();
    }
    // Returns false when the total is still too low at the timeout. That also serves to show that
    // a further event does not come, by expecting false after a short timeout.
    bool WaitFor(int at_least, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return count >= at_least; });
    }
};

TEST_F(SpeechSessionTest, HandshakeCarriesTheFourHeadersInOrderAndNoSecretIsLogged) {
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    const auto handshake = service->WaitForLineContaining("\"handshake\"", 1s);
    ASSERT_TRUE(handshake);
    Json::Value event;
    ASSERT_TRUE(ParseJson(*handshake, event));
    std::vector<std::string> names;
    std::string connect_id;
    // The simulator reports the headers as name and value pairs in the order received. Keeping
    // those with the X-Api- prefix leaves out the WebSocket upgrade's own headers while their
    // relative order can still be checked.
    for (const Json::Value& header : event["headers"]) {
        const std::string name = header[0].asString();
        if (name.rfind("X-Api-", 0) == 0) names.push_back(name + "=" + header[1].asString());
        if (name == "X-Api-Connect-Id") connect_id = header[1].asString();
    }
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "X-Api-App-Key=app-1");
    EXPECT_EQ(names[1], "X-Api-Access-Key=secret-key");
    EXPECT_EQ(names[2], "X-Api-Resource-Id=seed-tts-2.0");
    ASSERT_EQ(connect_id.size(), 36u);
    for (std::size_t i = 0; i < connect_id.size(); ++i) {
        const char c = connect_id[i];
        // The id must have the textual form of a UUID: 36 characters in groups of 8, 4, 4, 4 and
        // 12, which puts hyphens at 8, 13, 18 and 23. The other 32 have to be lower-case hex
        // digits.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(hyphen
                        ? c == '-'
                        : (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')))
            << connect_id;
    }
    EXPECT_TRUE(log.Contains(LogLevel::INFO,
                             "[TTS ByteDance] 初始化成功（长连接已建立）, appid=app-1, "
                             "voice_type=voice-1"));
    const auto start = WaitForFrame(kStartConnection);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->payload, "{}");
    // Looks through the whole captured log and not just at the success line, because the key must
    // not turn up in the output of the layers below the client either. It runs after
    // StartConnection was seen, so the set-up's lines are there.
    for (const LogLine& line : log.Lines()) {
        EXPECT_EQ(line.message.find("secret-key"), std::string::npos) << line.message;
    }
}

// Covers the life of a reply: the first text opens a session, later texts join it, "[done]"
// finishes it, and the next text opens another. The session ids tie the frames together, and the
// frame order shows that the finish was sent before the new start.
TEST_F(SpeechSessionTest, RepliesOpenOneSessionEachAndFinishInOrder) {
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    client->OnServerResponse("[done]");  // no session: nothing at all
    client->OnServerResponse("Hello");
    client->OnServerResponse("world");
    client->OnServerResponse("[done]");
    client->OnServerResponse("Next");

    const auto start1 = WaitForFrame(kStartSession, 1);
    const auto task1 = WaitForFrame(kTaskRequest, 1);
    const auto task2 = WaitForFrame(kTaskRequest, 2);
    const auto finish = WaitForFrame(kFinishSession, 1);
    const auto start2 = WaitForFrame(kStartSession, 2);
    ASSERT_TRUE(start1 && task1 && task2 && finish && start2);
    EXPECT_EQ(task1->session_id, start1->session_id);
    EXPECT_EQ(task2->session_id, start1->session_id);
    EXPECT_EQ(finish->session_id, start1->session_id);
    EXPECT_NE(start2->session_id, start1->session_id);

    // The finish of the first reply reached the service before the second StartSession.
    std::vector<int> order;
    for (const Frame& f : Frames()) {
        if (f.event != kStartConnection) order.push_back(f.event);
    }
    // Compares the first five frames alone. They are certain to be there, since the second
    // StartSession is the fifth and has been waited for, whereas the TaskRequest for "Next" may or
    // may not have arrived yet.
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 5),
              (std::vector<int>{kStartSession, kTaskRequest, kTaskRequest, kFinishSession,
                                kStartSession}));

    // The payloads as the service expects them.
    Json::Value start_json, task_json;
    ASSERT_TRUE(ParseJson(start1->payload, start_json));
    ASSERT_TRUE(ParseJson(task1->payload, task_json));
    // The uid is generated, so it is read from the payload and put back into the expected text.
    // The rest is compared byte for byte, which pins the key order and the fact that additions is
    // a string holding JSON, not a nested object.
    const std::string uid = start_json["user"]["uid"].asString();
    EXPECT_EQ(start1->payload,
              "{\"event\":100,\"namespace\":\"BidirectionalTTS\",\"req_params\":{\"additions\":"
              "\"{\\\"disable_markdown_filter\\\":true,\\\"use_tag_parser\\\":true}\","
              "\"audio_params\":{\"enable_timestamp\":true,\"format\":\"pcm\",\"sample_rate\":"
              "48000},\"speaker\":\"voice-1\"},\"user\":{\"uid\":\"" +
                  uid + "\"}}");
    EXPECT_EQ(task_json["req_params"]["text"].asString(), "Hello");
    EXPECT_EQ(task_json["event"].asInt(), 200);
    // The TaskRequest carries a uid of its own, different from that of the StartSession before it.
    EXPECT_NE(task_json["user"]["uid"].asString(), uid);
}

// The context is set once, before the first reply, and must be in the StartSession of both
// replies: finishing a session does not clear it.
TEST_F(SpeechSessionTest, ContextTextPersistsAcrossReplies) {
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    client->SetContextText("开心");
    for (int reply = 1; reply <= 2; ++reply) {
        client->OnServerResponse("text");
        client->OnServerResponse("[done]");
        const auto start = WaitForFrame(kStartSession, reply);
        ASSERT_TRUE(start);
        Json::Value json, additions;
        ASSERT_TRUE(ParseJson(start->payload, json));
        // A second parse is needed because additions arrives as a JSON string inside the JSON
        // payload.
        ASSERT_TRUE(ParseJson(json["req_params"]["additions"].asString(), additions));
        Json::Value expected(Json::arrayValue);
        expected.append("开心");
        EXPECT_EQ(additions["context_texts"], expected) << reply;
    }
}

// The first Stop comes with no session open and must send nothing; the second comes with one open
// and must cancel it. The total of one CancelSession at the end covers both calls.
TEST_F(SpeechSessionTest, StopCancelsAnOpenSessionAndOnlyThen) {
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    client->Stop();
    client->OnServerResponse("one");
    // Stop has to find the session open with its text delivered, so the test goes on only once the
    // service has received the TaskRequest.
    ASSERT_TRUE(WaitForFrame(kTaskRequest));
    const auto start = std::chrono::steady_clock::now();
    client->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // SessionCanceled ended the wait
    EXPECT_FALSE(client->IsSessionActive());
    const auto cancel = WaitForFrame(kCancelSession);
    ASSERT_TRUE(cancel);
    std::size_t cancels = 0;
    for (const Frame& f : Frames()) cancels += f.event == kCancelSession;
    EXPECT_EQ(cancels, 1u);
}

// The simulator withholds one SessionStarted. The first text blocks in OnServerResponse until the
// 300 ms wait runs out, and the client then marks its connection for renewal without reconnecting
// yet; the next text does the reconnecting.
TEST_F(SpeechSessionTest, SessionStartedTimeoutMakesTheNextTextReconnectFully) {
    StartService({"--drop-session-started", "1"});
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    client->OnServerResponse("lost");
    // No waiting is needed for these lines: OnServerResponse does not return until the wait has
    // timed out and the state has been reset on the calling thread.
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[TTS ByteDance] 等待 SessionStarted 超时"));
    EXPECT_TRUE(log.Contains(LogLevel::WARN, "[TTS ByteDance] 重置连接状态以便重试"));
    // Still one connection after the timeout, which together with the count of 2 further on shows
    // that the next text brings about the reconnection, not the timeout itself.
    EXPECT_EQ(HandshakeCount(), 1u);
    client->OnServerResponse("found");
    ASSERT_TRUE(WaitForFrame(kTaskRequest));
    EXPECT_EQ(HandshakeCount(), 2u);
    EXPECT_TRUE(WaitForFrame(kStartConnection, 2));
}

TEST_F(SpeechSessionTest, ErrorFramesEndTheSessionAndOnlyOddCodesAreLogged) {
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    struct Case {
        const char* text;
        bool logged;
    };
    // All three codes end the session, but 45000000 does so without a log line while both 50000001
    // and 50000002 are logged. The third text also carries a line feed, brackets and a bell
    // character for the escaping check.
    for (const Case& c : {Case{"!error 45000000", false}, Case{"!error 50000001", true},
                          Case{"!error 50000002 bad\n[x]\a", true}}) {
        client->OnServerResponse(c.text);
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        // The error is handled on another thread after OnServerResponse has returned, so the end
        // of the session is polled for, up to 3 s.
        while (client->IsSessionActive() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_FALSE(client->IsSessionActive()) << c.text;
        // Closes the reply as well as the session. An error frame ends just the session, so
        // without this the next case's text would count as more of the same reply.
        client->OnServerResponse("[done]");
    }
    EXPECT_EQ(log.LinesStartingWith("[TTS ByteDance] 收到错误: ").size(), 2u);
    EXPECT_TRUE(
        log.WaitFor("[TTS ByteDance] 收到错误: MsgType: 15, EventType: 0, ErrorCode: "
                    "50000001, Payload: simulated error",
                    1s));
    // The service's text is escaped like any peer text.
    EXPECT_TRUE(
        log.WaitFor("[TTS ByteDance] 收到错误: MsgType: 15, EventType: 0, ErrorCode: "
                    "50000002, Payload: bad\\n[x]\\x07",
                    1s));
}

// Follows the client through two outages. In the first the service is gone for several attempts
// and the backoff grows; in the second the service closes the connection but stays up, and the
// first attempt must again be announced with 50 ms, which shows that success resets the backoff.
TEST_F(SpeechSessionTest, ReconnectsWithGrowingBackoffThatResetsAfterSuccess) {
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    // Read before the service is destroyed, because the restarted one must listen at the address
    // the client keeps trying.
    const int port = service->port();
    service.reset();  // the service goes away: the connection drops, attempts fail
    ASSERT_TRUE(log.WaitFor("[TTS ByteDance] reconnect attempt #1, backoff 50ms", 3s));
    // With a base of 50 ms, attempt n waits 50 ms times 2 to the power n-1: 100, 200 and 400 for
    // attempts 2 to 4. A fifth would come to 800 and be held at the cap of 400.
    for (const char* line : {"[TTS ByteDance] reconnect attempt #2, backoff 100ms",
                             "[TTS ByteDance] reconnect attempt #3, backoff 200ms",
                             "[TTS ByteDance] reconnect attempt #4, backoff 400ms"}) {
        EXPECT_TRUE(log.WaitFor(line, 5s)) << line;
    }
    // Text that arrives during a reconnection is dropped with a warning, not kept for later, and
    // the call returns without waiting for the connection.
    client->OnServerResponse("while down");
    EXPECT_TRUE(log.Contains(LogLevel::WARN,
                             "[TTS ByteDance] OnServerResponse dropped: auto-reconnect in "
                             "progress, text='while down'"));
    StartService({}, port);
    ASSERT_TRUE(log.WaitFor("[TTS ByteDance] reconnect succeeded", 5s));
    // Without this the later wait for attempt #1 would be met at once by the line from the first
    // outage, and the reset of the backoff would go unchecked.
    log.Clear();
    client->OnServerResponse("!close");
    EXPECT_TRUE(
        log.WaitFor("[TTS ByteDance] ws disconnected (code=1011, reason=simulated "
                    "failure), schedule auto-reconnect",
                    3s));
    EXPECT_TRUE(log.WaitFor("[TTS ByteDance] reconnect attempt #1, backoff 50ms", 3s));
    EXPECT_TRUE(log.WaitFor("[TTS ByteDance] reconnect succeeded", 5s));

    // The peer's reason is its text, escaped like any other.
    log.Clear();
    client->OnServerResponse("!close gone\n[x]\a");
    EXPECT_TRUE(
        log.WaitFor("[TTS ByteDance] ws disconnected (code=1011, reason=gone\\n[x]\\x07), schedule "
                    "auto-reconnect",
                    3s));
    EXPECT_TRUE(log.WaitFor("[TTS ByteDance] reconnect succeeded", 5s));
}

TEST_F(SpeechSessionTest, ReplyCutShortByADroppedConnectionStillCompletes) {
    // Overrides the fixture's silent backend, since the completion awaited at the end is reported
    // by the player once the queued audio has been played.
    ScopedEnv device{"TALVEN_AUDIO_BACKEND", "virtual"};
    // Declared before the client, whose player thread calls into them until it is destroyed.
    std::mutex mutex;
    std::condition_variable changed;
    int completions = 0;
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    // Runs on the player's thread, hence the mutex around the count. It is set before any text is
    // sent, so the completion of this reply cannot come before the callback is in place.
    client->SetPlaybackCompleteCallback([&] {
        std::lock_guard lock(mutex);
        ++completions;
        changed.notify_all();
    });
    client->OnServerResponse("spoken");
    ASSERT_TRUE(WaitForFrame(kTaskRequest));
    client->OnServerResponse("!close");
    // Logged once the close has ended the session.
    ASSERT_TRUE(log.WaitFor("[TTS ByteDance] reconnect attempt #1, backoff 50ms", 3s));
    client->OnServerResponse("[done]");  // finds no session: the rest of the reply is gone
    EXPECT_TRUE(log.Contains(LogLevel::WARN,
                             "[TTS ByteDance] reply cut short by a lost connection, waiting for "
                             "the audio already queued"));
    std::unique_lock lock(mutex);
    // Waits for a count of exactly one. The reply lost its connection before its "[done]", so no
    // session is left to report an end; the completion has to come from the audio already queued.
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return completions == 1; }));
}

TEST_F(SpeechSessionTest, FailedConnectionAttemptEndsTheConnectWaitAtOnce) {
    // The port of a service that has just been stopped, so a connection to it is refused. The
    // other case starts a service that does listen but turns down the WebSocket upgrade because of
    // the key.
    const int dead_port = service->port();
    service.reset();
    struct Case {
        const char* name;
        std::vector<std::string> service_args;  // empty: nothing listens at all
    };
    const Case cases[] = {{"upgrade refused", {"--require-key", "other"}},
                          {"connection refused", {}}};
    for (const Case& c : cases) {
        int port = dead_port;
        if (!c.service_args.empty()) {
            StartService(c.service_args);
            port = service->port();
        }
        TTSTimings timings = ShortTimings();  // 150 polls of 20 ms: 3 s
        TTSWrapperByteDance client(timings, TTSEndpoint{"localhost", port});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.Initialize("a", "k", "v")) << c.name;
        // Waiting out the polls would take 3 s, so returning within 1.5 s shows that the failed
        // attempt itself ended the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.name;
    }
}

TEST_F(SpeechSessionTest, DestroyDoesNotWaitOutAReconnectThatHangs) {
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    const int port = service->port();
    service.reset();
    // A listener that never accepts: the TCP connect goes through, the TLS handshake never ends.
    testing::SilentLoopbackListener listener(port);
    ASSERT_TRUE(listener.ok());
    // Attempts made between the service's end and the listener's start may have been logged
    // already. Clearing the log makes the next wait match an attempt made after this point, one
    // that gets stuck in the TLS handshake.
    log.Clear();
    const std::string endpoint = "localhost:" + std::to_string(port);
    ASSERT_TRUE(log.WaitFor(
        "[WebSocketClientLws][" + endpoint + "] 正在连接 " + endpoint + "/api/v3/tts/bidirection",
        5s));
    const auto start = std::chrono::steady_clock::now();
    // Destroyed while a reconnection is under way on another thread. The destructor has to
    // interrupt that attempt, as its polls would otherwise run for 3 s.
    client.reset();  // the attempt would poll for 3 s
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// No "[done]" is sent, so the destructor finds the session open. It must finish the session and
// then the connection, and its own close must not be treated as a lost connection that calls for a
// reconnection.
TEST_F(SpeechSessionTest, TeardownFinishesSessionAndConnectionWithoutReconnecting) {
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    client->OnServerResponse("speaking");
    ASSERT_TRUE(WaitForFrame(kTaskRequest));
    client.reset();
    const auto finish_session = WaitForFrame(kFinishSession);
    const auto finish_connection = WaitForFrame(kFinishConnection);
    EXPECT_TRUE(finish_session && finish_connection);
    EXPECT_TRUE(log.LinesStartingWith("[TTS ByteDance] ws disconnected").empty());
}

// Replaced (a second Initialize of the assistant) while the service still speaks a finished
// reply: the teardown does not wait for the rest of that reply.
TEST_F(SpeechSessionTest, TeardownDoesNotWaitOutTheFinishOfALongReply) {
    VirtualSpeakers speakers;
    // 8 s of audio sent over 4 s.
    StartService({"--ms-per-char", "20", "--realtime-factor", "2"});
    TTSTimings timings = ShortTimings();
    // Longer than the 4 s the service needs to send the audio. A teardown that waited for
    // SessionFinished would take about those 4 s, well over the 2 s allowed below.
    timings.session_finished_wait = 5s;
    auto client =
        std::make_unique<TTSWrapperByteDance>(timings, TTSEndpoint{"localhost", service->port()});
    ASSERT_TRUE(Initialize(*client));
    // 400 characters at 20 ms each make 8 s of audio, and at twice real time the service is busy
    // sending it for 4 s.
    client->OnServerResponse(std::string(400, 'a'));
    client->OnServerResponse("[done]");
    ASSERT_TRUE(WaitForFrame(kFinishSession));
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(WaitForFrame(kFinishConnection));
}

// Covers both sources of audio: a spoken reply of two texts is reported once, and PCM fed in
// directly is reported when it is loud enough and the report has been armed again by
// ResetFirstAudio.
TEST_F(SpeechSessionTest, FirstAudioIsReportedOncePerReply) {
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    std::atomic<int> starts{0};
    client->SetAudioStartCallback([&] { ++starts; });
    client->OnServerResponse("abc");
    client->OnServerResponse("def");
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (starts.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(starts.load(), 1);

    // Quiet RTC audio never counts; one audible sample does, once until the next reset.
    std::vector<std::int16_t> quiet(480, 50);
    // Both signs sit exactly on the limit: 50 and -50 are still quiet, and the 51 put in later is
    // the smallest value that counts.
    quiet[7] = -50;
    EXPECT_TRUE(client->FeedPCM(quiet.data(), quiet.size() * 2));
    // Arms the report again. The quiet buffer fed next must leave it armed, which the 51 then
    // shows by bringing the count from 1 to 2.
    client->ResetFirstAudio();
    EXPECT_TRUE(client->FeedPCM(quiet.data(), quiet.size() * 2));
    EXPECT_EQ(starts.load(), 1);
    quiet[100] = 51;
    client->FeedPCM(quiet.data(), quiet.size() * 2);
    // A second audible buffer without a reset in between must not be reported; the count below
    // stays at 2. Lengths are given in bytes, so 480 samples are passed as 960.
    client->FeedPCM(quiet.data(), quiet.size() * 2);
    EXPECT_EQ(starts.load(), 2);
    // A null pointer with length zero is accepted as nothing to play and returns true.
    EXPECT_TRUE(client->FeedPCM(nullptr, 0));
}

// An empty app id and a null key are both turned down with the same message. The last part checks
// that a refused upgrade makes Initialize return false and is logged with the connection timeout
// line.
TEST_F(SpeechSessionTest, InitializeFailures) {
    struct Case {
        const char* appid;
        const char* key;
        const char* line;
    };
    const Case cases[] = {
        {"", "k", "[TTS ByteDance] appid 或 access_token 为空"},
        {"a", nullptr, "[TTS ByteDance] appid 或 access_token 为空"},
    };
    for (const Case& c : cases) {
        auto client = NewClient();
        EXPECT_FALSE(client->Initialize(c.appid, c.key, nullptr));
        EXPECT_TRUE(log.Contains(LogLevel::ERROR, c.line));
    }
    // The service refuses the upgrade: no connection within the polls.
    StartService({"--require-key", "other"});
    TTSTimings quick = ShortTimings();
    quick.connect_polls = 10;
    TTSWrapperByteDance client(quick, TTSEndpoint{"localhost", service->port()});
    EXPECT_FALSE(client.Initialize("a", "k", "v"));
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[TTS ByteDance] WebSocket 连接超时"));
}

// The ways in which audio of a cancelled session can arrive late: before the service confirms the
// cancel, or after Stop has stopped waiting for a confirmation that does not come.
struct LateAudioCase {
    const char* name;
    std::vector<std::string> service_args;
};

class LateAudioTest : public SpeechSessionTest,
                      public ::testing::WithParamInterface<LateAudioCase> {};

// After a Stop, audio that the service still sends for the cancelled session must be neither
// played nor reported as the start of a reply. The simulator fills those late frames with one
// marker value, so they can be found in the recording.
TEST_P(LateAudioTest, StopSilencesTheReplyAndDropsItsLateAudio) {
    VirtualSpeakers speakers;
    StartService(GetParam().service_args);
    Signal starts;
    // Counts start reports made while no session is active. A late frame handled between Stop and
    // the next reply would show up here even if it made no sound.
    std::atomic<int> starts_outside_a_session{0};
    TTSTimings timings = ShortTimings();
    timings.session_started_wait = 5s;  // the next reply waits for the late frames to go first
    TTSWrapperByteDance client(timings, TTSEndpoint{"localhost", service->port()});
    ASSERT_TRUE(Initialize(client));
    client.SetAudioStartCallback([&] {
        if (!client.IsSessionActive()) ++starts_outside_a_session;
        starts.Raise();
    });
    client.OnServerResponse("one");
    ASSERT_TRUE(starts.WaitFor(1));
    client.Stop();
    // The simulator answers the next StartSession only after the cancelled session's frames.
    client.OnServerResponse("next");
    // The second report belongs to "next". Since the service sends the late frames before it
    // answers the next StartSession, the client has dealt with them by now.
    ASSERT_TRUE(starts.WaitFor(2));
    // Makes sure that the late frames were really sent; without them the two checks at the end
    // would pass while proving nothing.
    ASSERT_TRUE(service->WaitForLineContaining("sent_after_cancel", 1s));
    // Long enough for 500 ms of marker audio queued before "next" to have been heard.
    ASSERT_TRUE(VirtualSpeakers::PlayFor(48000));
    EXPECT_EQ(VirtualSpeakers::MarkerSamples(), 0u);
    EXPECT_EQ(starts_outside_a_session.load(), 0);
}

// In the first case the five late frames come ahead of the SessionCanceled. In the second they are
// held back 1300 ms and the confirmation is dropped, so Stop returns on its timeout and the frames
// arrive when the client has already moved on.
INSTANTIATE_TEST_SUITE_P(Cancel, LateAudioTest,
                         ::testing::Values(LateAudioCase{"BeforeALateSessionCanceled",
                                                         {"--audio-after-cancel-frames", "5"}},
                                           LateAudioCase{"AfterTheCancelWaitGaveUp",
                                                         {"--audio-after-cancel-frames", "5",
                                                          "--audio-after-cancel-delay-ms", "1300",
                                                          "--drop-session-canceled"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// How the first session is brought to an end, which decides whether the late frame that repeats
// its end is a SessionFinished or a SessionCanceled.
struct StaleEndCase {
    const char* name;
    std::function<void(TTSWrapperByteDance&)> end_reply;
};

class StaleEndTest : public SpeechSessionTest,
                     public ::testing::WithParamInterface<StaleEndCase> {};

// An end frame has to be matched by session id. If the client took the first session's repeated
// end for that of the second, the second would close and "third" would open a third session.
TEST_P(StaleEndTest, LateEndOfAnOldSessionLeavesTheCurrentOneOpen) {
    StartService({"--stale-session-end"});
    Signal starts;
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    client->SetAudioStartCallback([&] { starts.Raise(); });
    client->OnServerResponse("first");
    ASSERT_TRUE(starts.WaitFor(1));
    GetParam().end_reply(*client);
    // Arms the first-audio report again, so that the second session's audio raises the signal to 2
    // and marks the point at which the stale end has been handled.
    client->ResetFirstAudio();
    client->OnServerResponse("second");
    // The stale end of the first session comes just before this audio, so it has been handled.
    ASSERT_TRUE(starts.WaitFor(2));
    EXPECT_TRUE(client->IsSessionActive());
    client->OnServerResponse("third");
    const auto second = WaitForFrame(kTaskRequest, 2);
    const auto third = WaitForFrame(kTaskRequest, 3);
    ASSERT_TRUE(second && third);
    EXPECT_EQ(third->session_id, second->session_id);
    // Expected to find nothing, so the timeout is cut to 100 ms; the matching session ids of the
    // second and third text are already known by then.
    EXPECT_FALSE(WaitForFrame(kStartSession, 3, 100ms));
}

INSTANTIATE_TEST_SUITE_P(
    End, StaleEndTest,
    ::testing::Values(StaleEndCase{"SessionFinished",
                                   [](TTSWrapperByteDance& c) { c.OnServerResponse("[done]"); }},
                      StaleEndCase{"SessionCanceled", [](TTSWrapperByteDance& c) { c.Stop(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the order of destruction inside the client: the player, whose thread calls the completion
// callback, must be stopped before the callback's storage is destroyed. A probe captured by the
// callback holds up that destruction, which gives a player still running time to call in and be
// counted.
TEST_F(SpeechSessionTest, PlayerCallbacksEndBeforeTheMembersTheyUse) {
    VirtualSpeakers speakers;
    const int dead_port = service->port();
    service.reset();
    // Watches the stored callback: once its storage starts to go, no completion may run.
    struct Watch {
        std::mutex mutex;
        std::condition_variable fired_cv;
        bool fired = false;
        // Set once the callback is in its final place. Copies of the probe made and destroyed
        // while it was being stored come before this and are ignored.
        std::atomic<bool> armed{false};
        std::atomic<bool> storage_going{false};
        std::atomic<int> calls_while_going{0};
    };
    struct StorageProbe {
        std::shared_ptr<Watch> watch;
        ~StorageProbe() {
            // Acts on the first destruction after arming and returns at once for later ones,
            // because exchange yields true from the second time on. Otherwise each further copy
            // could add another wait of up to 1.5 s.
            if (!watch || !watch->armed.load() || watch->storage_going.exchange(true)) return;
            // Long enough for an armed completion (500 ms) to come, if the player is still there.
            std::unique_lock lock(watch->mutex);
            // Ends early if the completion fires, else holds the destruction for 1.5 s, three
            // times the 500 ms an armed completion takes.
            watch->fired_cv.wait_for(lock, 1500ms, [&] { return watch->fired; });
        }
    };
    auto watch = std::make_shared<Watch>();
    auto client =
        std::make_unique<TTSWrapperByteDance>(ShortTimings(), TTSEndpoint{"localhost", dead_port});
    EXPECT_FALSE(Initialize(*client));  // no service; the player is open all the same
    ASSERT_TRUE(client->GetPCMPlayer().IsInitialized());
    client->SetPlaybackCompleteCallback([probe = StorageProbe{watch}, watch] {
        if (watch->storage_going.load()) ++watch->calls_while_going;
        std::lock_guard lock(watch->mutex);
        watch->fired = true;
        watch->fired_cv.notify_all();
    });
    watch->armed.store(true);
    // Arms the completion without any audio or session, so it is due in about 500 ms. The client
    // is destroyed right after, while it is still pending.
    client->GetPCMPlayer().StartWaitingForCompletion();
    client.reset();
    // Shows that the probe was reached during the destruction. If it had not been, the count of 0
    // checked next would say nothing.
    EXPECT_TRUE(watch->storage_going.load());
    EXPECT_EQ(watch->calls_while_going.load(), 0);
}

// One operation to carry out from inside a callback. The actions are calls a host may well make
// there, and some of them wait for an answer from the service.
struct ReentryCase {
    const char* name;
    bool on_audio_start;  // else on playback complete
    std::function<void(TTSWrapperByteDance&)> action;
    const char* expected_task_text;  // a TaskRequest the action makes, or null
};

class CallbackReentryTest : public SpeechSessionTest,
                            public ::testing::WithParamInterface<ReentryCase> {};

// A callback runs on one of the client's own threads. If Stop or a new reply waited there for a
// frame that the same thread has to handle, it would sit until its timeout; the duration and the
// absence of timeout lines show that it does not.
TEST_P(CallbackReentryTest, OperationsFromInsideTheCallbacksReturnPromptly) {
    const ReentryCase& c = GetParam();
    VirtualSpeakers speakers;
    Signal returned;
    std::atomic<bool> ran{false};
    std::atomic<std::int64_t> took_ms{0};
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    const auto inside = [&] {
        // Acts on the first call only. An action that starts a new reply brings about a further
        // callback, which would otherwise start yet another reply.
        if (ran.exchange(true)) return;
        const auto start = std::chrono::steady_clock::now();
        c.action(*client);
        took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        returned.Raise();
    };
    if (c.on_audio_start) {
        client->SetAudioStartCallback(inside);
    } else {
        client->SetPlaybackCompleteCallback(inside);
    }
    client->OnServerResponse("abc");
    // A reply completes after its "[done]", so the playback callback needs it, while the start of
    // the audio is reported with the session still open.
    if (!c.on_audio_start) client->OnServerResponse("[done]");
    ASSERT_TRUE(returned.WaitFor(1));
    EXPECT_LT(took_ms.load(), 900);
    for (const char* line : {"[TTS ByteDance] 等待 SessionCanceled 超时，强制清理状态",
                             "[TTS ByteDance] 等待 SessionStarted 超时",
                             "[TTS ByteDance] 异步等待 SessionFinished 超时，强制清理状态"}) {
        EXPECT_EQ(log.Count(line), 0u) << line;
    }
    if (c.expected_task_text) {
        // The first TaskRequest carried "abc"; the second must be the one made from inside the
        // callback.
        const auto task = WaitForFrame(kTaskRequest, 2);
        ASSERT_TRUE(task);
        Json::Value json;
        ASSERT_TRUE(ParseJson(task->payload, json));
        EXPECT_EQ(json["req_params"]["text"].asString(), c.expected_task_text);
    }
}

// 480 samples are 10 ms at 48 kHz, and 4000 is far above the level of 50 below which fed audio
// counts as quiet.
std::vector<std::int16_t> AudibleTenMs() {
    return std::vector<std::int16_t>(480, 4000);
}

// The last case replaces the completion callback while that very callback is running, so the
// client must not destroy or lock the function in use in a way that breaks or blocks the call.
INSTANTIATE_TEST_SUITE_P(
    Operation, CallbackReentryTest,
    ::testing::Values(
        ReentryCase{"AudioStartStops", true, [](TTSWrapperByteDance& c) { c.Stop(); }, nullptr},
        ReentryCase{"AudioStartStopsAndStartsANewReply", true,
                    [](TTSWrapperByteDance& c) {
                        c.Stop();
                        c.OnServerResponse("again");
                    },
                    "again"},
        ReentryCase{"CompleteStops", false, [](TTSWrapperByteDance& c) { c.Stop(); }, nullptr},
        ReentryCase{"CompleteStartsANewReply", false,
                    [](TTSWrapperByteDance& c) { c.OnServerResponse("again"); }, "again"},
        ReentryCase{"CompleteSetsTheVolume", false,
                    [](TTSWrapperByteDance& c) { c.GetPCMPlayer().SetAppVolume(0.5f); }, nullptr},
        ReentryCase{"CompleteFeedsRoomAudio", false,
                    [](TTSWrapperByteDance& c) {
                        const auto samples = AudibleTenMs();
                        c.FeedPCM(samples.data(), samples.size() * 2);
                    },
                    nullptr},
        ReentryCase{"CompleteReplacesItsCallback", false,
                    [](TTSWrapperByteDance& c) { c.SetPlaybackCompleteCallback([] {}); }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Completions of the player, counted; lives longer than the client whose threads call it.
struct Completions {
    Signal signal;
    // The stored callback keeps a pointer to this object, so it must not be moved or destroyed
    // while the client can still call it. In the tests it is declared above the client for that
    // reason.
    void Attach(TTSWrapperByteDance& client) {
        client.SetPlaybackCompleteCallback([this] { signal.Raise(); });
    }
};

// The text of a TaskRequest. A payload that is not valid JSON gives an empty string, which then
// fails the caller's comparison instead of throwing.
std::string TaskText(const Frame& f) {
    Json::Value json;
    return ParseJson(f.payload, json) ? json["req_params"]["text"].asString() : std::string();
}

// A session can fail in answer to its StartSession, before a text was sent, or later in answer to
// a text. The first text of the reply tells the test which: "hello" is not expected to reach the
// service.
struct FailureCase {
    const char* name;
    std::vector<std::string> service_args;
    const char* text;  // the reply's first text
    int level;
    const char* line;  // the line that reports the failure with the service's reason
};

class SessionFailureTest : public SpeechSessionTest,
                           public ::testing::WithParamInterface<FailureCase> {};

// A failed session ends its reply: the rest of the reply's text is not retried in another session.
TEST_P(SessionFailureTest, FailureEndsTheReplyAtOnceAndTheNextReplyOpensANewSession) {
    const FailureCase& c = GetParam();
    ScopedEnv device{"TALVEN_AUDIO_BACKEND", "virtual"};
    Completions completions;
    StartService(c.service_args);
    TTSTimings timings = ShortTimings();
    // With SessionFailed in place of SessionStarted, the first text is blocked in this wait. Being
    // released within the 2 s checked below shows that the failure ended the wait.
    timings.session_started_wait = 5s;  // a failure must not wait this out
    TTSWrapperByteDance client(timings, TTSEndpoint{"localhost", service->port()});
    ASSERT_TRUE(Initialize(client));
    completions.Attach(client);

    const auto start = std::chrono::steady_clock::now();
    client.OnServerResponse(c.text);
    ASSERT_TRUE(log.WaitFor(c.line, 3s)) << c.line;
    EXPECT_TRUE(log.Contains(c.level, c.line));
    // The session ends just after the line.
    while (client.IsSessionActive() && std::chrono::steady_clock::now() - start < 3s) {
        std::this_thread::sleep_for(2ms);
    }
    // Belongs to the reply whose session failed, so it is dropped with a warning. Opening a
    // session for it would have the host hear the end of a reply without its beginning.
    client.OnServerResponse("rest of the reply");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(log.Contains(LogLevel::WARN,
                             "[TTS ByteDance] reply ended by a failed session, text dropped: "
                             "'rest of the reply'"));
    // The reply still has to be closed by the host. This produces the completion even though no
    // session is left, and lets the next text count as a new reply.
    client.OnServerResponse("[done]");
    EXPECT_TRUE(completions.signal.WaitFor(1, 3s));  // the round ends

    client.OnServerResponse("next reply");
    const auto first = WaitForFrame(kStartSession, 1);
    const auto second = WaitForFrame(kStartSession, 2);
    ASSERT_TRUE(first && second);
    EXPECT_NE(second->session_id, first->session_id);
    std::vector<std::string> texts;
    for (const Frame& f : Frames()) {
        if (f.event == kTaskRequest) texts.push_back(f.session_id + " " + TaskText(f));
    }
    std::vector<std::string> expected;
    // If the session failed at its start, "hello" was not sent, and one TaskRequest is expected.
    // With "!fail" the text itself provoked the failure, so it was sent and comes first in the
    // list of two.
    if (std::string(c.text) != "hello") expected.push_back(first->session_id + " " + c.text);
    expected.push_back(second->session_id + " next reply");
    // Waits for the last TaskRequest expected before the frames are collected for the comparison,
    // since sending and receiving run side by side.
    ASSERT_TRUE(WaitForFrame(kTaskRequest, static_cast<int>(expected.size())));
    texts.clear();
    for (const Frame& f : Frames()) {
        if (f.event == kTaskRequest) texts.push_back(f.session_id + " " + TaskText(f));
    }
    EXPECT_EQ(texts, expected);
    // A failed session is no reason to give up the connection: the next reply's session opens on
    // the same one.
    EXPECT_EQ(HandshakeCount(), 1u);
    for (const char* line : {"[TTS ByteDance] 等待 SessionStarted 超时",
                             "[TTS ByteDance] 异步等待 SessionFinished 超时，强制清理状态"}) {
        EXPECT_EQ(log.Count(line), 0u) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failure, SessionFailureTest,
    ::testing::Values(
        FailureCase{"SessionFailedAtStart",
                    {"--session-failed", "1"},
                    "hello",
                    LogLevel::WARN,
                    "[TTS ByteDance] SessionFailed: status_code=55000000, message=55000000 "
                    "resource ID is mismatched"},
        FailureCase{"SessionFailedMidSession",
                    {},
                    "!fail",
                    LogLevel::WARN,
                    "[TTS ByteDance] SessionFailed: status_code=55000001, message=simulated "
                    "session failure"}),
    [](const auto& info) { return std::string(info.param.name); });

// An error can reach the client as a text message or as an error frame. The last field says
// whether the reply has more text afterwards, or whether its "[done]" is the next thing to come.
struct SessionErrorCase {
    const char* name;
    const char* text;  // the reply's first text, which the service answers with an error
    int level;
    const char* line;
    bool more_text;  // the reply goes on after the error
};

class SessionErrorTest : public SpeechSessionTest,
                         public ::testing::WithParamInterface<SessionErrorCase> {};

// An error report ends the session, not the reply: the reply's later text goes out in a new
// session, once the one in error has been finished, and the round still completes.
TEST_P(SessionErrorTest, ErrorEndsOnlyTheSessionAndTheReplyGoesOnInANewOne) {
    const SessionErrorCase& c = GetParam();
    ScopedEnv device{"TALVEN_AUDIO_BACKEND", "virtual"};
    Completions completions;
    TTSTimings timings = ShortTimings();
    // The session in error must be finished and let go quickly. Were the client to wait this long
    // for its end, the 2 s limit on the whole exchange would be exceeded.
    timings.previous_session_wait = 5s;  // the session in error must not be waited out
    TTSWrapperByteDance client(timings, TTSEndpoint{"localhost", service->port()});
    ASSERT_TRUE(Initialize(client));
    completions.Attach(client);

    const auto start = std::chrono::steady_clock::now();
    client.OnServerResponse(c.text);
    ASSERT_TRUE(log.WaitFor(c.line, 3s)) << c.line;
    EXPECT_TRUE(log.Contains(c.level, c.line));
    while (client.IsSessionActive() && std::chrono::steady_clock::now() - start < 3s) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(client.IsSessionActive());
    if (c.more_text) client.OnServerResponse("rest of the reply");
    client.OnServerResponse("[done]");
    EXPECT_TRUE(completions.signal.WaitFor(1, 3s));  // the round ends
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Where a SessionFailed drops the rest of the reply, an error report does not, so this warning
    // must be absent.
    EXPECT_EQ(log.Count("[TTS ByteDance] reply ended by a failed session, text dropped: "
                        "'rest of the reply'"),
              0u);

    const auto first = WaitForFrame(kStartSession, 1);
    ASSERT_TRUE(first);
    // Event numbers with session ids, as "100 id" for the start, "200 id" for the text and "102
    // id" for the finish. The finish must be there although the error had already ended the
    // session on the client's side.
    std::vector<std::string> expected = {"100 " + first->session_id, "200 " + first->session_id,
                                         "102 " + first->session_id};
    if (c.more_text) {
        const auto second = WaitForFrame(kStartSession, 2);
        ASSERT_TRUE(second);
        EXPECT_NE(second->session_id, first->session_id);
        for (int event : {kStartSession, kTaskRequest, kFinishSession}) {
            expected.push_back(std::to_string(event) + " " + second->session_id);
        }
        const auto rest = WaitForFrame(kTaskRequest, 2);
        ASSERT_TRUE(rest);
        EXPECT_EQ(TaskText(*rest), "rest of the reply");
    }
    ASSERT_TRUE(WaitForFrame(kFinishSession, c.more_text ? 2 : 1));
    std::vector<std::string> order;
    for (const Frame& f : Frames()) {
        // Leaves out the frames that set up the connection, whose event numbers are lower than
        // that of StartSession.
        if (f.event >= kStartSession) order.push_back(std::to_string(f.event) + " " + f.session_id);
    }
    EXPECT_EQ(order, expected);
    EXPECT_EQ(HandshakeCount(), 1u);
    for (const char* line :
         {"[TTS ByteDance] 等待 SessionStarted 超时",
          "[TTS ByteDance] 异步等待 SessionFinished 超时，强制清理状态",
          "[TTS ByteDance] previous session has not ended, replacing the connection"}) {
        EXPECT_EQ(log.Count(line), 0u) << line;
    }
}

// In the last case "[done]" arrives when no session is active any more. The FinishSession for the
// session in error has to go out all the same, and the reply has to complete.
INSTANTIATE_TEST_SUITE_P(
    Error, SessionErrorTest,
    ::testing::Values(
        SessionErrorCase{"InATextMessage", "!texterror 45000001", LogLevel::WARN,
                         "[TTS ByteDance] text message: {\"status_code\": 45000001, "
                         "\"message\": \"simulated text error\"}",
                         true},
        SessionErrorCase{"InAFrame", "!error 55000000", LogLevel::ERROR,
                         "[TTS ByteDance] 收到错误: MsgType: 15, EventType: 0, ErrorCode: "
                         "55000000, Payload: simulated error",
                         true},
        SessionErrorCase{"InAFrameAtTheReplysEnd", "!error 55000000", LogLevel::ERROR,
                         "[TTS ByteDance] 收到错误: MsgType: 15, EventType: 0, ErrorCode: "
                         "55000000, Payload: simulated error",
                         false}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused connection must end the wait for ConnectionStarted, both in Initialize, which returns
// false, and in a reconnection, which goes on to its next attempt. Each half uses a simulator that
// refuses one connection.
TEST_F(SpeechSessionTest, ConnectionFailedFailsTheSetUpAtOnceWithTheReason) {
    const char* reason =
        "[TTS ByteDance] ConnectionFailed: status_code=45000001, message=unauthorized";
    TTSTimings timings = ShortTimings();
    timings.connection_started_wait = 10s;  // a refusal must not wait this out
    {
        StartService({"--connection-failed", "1"});
        TTSWrapperByteDance client(timings, TTSEndpoint{"localhost", service->port()});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.Initialize("a", "k", "v"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_TRUE(log.Contains(LogLevel::WARN, reason));
        EXPECT_TRUE(
            log.Contains(LogLevel::ERROR,
                         "[TTS ByteDance] connection refused by the service (ConnectionFailed)"));
        EXPECT_EQ(log.Count("[TTS ByteDance] 等待 ConnectionStarted 超时"), 0u);
    }
    // A reconnection that is refused is retried after its backoff, not after the wait.
    log.Clear();
    // A service that accepts, so that the client gets a working connection first. Restarting it on
    // the same port with one refusal then makes the refusal hit the automatic reconnection.
    StartService({});
    TTSWrapperByteDance client(timings, TTSEndpoint{"localhost", service->port()});
    ASSERT_TRUE(Initialize(client));
    const int port = service->port();
    service.reset();
    StartService({"--connection-failed", "1"}, port);
    ASSERT_TRUE(log.WaitFor(reason, 5s));
    EXPECT_TRUE(log.Contains(LogLevel::WARN, reason));
    // The second attempt is accepted. The limit of 3 s is well below the 10 s wait for
    // ConnectionStarted, so the refused attempt cannot have waited that out.
    EXPECT_TRUE(log.WaitFor("[TTS ByteDance] reconnect succeeded", 3s));
    EXPECT_EQ(log.Count("[TTS ByteDance] 等待 ConnectionStarted 超时"), 0u);
}

// Text from the service gets into the log by three routes: a text message, an error frame and the
// reason of a close. In each of them line feeds and escape characters must be written out in
// visible form, and a very long text is cut.
TEST_F(SpeechSessionTest, PeerTextInSpeechLogLinesIsEscapedAndCapped) {
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    client->OnServerResponse("!texterror 20000000");  // a success report: logged, nothing ends
    ASSERT_TRUE(log.WaitFor(
        "[TTS ByteDance] text message: {\"status_code\": 20000000, \"message\": \"simulated "
        "text error\"}",
        3s));
    EXPECT_TRUE(client->IsSessionActive());
    client->OnServerResponse("[done]");
    client->OnServerResponse("!huge-error");
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Polls by prefix instead of waiting for a complete line, because the line is to be examined
    // for its length and its ending.
    while (log.LinesStartingWith("[TTS ByteDance] 收到错误: ").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const auto errors = log.LinesStartingWith("[TTS ByteDance] 收到错误: ");
    ASSERT_EQ(errors.size(), 1u);
    const std::string& line = errors[0].message;
    // The payload has 300000 bytes, so a line below 2200 bytes shows the cut. The marker checked
    // further down gives the full size in its place.
    EXPECT_LT(line.size(), 2200u);
    EXPECT_EQ(
        line.rfind("[TTS ByteDance] 收到错误: MsgType: 15, EventType: 0, ErrorCode: 55000000, "
                   "Payload: line one\\nline two\\x1b[31m red",
                   0),
        0u)
        << line;
    EXPECT_NE(line.find("…(300000 bytes)"), std::string::npos);
    client->OnServerResponse("[done]");
    client->OnServerResponse("!close-escapes");
    EXPECT_TRUE(log.WaitFor(
        "[TTS ByteDance] ws disconnected (code=1011, reason=bad\\nline\\x1b[2J), schedule "
        "auto-reconnect",
        3s));
    // Goes over the client's lines since the start of the test, so that a raw line feed or escape
    // character in a line not named above is found as well.
    for (const LogLine& l : log.LinesStartingWith("[TTS ByteDance]")) {
        EXPECT_EQ(l.message.find_first_of("\n\x1b"), std::string::npos) << l.message;
    }
}

struct PreviousSessionCase {
    const char* name;
    std::vector<std::string> service_args;
    const char* text;
    // 1 means the old session's end was received and the connection was kept. 2 means no end came,
    // and the client replaced the connection rather than open a session beside the old one.
    std::size_t handshakes;  // 2: the next session went out on a fresh connection
};

class PreviousSessionTest : public SpeechSessionTest,
                            public ::testing::WithParamInterface<PreviousSessionCase> {};

TEST_P(PreviousSessionTest, NextSessionStartsOnlyAfterThePreviousOneEnded) {
    const PreviousSessionCase& c = GetParam();
    StartService(c.service_args);
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    client->OnServerResponse(c.text);
    ASSERT_TRUE(WaitForFrame(kTaskRequest));
    std::this_thread::sleep_for(100ms);  // an error frame has come back by now
    client->OnServerResponse("[done]");
    client->OnServerResponse("next reply");
    const auto first = WaitForFrame(kStartSession, 1);
    // The longer limit leaves room for the case in which the client first waits for the old
    // session's end in vain and then sets up a new connection.
    const auto second = WaitForFrame(kStartSession, 2, 8s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(HandshakeCount(), c.handshakes);
    if (c.handshakes == 1) {
        // The finish of the first session went out, and its end came, before the new start.
        std::vector<int> order;
        // Keeps starts and finishes only. A second start ahead of the first finish would mean two
        // sessions open at once on the connection.
        for (const Frame& f : Frames()) {
            if (f.event == kStartSession || f.event == kFinishSession) order.push_back(f.event);
        }
        EXPECT_EQ(order, (std::vector<int>{kStartSession, kFinishSession, kStartSession}));
    } else {
        EXPECT_TRUE(log.Contains(
            LogLevel::WARN,
            "[TTS ByteDance] previous session has not ended, replacing the connection"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Previous, PreviousSessionTest,
    ::testing::Values(PreviousSessionCase{"AfterAnErrorFrame", {}, "!error 55000000", 1},
                      PreviousSessionCase{
                          "AfterAFinishThatGotNoAnswer", {"--drop-session-finished"}, "hello", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Running out of the finish wait cleans up the client's state but does not make the session's
// audio stale: what the service still sends for it must be played.
TEST_F(SpeechSessionTest, AudioAfterTheFinishWaitStillPlaysUntilTheSessionEnds) {
    VirtualSpeakers speakers;
    // 2 s of audio sent over 1 s: most of it comes after the 300 ms finish wait.
    StartService({"--ms-per-char", "20", "--realtime-factor", "2"});
    TTSTimings timings = ShortTimings();
    timings.session_finished_wait = 300ms;
    TTSWrapperByteDance client(timings, TTSEndpoint{"localhost", service->port()});
    ASSERT_TRUE(Initialize(client));
    client.OnServerResponse(std::string(100, 'a'));
    client.OnServerResponse("[done]");
    ASSERT_TRUE(log.WaitFor("[TTS ByteDance] 异步等待 SessionFinished 超时，强制清理状态", 2s));
    // 3 s of frames for 2 s of audio, which leaves a second for the gaps and delays before it has
    // been played completely.
    ASSERT_TRUE(VirtualSpeakers::PlayFor(48000 * 3));
    std::size_t audible = 0;
    for (float v : VirtualSpeakers::audio().PlayedSamples(VirtualSpeakers::id())) {
        audible += v != 0.0f;
    }
    // 2 s are 96000 samples, and the limit is 91200. Had playback stopped with the finish wait at
    // 300 ms, far less would have been heard.
    EXPECT_GT(audible, 48000u * 19 / 10);  // the whole 2 s (a sine has few zero samples)
}

struct StopWhileFinishingCase {
    const char* name;
    // 5 s outlasts the 4 s of sending, so Stop falls within the wait; 300 ms runs out long before
    // the sending ends, so Stop comes after the client's state was already cleaned up.
    std::chrono::milliseconds finish_wait;
    bool after_the_finish_wait;  // Stop comes once the finish wait has run out
};

class StopWhileFinishingTest : public SpeechSessionTest,
                               public ::testing::WithParamInterface<StopWhileFinishingCase> {};

// The service is still synthesizing a long reply after its FinishSession when the host stops:
// Stop does not wait for the rest of it but cancels it, and the next reply starts at once on the
// same connection.
TEST_P(StopWhileFinishingTest, StopCancelsTheSessionStillSpeaking) {
    const StopWhileFinishingCase& c = GetParam();
    VirtualSpeakers speakers;
    // 8 s of audio sent over 4 s.
    StartService({"--ms-per-char", "20", "--realtime-factor", "2"});
    TTSTimings timings = ShortTimings();
    timings.session_finished_wait = c.finish_wait;
    // If the next reply waited for the old session to end by itself, it would take far longer than
    // the 1.5 s allowed. The cancel has to bring that end about.
    timings.previous_session_wait = 5s;
    TTSWrapperByteDance client(timings, TTSEndpoint{"localhost", service->port()});
    ASSERT_TRUE(Initialize(client));
    client.OnServerResponse(std::string(400, 'a'));
    client.OnServerResponse("[done]");
    const char* finish_timeout = "[TTS ByteDance] 异步等待 SessionFinished 超时，强制清理状态";
    if (c.after_the_finish_wait) {
        ASSERT_TRUE(log.WaitFor(finish_timeout, 2s));
    } else {
        ASSERT_TRUE(WaitForFrame(kFinishSession));
    }
    const auto start = std::chrono::steady_clock::now();
    client.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
    client.OnServerResponse("next reply");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    const auto first = WaitForFrame(kStartSession, 1);
    // After the finish wait the client no longer has an active session, yet it must still know the
    // id of the one speaking, since that is the id the cancel has to carry.
    const auto cancel = WaitForFrame(kCancelSession, 1, 1s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->session_id, first->session_id);
    ASSERT_TRUE(WaitForFrame(kStartSession, 2));
    EXPECT_EQ(HandshakeCount(), 1u);
    EXPECT_EQ(log.Count("[TTS ByteDance] previous session has not ended, replacing the connection"),
              0u);
    // The timeout line is expected once if Stop came after it, and not at all if Stop came during
    // the wait, which the cancel then ended.
    EXPECT_EQ(log.Count(finish_timeout), c.after_the_finish_wait ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Finishing, StopWhileFinishingTest,
                         ::testing::Values(StopWhileFinishingCase{"DuringTheFinishWait", 5s, false},
                                           StopWhileFinishingCase{"AfterTheFinishWait", 300ms,
                                                                  true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The service never confirms the finish and sends no more audio. After 1 s without audio the
// client stops expecting any, and the next reply gets a new connection because the old session was
// not seen to end.
TEST_F(SpeechSessionTest, SilentFinishingSessionIsGivenUpAndTheNextReplyReconnects) {
    StartService({"--drop-session-finished"});
    TTSTimings timings = ShortTimings();
    timings.audio_give_up = 1s;
    TTSWrapperByteDance client(timings, TTSEndpoint{"localhost", service->port()});
    ASSERT_TRUE(Initialize(client));
    client.OnServerResponse("short");
    const auto start = std::chrono::steady_clock::now();
    client.OnServerResponse("[done]");
    ASSERT_TRUE(log.WaitFor(
        "[TTS ByteDance] no audio for 1000 ms after FinishSession, the session's audio is given up",
        4s));
    // The clock started before "[done]" was sent, so anything under 1 s would mean that the
    // session was given up too early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    client.OnServerResponse("next reply");
    ASSERT_TRUE(WaitForFrame(kStartSession, 2));
    EXPECT_EQ(HandshakeCount(), 2u);
    // The session was given up before the next reply came, so that reply does not go through the
    // wait for a previous session and its warning.
    EXPECT_EQ(log.Count("[TTS ByteDance] previous session has not ended, replacing the connection"),
              0u);
}

// Stop is called from one thread while another is blocked inside OnServerResponse. It must cancel
// the session that is just being opened, release the blocked call, and keep that call from sending
// its text afterwards.
TEST_F(SpeechSessionTest, StopWhileTheFirstTextWaitsForSessionStartedCancelsThatSession) {
    StartService({"--session-started-delay-ms", "800"});
    TTSTimings timings = ShortTimings();
    timings.session_started_wait = 5s;
    TTSWrapperByteDance client(timings, TTSEndpoint{"localhost", service->port()});
    ASSERT_TRUE(Initialize(client));
    std::atomic<bool> returned{false};
    // Needs a thread of its own: the call blocks until SessionStarted arrives, which the simulator
    // delays by 800 ms.
    std::thread host([&] {
        client.OnServerResponse("stopped reply");
        returned = true;
    });
    // Once the service has the StartSession, the other thread is waiting for its answer, so Stop
    // falls inside that wait.
    const auto stale = WaitForFrame(kStartSession);
    ASSERT_TRUE(stale);
    const auto stop_at = std::chrono::steady_clock::now();
    client.Stop();
    while (!returned.load() && std::chrono::steady_clock::now() - stop_at < 3s) {
        std::this_thread::sleep_for(5ms);
    }
    // Below the 800 ms delay, so the call was released by Stop and not by the SessionStarted.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 500ms);  // not after SessionStarted
    host.join();
    const auto cancel = WaitForFrame(kCancelSession);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->session_id, stale->session_id);

    client.OnServerResponse("next reply");
    const auto fresh = WaitForFrame(kStartSession, 2);
    const auto task = WaitForFrame(kTaskRequest);
    ASSERT_TRUE(fresh && task);
    EXPECT_NE(fresh->session_id, stale->session_id);
    EXPECT_EQ(task->session_id, fresh->session_id);
    EXPECT_EQ(TaskText(*task), "next reply");
    std::size_t tasks = 0;
    for (const Frame& f : Frames()) tasks += f.event == kTaskRequest;
    // One TaskRequest in total, the one for "next reply": the stopped text was not sent, neither
    // in its own session nor in the new one.
    EXPECT_EQ(tasks, 1u);
}

// A host that stops a reply before its "[done]" still ends it with that "[done]": the round
// waits for the completion, and a cancelled session is an end of its audio.
struct StoppedReplyCase {
    const char* name;
    std::vector<std::string> service_args;
    bool stop_while_starting;  // else once the text is in the session
};

class StoppedReplyTest : public SpeechSessionTest,
                         public ::testing::WithParamInterface<StoppedReplyCase> {};

TEST_P(StoppedReplyTest, DoneAfterStopStillCompletesTheReply) {
    const StoppedReplyCase& c = GetParam();
    ScopedEnv device{"TALVEN_AUDIO_BACKEND", "virtual"};
    Completions completions;
    StartService(c.service_args);
    TTSTimings timings = ShortTimings();
    timings.session_started_wait = 5s;
    TTSWrapperByteDance client(timings, TTSEndpoint{"localhost", service->port()});
    ASSERT_TRUE(Initialize(client));
    completions.Attach(client);

    // One of the two cases blocks in this call until Stop releases it, so both make it from a
    // second thread. It is joined before "[done]" is sent, which keeps the order of the host's
    // calls.
    std::thread host([&] { client.OnServerResponse("stopped reply"); });
    ASSERT_TRUE(WaitForFrame(c.stop_while_starting ? kStartSession : kTaskRequest));
    client.Stop();
    host.join();
    client.OnServerResponse("[done]");
    EXPECT_TRUE(completions.signal.WaitFor(1, 3s));

    // Once: the stop itself does not complete the reply.
    EXPECT_FALSE(completions.signal.WaitFor(2, 600ms));
}

INSTANTIATE_TEST_SUITE_P(
    Stop, StoppedReplyTest,
    ::testing::Values(StoppedReplyCase{"OnceItsTextIsInTheSession", {}, false},
                      StoppedReplyCase{"WhileItsFirstTextWaitsForSessionStarted",
                                       {"--session-started-delay-ms", "800"},
                                       true}),
    [](const ::testing::TestParamInfo<StoppedReplyCase>& info) { return info.param.name; });

// The service sends 120 s of audio as fast as it can. The client must stop reading once about 3 s
// are queued in the player, so that memory stays bounded and the connection holds the sender back.
TEST_F(SpeechSessionTest, AFloodOfAudioIsReadOnlyAsFastAsItPlays) {
    VirtualSpeakers speakers;
    StartService({"--flood-seconds", "120"});
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    client->OnServerResponse("flood");
    ASSERT_TRUE(VirtualSpeakers::PlayFor(4800));
    std::int64_t most = 0;
    // Samples the queue 30 times at 50 ms, over about 1.5 s, and keeps the highest value, because
    // the queue rises and falls as frames are delivered and played.
    for (int i = 0; i < 30; ++i) {
        most = std::max(most, client->GetPCMPlayer().QueuedMs());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(most, 1000);  // the flood does arrive
    EXPECT_LE(most, 3500);  // 3 s and a frame or two
    // Destroyed while its deliveries are held back for the player.
    const auto start = std::chrono::steady_clock::now();
    // The delivering thread is blocked on a full queue at this point. The destructor must wake it,
    // not wait for the queue to be played.
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

struct ResourceIdCase {
    const char* name;
    const char* setting;  // null: unset
    const char* header;
    const char* warning;  // or null
};

class ResourceIdTest : public SpeechSessionTest,
                       public ::testing::WithParamInterface<ResourceIdCase> {};

TEST_P(ResourceIdTest, ResourceIdIsASetting) {
    const ResourceIdCase& c = GetParam();
    // Optional so that the default case leaves the variable unset. It has to be in place before
    // the endpoint is read from the environment.
    std::optional<ScopedEnv> setting;
    if (c.setting) setting.emplace("TALVEN_TTS_RESOURCE_ID", c.setting);
    TTSEndpoint endpoint = TTSEndpointFromEnvironment();
    // Only the resource id is wanted from the environment; host and port are set to those of the
    // simulator.
    endpoint.host = "localhost";
    endpoint.port = service->port();
    TTSWrapperByteDance client(ShortTimings(), endpoint);
    ASSERT_TRUE(Initialize(client));
    const auto handshake = service->WaitForLineContaining("\"handshake\"", 1s);
    ASSERT_TRUE(handshake);
    Json::Value event;
    ASSERT_TRUE(ParseJson(*handshake, event));
    std::string value;
    for (const Json::Value& header : event["headers"]) {
        if (header[0].asString() == "X-Api-Resource-Id") value = header[1].asString();
    }
    EXPECT_EQ(value, c.header);
    // At most one line about the setting, and none if it was accepted or unset.
    EXPECT_EQ(log.LinesStartingWith("[TTS ByteDance] TALVEN_TTS_RESOURCE_ID").size(),
              c.warning ? 1u : 0u);
    if (c.warning) {
        EXPECT_TRUE(log.Contains(LogLevel::WARN, c.warning));
    }
}

// A value with a line break would start another header line in the handshake, so it is refused as
// a whole and the default is sent. The warning shows the value with the break written as \\r\\n.
INSTANTIATE_TEST_SUITE_P(
    Setting, ResourceIdTest,
    ::testing::Values(ResourceIdCase{"Default", nullptr, "seed-tts-2.0", nullptr},
                      ResourceIdCase{"Set", "seed-icl-2.0", "seed-icl-2.0", nullptr},
                      ResourceIdCase{
                          "WithALineFeedIgnored", "x\r\nEvil: 1", "seed-tts-2.0",
                          "[TTS ByteDance] TALVEN_TTS_RESOURCE_ID ignored: x\\r\\nEvil: 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpeechSessionTest, AReplacedReceiveThreadLeavesTheNewConnectionsFramesAlone) {
    // The receive thread, inside its audio-start callback, waits for a SessionStarted that the
    // service delays; meanwhile the service goes, and the reconnection's ConnectionStarted lands
    // in the queue that thread is still handling frames from.
    StartService({"--session-started-delay-ms", "1500"});
    TTSTimings timings = ShortTimings();
    // Longer than the 1.5 s delay and long enough for the service to be replaced meanwhile, so the
    // thread in the callback does not leave its wait by timeout before the reconnection.
    timings.session_started_wait = 4s;
    TTSWrapperByteDance client(timings, TTSEndpoint{"localhost", service->port()});
    ASSERT_TRUE(Initialize(client));
    std::atomic<bool> once{false};
    client.SetAudioStartCallback([&] {
        if (once.exchange(true)) return;
        client.Stop();
        client.OnServerResponse("again");
    });
    client.OnServerResponse("speak");
    // The second StartSession is the one for "again", so the receive thread is now inside its
    // callback, waiting for the delayed answer.
    ASSERT_TRUE(WaitForFrame(kStartSession, 2));
    const int port = service->port();
    // Set before the service goes away, so that the reconnection is sure to stop at this point,
    // before it takes its ConnectionStarted.
    test_point::ParkAt park("tts.before_connection_started");
    service.reset();
    StartService({}, port);
    ASSERT_TRUE(park.WaitUntilParked(5s));
    log.Clear();
    // Time for a thread that should not take the frame to take it.
    std::this_thread::sleep_for(200ms);
    park.Release();
    ASSERT_TRUE(log.WaitFor("[TTS ByteDance] reconnect succeeded", 4s));
    // Had the old thread taken the ConnectionStarted, the reconnection would have missed it and
    // reported a failure before trying again.
    EXPECT_EQ(log.Count("[TTS ByteDance] reconnect failed, will retry"), 0u);
}

// Two kinds of throw with the line expected for each. An exception derived from std::exception is
// logged with its text; for anything else there is no text to log.
struct ThrowCase {
    const char* name;
    std::function<void()> thrower;
    const char* line;
};

class ThrowingCallbackTest : public SpeechSessionTest,
                             public ::testing::WithParamInterface<ThrowCase> {};

// An exception that left the receive thread's function would end the process through
// std::terminate. It must be caught and logged, and the same thread or connection must go on to
// handle the next reply.
TEST_P(ThrowingCallbackTest, AThrowingAudioStartCallbackLeavesTheReceiveThreadRunning) {
    auto client = NewClient();
    ASSERT_TRUE(Initialize(*client));
    Signal starts;
    client->SetAudioStartCallback([&] {
        starts.Raise();
        GetParam().thrower();
    });
    client->OnServerResponse("one");
    ASSERT_TRUE(log.WaitFor(GetParam().line, 3s));
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, GetParam().line));
    client->OnServerResponse("[done]");
    // Arms the report for the second reply. The callback then throws again, and the signal is
    // raised before the throw so that the second call is counted.
    client->ResetFirstAudio();
    client->OnServerResponse("two");
    EXPECT_TRUE(starts.WaitFor(2));  // the next reply's audio is still handled
}

INSTANTIATE_TEST_SUITE_P(
    Throw, ThrowingCallbackTest,
    ::testing::Values(ThrowCase{"StandardException", [] { throw std::runtime_error("host bug"); },
                                "[TTS ByteDance] receive thread caught: host bug"},
                      ThrowCase{"AnythingElse", [] { throw 42; },
                                "[TTS ByteDance] receive thread caught unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talven::testing
