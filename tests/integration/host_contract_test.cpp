// What a host may rely on whatever it does from inside its callbacks and whenever answers arrive:
// closing from the threads that report the end of a round, voice-chat answers that come after
// the user closed, destruction while an answer is being handled, queries that are not objects,
// the microphone mute across engines and sessions, and a model client replaced from its own
// callback. Against the model simulator, the stop endpoint and the RTC stand-in.
#include "core/ai_voice_helper.h"
#include "dev_service.h"
#include "llm/llm_response.h"
#include "log_capture.h"
#include "platform/message_window.h"
#include "pump_until.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/test_point.h"

#include <gtest/gtest.h>
#include <rtcsim/control.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>

namespace talven::testing {
namespace {

using namespace std::chrono_literals;

class HostContractTest : public ::testing::Test {
  protected:
    void SetUp() override { rtcsim::Reset(); }

    void TearDown() override {
        helper.reset();
        rtcsim::Reset();
    }

    // Starts the peers (the model simulator answers voice-chat requests after `rtc_delay_ms`)
    // and an assistant with every host callback routed to the hooks below.
    void Start(int rtc_delay_ms = 0, CoreTimings timings = {}) {
        model.emplace("model_service.py",
                      std::vector<std::string>{"--piece-ms", "2", "--rtc-delay-ms",
                                               std::to_string(rtc_delay_ms)});
        ASSERT_NE(model->port(), 0);
        ASSERT_NE(stop_endpoint.port(), 0);
        timings.llm_client.backoff_base = 50ms;
        timings.llm_client.backoff_cap = 400ms;
        helper = std::make_unique<ai_voice_helper>(timings);
        helper->SetStateChangedCallback(
            [](int state, int reason, void* user) {
                auto* self = static_cast<HostContractTest*>(user);
                ++self->state_calls_running;
                {
                    std::lock_guard lock(self->mutex);
                    self->states.emplace_back(state, reason);
                }
                if (self->on_state) self->on_state(state, reason);
                --self->state_calls_running;
            },
            this);
        helper->SetTTSCompleteCallback(
            [](void* user) {
                auto* self = static_cast<HostContractTest*>(user);
                ++self->state_calls_running;
                ++self->completions;
                if (self->on_tts_complete) self->on_tts_complete();
                --self->state_calls_running;
            },
            this);
        helper->SetLLMCallback(
            [](const char* json, void* user) {
                auto* self = static_cast<HostContractTest*>(user);
                {
                    std::lock_guard lock(self->mutex);
                    self->answers.emplace_back(json);
                }
                if (self->on_answer) self->on_answer(json);
            },
            this);
        helper->SetVoiceErrorCallback(
            [](const char* json, void* user) {
                static_cast<HostContractTest*>(user)->voice_errors.emplace_back(json);
            },
            this);
    }

    void InitializeRtcAndModel() {
        const std::string stop_url =
            "http://127.0.0.1:" + std::to_string(stop_endpoint.port()) + "/voice/stop";
        const RTCConfig rtc{"app-1", nullptr, "room-0", "user-1",        nullptr,
                            "vek-1", "",      "",       stop_url.c_str()};
        ASSERT_TRUE(helper->InitializeRTC(&rtc));
        ASSERT_TRUE(ConnectModel());
    }

    bool ConnectModel() {
        if (!helper->InitializeLLM("127.0.0.1", model->port(), "/ws", "sid=xyz", false)) {
            return false;
        }
        return Until([&] { return helper->llm_client && helper->llm_client->IsConnected(); }, 5s);
    }

    template <typename Pred>
    bool Until(Pred pred, std::chrono::milliseconds timeout) {
        return PumpUntil(pred, timeout);
    }

    bool SawState(int state, int reason) {
        std::lock_guard lock(mutex);
        return std::find(states.begin(), states.end(), std::make_pair(state, reason)) !=
               states.end();
    }

    // Bodies of the stop requests the endpoint has received so far.
    std::vector<Json::Value> StopRequests() {
        std::vector<Json::Value> bodies;
        for (const std::string& line : stop_endpoint.Lines()) {
            Json::Value event, body;
            if (ParseJson(line, event) && event["event"] == "request" &&
                ParseJson(event["body"].asString(), body)) {
                bodies.push_back(body);
            }
        }
        return bodies;
    }

    // Ends a case of a table whose teardown stops the current room's chat: that request goes out
    // in the background and must not land among the next case's.
    void EndCaseOnceItsTeardownStopArrived() {
        const std::string room = helper->room_id;
        helper.reset();
        on_state = nullptr;
        EXPECT_TRUE(Until(
            [&] {
                for (const Json::Value& request : StopRequests()) {
                    if (request["room_id"].asString() == room) return true;
                }
                return false;
            },
            5s));
        model.reset();
        rtcsim::Reset();
        stop_endpoint.DiscardLines();
        log.Clear();
    }

    // Half a second of a voiced tone as the bot's room audio, then silence.
    static void FeedBotVoice() {
        std::vector<std::int16_t> voice(48 * 500);
        for (std::size_t i = 0; i < voice.size(); ++i) {
            voice[i] = static_cast<std::int16_t>(
                6000 * std::sin(2 * std::numbers::pi * 300 * i / 48000.0));
        }
        ASSERT_TRUE(rtcsim::FeedRemoteAudio(voice.data(), voice.size() * 2));
    }

    LogCapture log;
    std::optional<DevService> model;
    DevService stop_endpoint{"http_peer.py", {"--reply", R"({"code":0})"}};
    std::unique_ptr<ai_voice_helper> helper;

    std::function<void(int, int)> on_state;
    std::function<void()> on_tts_complete;
    std::function<void(const char*)> on_answer;
    std::mutex mutex;
    std::vector<std::pair<int, int>> states;
    std::vector<std::string> answers;
    std::atomic<int> completions{0};
    std::atomic<int> state_calls_running{0};  // state and completion callbacks
    std::vector<std::string> voice_errors;  // pumped on the test thread
};

// The bot's audio ends a voice round on the pull thread, which then runs the host's callbacks;
// closing from there used to join the pull thread from itself.
TEST_F(HostContractTest, ClosingFromTheCallbacksThatEndAVoiceRound) {
    struct Case {
        const char* name;
        bool from_tts_complete;
    };
    for (const Case c : {Case{"TTSCompleteCallback", true}, Case{"StateChangedCallback", false}}) {
        SCOPED_TRACE(c.name);
        Start();
        InitializeRtcAndModel();
        std::atomic<int> closes{0};
        const auto close = [&] {
            ++closes;
            helper->OnManualClose();
        };
        if (c.from_tts_complete) {
            on_tts_complete = close;
        } else {
            on_state = [&](int state, int reason) {
                if (state == kWaitingForInput && reason == kQuiet && closes == 0) close();
            };
        }
        helper->OnWakeEvent(false);
        ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
        ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"hi","trace_id":"v1"})"));
        ASSERT_TRUE(Until([&] { return helper->GetState() == kTTSPlaying; }, 5s));
        FeedBotVoice();

        ASSERT_TRUE(Until([&] { return closes.load() == 1; }, 5s));
        ASSERT_TRUE(Until([&] { return !helper->rtc_session_active.load(); }, 5s));
        // The host hears of the close after the session stop; the hooks change only after that.
        ASSERT_TRUE(
            Until([&] { return SawState(kClosed, kNormal) && state_calls_running == 0; }, 5s));
        EXPECT_EQ(helper->GetState(), kClosed);
        const rtcsim::Observed seen = rtcsim::Observe();
        EXPECT_EQ(seen.rooms_alive, 0);
        EXPECT_FALSE(seen.audio_capturing);
        EXPECT_TRUE(Until([&] { return StopRequests().size() == 1; }, 5s));

        // The assistant opens again into a fresh room.
        on_state = nullptr;
        on_tts_complete = nullptr;
        helper->OnWakeEvent(false);
        EXPECT_TRUE(Until([&] { return helper->rtc_session_active.load(); }, 5s));
        EXPECT_EQ(rtcsim::Observe().joins, 2);
        helper.reset();
        model.reset();
        rtcsim::Reset();
        stop_endpoint.DiscardLines();
        log.Clear();
    }
}

TEST_F(HostContractTest, VoiceChatAnswerAfterCloseStartsNothingAndStopsItsTask) {
    Start(300);
    InitializeRtcAndModel();
    helper->OnWakeEvent(false);
    const std::string first_room = helper->room_id;
    helper->OnManualClose();
    ASSERT_TRUE(log.WaitFor(
        "[ai_voice_helper] PreVolcanoRtc: answer for a voice chat no longer wanted, not starting "
        "it, room_id=" +
            first_room,
        5s));
    const rtcsim::Observed seen = rtcsim::Observe();
    EXPECT_EQ(seen.rooms_created, 0);
    EXPECT_EQ(seen.audio_capture_starts, 0);
    EXPECT_EQ(helper->GetState(), kClosed);
    ASSERT_TRUE(Until([&] { return StopRequests().size() == 1; }, 5s));
    const Json::Value stop = StopRequests().front();
    EXPECT_EQ(stop["room_id"].asString(), first_room);
    EXPECT_NE(stop["task_id"].asString().find(first_room), std::string::npos);

    // Woken, closed and woken again before any answer: only the last wake's room is joined, and
    // the first wake's voice chat is stopped.
    helper->OnWakeEvent(false);
    const std::string stale_room = helper->room_id;
    helper->OnManualClose();
    helper->OnWakeEvent(false);
    const std::string wanted_room = helper->room_id;
    ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
    EXPECT_EQ(rtcsim::Observe().joins, 1);
    EXPECT_EQ(rtcsim::Observe().room_id, wanted_room);
    ASSERT_TRUE(Until([&] { return StopRequests().size() == 2; }, 5s));
    EXPECT_EQ(StopRequests()[1]["room_id"].asString(), stale_room);
    EXPECT_EQ(helper->GetState(), kWaitingForInput);
}

// Every close tells the host only once it is complete: a wake from inside the Closed callback
// opens the assistant into a new room, and the old voice chat is stopped under its own room.
TEST_F(HostContractTest, WakeFromInsideTheClosedCallbackOfEveryClose) {
    struct Case {
        const char* name;
        bool with_session;
        std::function<void(ai_voice_helper&)> close;
    };
    const Case cases[] = {
        {"manual close", true, [](ai_voice_helper& h) { h.OnManualClose(); }},
        {"quit signal", true,
         [](ai_voice_helper& h) {
             h.ChangeState(kModelResponse, kNormal);
             h.HandleQuitSignal();
         }},
        {"second idle timeout", true, [](ai_voice_helper&) {}},
        {"failed start", false, [](ai_voice_helper& h) { h.OnRTCStartFailed(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreTimings timings;
        if (std::string(c.name) == "second idle timeout") {
            // Long enough for the session to start first.
            timings.idle_check_period = 20ms;
            timings.idle_notice_after = 1000ms;
            timings.idle_close_after = 1500ms;
        }
        Start(c.with_session ? 0 : 200, timings);
        // Set before any callback can run: the hook is read on the library's threads.
        std::atomic<bool> armed{false};
        std::atomic<int> wakes{0};
        on_state = [&](int state, int) {
            if (state == kClosed && armed.load() && wakes++ == 0) helper->OnWakeEvent(false);
        };
        InitializeRtcAndModel();
        helper->OnWakeEvent(false);
        if (c.with_session) {
            ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
        }
        const std::string old_room = helper->room_id;
        armed.store(true);
        c.close(*helper);
        ASSERT_TRUE(Until([&] { return wakes.load() == 1; }, 5s));
        ASSERT_TRUE(Until(
            [&] {
                return helper->rtc_session_active.load() &&
                       rtcsim::Observe().room_id == helper->room_id;
            },
            5s));
        EXPECT_NE(helper->room_id, old_room);
        EXPECT_EQ(helper->GetState(), kWaitingForInput);
        ASSERT_TRUE(Until([&] { return !StopRequests().empty(); }, 5s));
        EXPECT_EQ(StopRequests().front()["room_id"].asString(), old_room);
        EXPECT_NE(StopRequests().front()["task_id"].asString().find(old_room), std::string::npos);
        EndCaseOnceItsTeardownStopArrived();
    }
}

// Another host thread wakes the assistant while a close is still stopping the session, or while
// its Closed callback runs: the wake opens a new room and the old voice chat is stopped.
TEST_F(HostContractTest, WakeFromAnotherThreadDuringAClose) {
    for (const bool during_callback : {false, true}) {
        SCOPED_TRACE(during_callback ? "during the Closed callback" : "during the session stop");
        Start();
        std::atomic<bool> armed{false};
        std::thread waker;
        std::atomic<bool> woken{false};
        on_state = [&](int state, int) {
            if (state != kClosed || !armed.exchange(false)) return;
            waker = std::thread([&] {
                helper->OnWakeEvent(false);
                woken.store(true);
            });
            // The callback runs until the other thread's wake has returned.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (!woken.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        };
        InitializeRtcAndModel();
        helper->OnWakeEvent(false);
        ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
        const std::string old_room = helper->room_id;
        if (during_callback) {
            armed.store(true);
            helper->OnManualClose();
            EXPECT_TRUE(woken.load());
        } else {
            test_point::ParkAt stopping("close.state_closed");
            test_point::ParkAt wake_waits("close.wake_waits");
            std::thread closer([&] { helper->OnManualClose(); });
            ASSERT_TRUE(stopping.WaitUntilParked());
            waker = std::thread([&] { helper->OnWakeEvent(false); });
            EXPECT_TRUE(wake_waits.WaitUntilParked());
            wake_waits.Release();
            stopping.Release();
            closer.join();
        }
        if (waker.joinable()) waker.join();
        ASSERT_TRUE(Until(
            [&] {
                return helper->rtc_session_active.load() &&
                       rtcsim::Observe().room_id == helper->room_id;
            },
            5s));
        EXPECT_NE(helper->room_id, old_room);
        EXPECT_EQ(helper->GetState(), kWaitingForInput);
        ASSERT_TRUE(Until([&] { return !StopRequests().empty(); }, 5s));
        EXPECT_EQ(StopRequests().front()["room_id"].asString(), old_room);
        EndCaseOnceItsTeardownStopArrived();
    }
}

// The host's ASR callback wakes the assistant while the host's own thread closes it. The close
// joins the room's thread that runs the callback, so the wake cannot wait for it: the host must
// still hear Closed before the wake's WaitingForInput, and the closed room's subtitle must not
// move the reopened assistant.
TEST_F(HostContractTest, WakeFromTheASRCallbackDuringAClose) {
    Start();
    InitializeRtcAndModel();
    struct Waker {
        ai_voice_helper* helper;
        std::atomic<bool> armed{false}, entered{false}, woken{false};
    } waker{helper.get()};
    helper->SetASRCallback(
        [](const char*, void* user) {
            auto* w = static_cast<Waker*>(user);
            if (!w->armed.exchange(false)) return;
            w->entered.store(true);
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (w->helper->GetState() != kClosed &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            w->helper->OnWakeEvent(false);
            w->woken.store(true);
        },
        &waker);
    helper->OnWakeEvent(false);
    ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
    const std::string old_room = helper->room_id;
    {
        std::lock_guard lock(mutex);
        states.clear();
    }
    waker.armed.store(true);
    const bytertc::SubtitleMessage partial{"user-1", "turn the", false};
    ASSERT_TRUE(rtcsim::InjectSubtitleMessages(&partial, 1));
    ASSERT_TRUE(Until([&] { return waker.entered.load(); }, 5s));
    helper->OnManualClose();
    ASSERT_TRUE(Until([&] { return waker.woken.load(); }, 5s));
    ASSERT_TRUE(Until(
        [&] {
            return helper->rtc_session_active.load() &&
                   rtcsim::Observe().room_id == helper->room_id;
        },
        5s));
    EXPECT_NE(helper->room_id, old_room);
    EXPECT_EQ(helper->GetState(), kWaitingForInput);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(states, (std::vector<std::pair<int, int>>{{kClosed, kNormal},
                                                            {kWaitingForInput, kNormal}}));
    }
    ASSERT_TRUE(Until([&] { return !StopRequests().empty(); }, 5s));
    EXPECT_EQ(StopRequests().front()["room_id"].asString(), old_room);
    helper->SetASRCallback(nullptr, nullptr);
}

// A wake from inside a callback on another thread cannot wait for a close: the close runs it once
// it has stopped the old session and told the host. The old voice chat's stop still names the room
// that chat was opened for, and the wake opens a new one.
TEST_F(HostContractTest, StopOfTheOldVoiceChatNamesItsRoomAfterAWakeFromACallback) {
    Start();
    InitializeRtcAndModel();
    helper->OnWakeEvent(false);
    ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
    const std::string old_room = helper->room_id;
    on_answer = [&](const char*) { helper->OnWakeEvent(false); };
    test_point::ParkAt stopping("close.state_closed");
    std::thread closer([&] { helper->OnManualClose(); });
    ASSERT_TRUE(stopping.WaitUntilParked());
    helper->onLLMResponse(ParseResponse(R"({"type":"report"})"));
    stopping.Release();
    closer.join();
    on_answer = nullptr;
    ASSERT_EQ(helper->GetState(), kWaitingForInput);
    ASSERT_TRUE(Until([&] { return !StopRequests().empty(); }, 5s));
    EXPECT_EQ(StopRequests().front()["room_id"].asString(), old_room);
    EXPECT_NE(StopRequests().front()["task_id"].asString().find(old_room), std::string::npos);
    ASSERT_TRUE(Until(
        [&] {
            return helper->rtc_session_active.load() &&
                   rtcsim::Observe().room_id == helper->room_id;
        },
        5s));
    EXPECT_NE(helper->room_id, old_room);
}

// The voice-chat answer is being handled on the model connection's thread when the host destroys
// the assistant: the session it starts must not outlive the teardown, nor start a pull thread
// the destructor would not join.
TEST_F(HostContractTest, DestroyWhileAVoiceChatAnswerIsBeingHandled) {
    Start();
    InitializeRtcAndModel();
    struct Gate {
        ai_voice_helper* helper;
        std::atomic<bool> reached{false};
    } gate{helper.get()};
    // The log line the handler writes before it joins the room holds its thread until the
    // destructor has begun.
    Logger::Instance().SetCallback(
        [](int, const char* message, void* user) {
            auto* g = static_cast<Gate*>(user);
            if (std::string_view(message) !=
                "[ai_voice_helper] Got token, starting RTC session...") {
                return;
            }
            g->reached = true;
            while (g->helper->alive.load()) std::this_thread::sleep_for(1ms);
        },
        &gate);
    helper->OnWakeEvent(false);
    ASSERT_TRUE(Until([&] { return gate.reached.load(); }, 5s));
    const auto start = std::chrono::steady_clock::now();
    helper.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    Logger::Instance().SetCallback(nullptr, nullptr);
    const rtcsim::Observed seen = rtcsim::Observe();
    EXPECT_EQ(seen.rooms_alive, 0);
    EXPECT_FALSE(seen.audio_capturing);
}

TEST_F(HostContractTest, QueriesThatAreNotObjectsAreRefusedUntouched) {
    Start();
    InitializeRtcAndModel();
    helper->OnWakeEvent(true);
    ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
    for (const char* query :
         {static_cast<const char*>(nullptr), "null", "42", "[1]", "\"text\"", "{", "{\"q\":1} x"}) {
        SCOPED_TRACE(query ? query : "(null)");
        EXPECT_FALSE(helper->SendQueryToLLM(query));
        EXPECT_EQ(helper->GetState(), kWaitingForInput);
    }
    EXPECT_EQ(log.Count("[ai_voice_helper] SendQueryToLLM: query is not a JSON object, not sent"),
              7u);
    // Nothing went out: the first query the service sees is the next real one.
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"query":"real"})"));
    const auto first_query = model->WaitForLine(
        [](const std::string& line) {
            Json::Value event;
            return ParseJson(line, event) && event["event"] == "message" &&
                   event["data"].isObject() && event["data"].isMember("rtc_info");
        },
        5s);
    ASSERT_TRUE(first_query);
    EXPECT_NE(first_query->find("\"real\""), std::string::npos);
}

TEST_F(HostContractTest, MicrophoneMuteReachesEnginesAndSessionsCreatedLater) {
    Start();
    helper->SetMicrophoneMuted(true);
    InitializeRtcAndModel();
    EXPECT_TRUE(rtcsim::Observe().capture_muted);
    helper->OnWakeEvent(false);
    ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
    EXPECT_TRUE(rtcsim::Observe().audio_capturing);
    EXPECT_TRUE(rtcsim::Observe().capture_muted);
    EXPECT_TRUE(helper->IsMicrophoneMuted());

    // Unmuted while the session stops (from inside the close's own state callback), then
    // muted again before the next session: the next session starts muted.
    on_state = [&](int state, int) {
        if (state == kClosed) helper->SetMicrophoneMuted(false);
    };
    helper->OnManualClose();
    on_state = nullptr;
    EXPECT_FALSE(rtcsim::Observe().capture_muted);
    helper->SetMicrophoneMuted(true);
    helper->OnWakeEvent(false);
    ASSERT_TRUE(Until([&] { return rtcsim::Observe().joins == 2; }, 5s));
    EXPECT_TRUE(rtcsim::Observe().capture_muted);
}

// The host re-initialises the model connection from inside its answer callback, which runs on
// the old client's own dispatch thread.
TEST_F(HostContractTest, ModelClientReplacedFromItsOwnAnswerCallback) {
    Start();
    InitializeRtcAndModel();
    helper->OnWakeEvent(true);
    std::atomic<int> replaced{0};
    on_answer = [&](const char*) {
        if (replaced.exchange(1) == 0) {
            EXPECT_TRUE(helper->InitializeLLM("127.0.0.1", model->port(), "/ws", "sid=xyz", false));
            replaced = 2;
        }
    };
    ASSERT_TRUE(helper->SendQueryToLLM(
        R"({"sim":{"delay_ms":5,"reply":[{"content":"a"},{"content":"b"},{"content":"c"}]}})"));
    ASSERT_TRUE(Until([&] { return replaced.load() == 2; }, 5s));
    on_answer = nullptr;
    // The rest of the old connection's answer is not routed; the new connection answers.
    ASSERT_TRUE(Until([&] { return helper->llm_client->IsConnected(); }, 5s));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(answers.size(), 1u);
        answers.clear();
    }
    helper->OnManualClose();
    helper->OnWakeEvent(true);
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"query":"hello","trace_id":"t2"})"));
    ASSERT_TRUE(Until(
        [&] {
            std::lock_guard lock(mutex);
            return !answers.empty() && answers.back().find("\"is_done\":true") != std::string::npos;
        },
        5s));
}

// The connection drops in the middle of an answer and comes straight back: the round waiting for
// that answer ends with a voice error instead of waiting in ModelResponse for ever.
TEST_F(HostContractTest, RoundWhoseAnswerWasLostWithTheConnectionEnds) {
    Start();
    InitializeRtcAndModel();
    helper->OnWakeEvent(true);
    ASSERT_TRUE(helper->SendQueryToLLM(
        R"({"trace_id":"t1","sim":{"reply":[{"content":"part"}],"abort":true}})"));
    ASSERT_TRUE(Until([&] { return !voice_errors.empty(); }, 5s));
    EXPECT_EQ(voice_errors.front(),
              "{\"code\":\"WS_CONNECTION_ERROR\",\"message\":\"connection lost before the answer "
              "completed\",\"module\":\"llm\"}\n");
    EXPECT_EQ(helper->GetState(), kWaitingForInput);
    EXPECT_TRUE(SawState(kWaitingForInput, kQuiet));

    // A round sent on the restored connection is not ended by it.
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"query":"hello","trace_id":"t2"})"));
    ASSERT_TRUE(Until([&] { return helper->GetState() == kTTSPlaying; }, 5s));
    EXPECT_EQ(voice_errors.size(), 1u);
}

// The new socket is open, and takes the next query, a moment before the client reports the
// connection restored: that query's round is answered, not ended as lost.
TEST_F(HostContractTest, QuerySentBeforeTheRestoreIsReportedIsAnswered) {
    Start();
    InitializeRtcAndModel();
    helper->OnWakeEvent(true);
    test_point::ParkAt restored("llm.connection_restored");
    ASSERT_TRUE(helper->SendQueryToLLM(
        R"({"trace_id":"t1","sim":{"reply":[{"content":"part"}],"abort":true}})"));
    ASSERT_TRUE(restored.WaitUntilParked());
    ASSERT_TRUE(helper->llm_client->IsConnected());
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"query":"hello","trace_id":"t2"})"));
    restored.Release();
    ASSERT_TRUE(Until(
        [&] {
            std::lock_guard lock(mutex);
            return !answers.empty() && answers.back().find("\"is_done\":true") != std::string::npos;
        },
        5s));
    // An error of the restore was posted before the answer was routed on the same thread.
    platform::DispatchMessages(0);
    EXPECT_TRUE(voice_errors.empty());
    EXPECT_EQ(helper->GetState(), kTTSPlaying);
}

// The whole answer comes, and the round ends, before the send of its query has returned: the
// round leaves no answer awaited, and a later reconnection spares the next voice round.
TEST_F(HostContractTest, RoundAnsweredBeforeItsSendReturnedLeavesNothingAwaited) {
    Start();
    InitializeRtcAndModel();
    helper->OnWakeEvent(true);
    on_state = [&](int state, int) {
        if (state == kTTSPlaying) helper->SetTTSPlaybackDone(true);
    };
    test_point::ParkAt sent("query.sent");
    std::thread host_thread(
        [&] { EXPECT_TRUE(helper->SendQueryToLLM(R"({"query":"hello","trace_id":"t1"})")); });
    ASSERT_TRUE(sent.WaitUntilParked());
    ASSERT_TRUE(Until(
        [&] {
            std::lock_guard lock(mutex);
            return !answers.empty() &&
                   answers.back().find("\"is_done\":true") != std::string::npos &&
                   helper->GetState() == kWaitingForInput;
        },
        5s));
    sent.Release();
    host_thread.join();
    on_state = nullptr;

    helper->OnSubtitle("turn the light on", true, "user-1", 0);
    ASSERT_EQ(helper->GetState(), kModelResponse);
    helper->OnLLMConnectionRestored(helper->llm_client->SocketNumber() + 1);
    platform::DispatchMessages(0);
    EXPECT_TRUE(voice_errors.empty());
    EXPECT_EQ(helper->GetState(), kModelResponse);
}

}  // namespace
}  // namespace talven::testing

namespace talven::testing {
namespace {

// Whatever the model sends, log lines carry no secret and no raw control character.
TEST_F(HostContractTest, ModelTextReachesTheLogWithoutSecretsOrControlCharacters) {
    Start();
    InitializeRtcAndModel();
    helper->OnWakeEvent(true);
    ASSERT_TRUE(helper->SendQueryToLLM(
        R"({"trace_id":"t1","sim":{"reply":[{"content":"hi","token":"room-secret","auth_token":)"
        R"("auth-secret","note":"a\u0001b\nc"},{"content":"[done]"}]}})"));
    ASSERT_TRUE(Until([&] { return helper->GetState() == kTTSPlaying; }, 5s));
    bool answer_logged = false;
    for (const LogLine& line : log.Lines()) {
        answer_logged = answer_logged || line.message.find("llm_callback_") != std::string::npos;
        for (const char* secret : {"room-secret", "auth-secret", "sid=xyz"}) {
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
        }
        for (const char c : line.message) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << line.message;
        }
    }
    EXPECT_TRUE(answer_logged);
}

}  // namespace
}  // namespace talven::testing
