// Every round ends: races between an error, the answer's end and the host replacing the round,
// and the bounds on the two states that only a peer would leave.
#include "assistant_fixture.h"
#include "llm/llm_response.h"
#include "platform/message_window.h"
#include "util/logger.h"
#include "util/test_point.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#endif

namespace talven::testing {
namespace {

using namespace std::chrono_literals;

class RoundEndTest : public AssistantTest {
  protected:
    void Route(const std::string& json) { helper->onLLMResponse(ParseResponse(json)); }

    // Pumps the creating thread's messages until a voice error arrived.
    bool PumpUntilVoiceError(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (host.VoiceErrors().empty() && std::chrono::steady_clock::now() < deadline) {
            platform::DispatchMessages(10);
        }
        return !host.VoiceErrors().empty();
    }
};

// "[done]" arrives while a model error is stopping speech: the round must still end.
TEST_F(RoundEndTest, ModelErrorRacingTheAnswersEndStillEndsTheRound) {
    Put(kModelResponse);
    test_point::ParkAt speech_stopped("llm_error.speech_stopped");
    std::thread window_thread(
        [&] { helper->ResetStateAfterLLMError("PARSE_ERROR", "garbled message"); });
    ASSERT_TRUE(speech_stopped.WaitUntilParked());
    Route(R"({"content":"[done]"})");
    EXPECT_EQ(helper->GetState(), kTTSPlaying);
    speech_stopped.Release();
    window_thread.join();
    EXPECT_EQ(helper->GetState(), kWaitingForInput);
    EXPECT_FALSE(helper->llm_done.load());
    EXPECT_FALSE(helper->tts_done.load());
}

// Room audio fed while a model error is stopping speech belongs to the round that failed: the
// next answer's first audio must still count as its first.
TEST_F(RoundEndTest, ModelErrorForgetsFirstAudioThatCameWhileSpeechStopped) {
    int audio_starts = 0;
    helper->tts_client = std::make_unique<TTSWrapperByteDance>();
    helper->tts_client->SetAudioStartCallback([&] { ++audio_starts; });
    const std::vector<std::int16_t> voice(480, 8000);
    const auto feed = [&] {
        helper->tts_client->FeedPCM(voice.data(), voice.size() * sizeof(std::int16_t));
    };
    Put(kModelResponse);
    test_point::ParkAt speech_stopped("llm_error.speech_stopped");
    std::thread window_thread(
        [&] { helper->ResetStateAfterLLMError("PARSE_ERROR", "garbled message"); });
    ASSERT_TRUE(speech_stopped.WaitUntilParked());
    feed();
    ASSERT_EQ(audio_starts, 1);
    speech_stopped.Release();
    window_thread.join();
    feed();
    EXPECT_EQ(audio_starts, 2);
}

// A close is still stopping on one thread when the host wakes the assistant from inside a
// callback on another (which may not wait for it): the wake is handed to the close, which runs it
// once the host has been told Closed, so the host never hears Closed about an open assistant.
TEST_F(RoundEndTest, WakeFromACallbackWhileACloseStopsRunsAfterTheClosed) {
    helper->SetLLMCallback(
        [](const char*, void* user) { static_cast<ai_voice_helper*>(user)->OnWakeEvent(true); },
        helper.get());
    Open();
    test_point::ParkAt stopping("close.state_closed");
    std::thread closer([&] { helper->OnManualClose(); });
    ASSERT_TRUE(stopping.WaitUntilParked());
    ASSERT_EQ(helper->GetState(), kClosed);
    Route(R"({"type":"report"})");
    EXPECT_EQ(helper->GetState(), kClosed);
    stopping.Release();
    closer.join();
    EXPECT_EQ(helper->GetState(), kWaitingForInput);
    EXPECT_EQ(host.StateChanges(),
              (std::vector<StateChange>{{kClosed, kNormal}, {kWaitingForInput, kQuiet}}));
}

// An answered typed round leaves nothing behind for a later reconnection to report lost.
TEST_F(RoundEndTest, ReconnectionAfterAnAnsweredRoundSparesTheVoiceRound) {
    Put(kModelResponse);
    helper->awaiting_answer_socket.store(1);
    Route(R"({"content":"hi"})");
    Route(R"({"content":"[done]"})");
    helper->SetTTSPlaybackDone(true);
    ASSERT_EQ(helper->GetState(), kWaitingForInput);

    // A voice round waits for its merge window when the connection comes back.
    helper->OnSubtitle("turn the light on", true, "", 0);
    ASSERT_EQ(helper->GetState(), kModelResponse);
    helper->OnLLMConnectionRestored(2);
    platform::DispatchMessages(0);
    EXPECT_TRUE(host.VoiceErrors().empty());
    EXPECT_EQ(helper->GetState(), kModelResponse);
    EXPECT_TRUE(helper->asr_merge_pending);
}

// The host asked again (t2) before the service's "stop" for t1 arrived.
TEST_F(RoundEndTest, SignalsOfAReplacedRoundLeaveTheNewRoundAlone) {
    struct Case {
        const char* message;
        std::int32_t state_after;
    };
    const Case cases[] = {
        {R"({"send_client_action":"stop","trace_id":"t1"})", kTTSPlaying},
        {R"({"send_client_action":"quit","trace_id":"t1"})", kTTSPlaying},
        {R"({"send_client_action":"open_map","content":"x","trace_id":"t1"})", kTTSPlaying},
        // The current round's own signal, and one without a trace id, still act.
        {R"({"send_client_action":"stop","trace_id":"t2"})", kWaitingForInput},
        {R"({"send_client_action":"stop"})", kWaitingForInput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Put(kTTSPlaying);
        helper->active_trace_id = "t2";
        Route(c.message);
        EXPECT_EQ(helper->GetState(), c.state_after);
    }
}

// The rest of the piece belongs to the closed round, also when the host opened the assistant
// again before returning.
TEST_F(RoundEndTest, SplitAnswerStopsOnceTheHostClosedFromItsFirstRun) {
    struct Case {
        const char* name;
        bool wake_again;
        std::int32_t state_after;
    };
    for (const Case c :
         {Case{"close", false, kClosed}, Case{"close and wake", true, kWaitingForInput}}) {
        SCOPED_TRACE(c.name);
        int runs = 0;
        struct Host {
            ai_voice_helper* helper;
            int* runs;
            bool wake_again;
        } context{helper.get(), &runs, c.wake_again};
        helper->SetLLMCallback(
            [](const char*, void* user) {
                auto* h = static_cast<Host*>(user);
                if (++*h->runs != 1) return;
                h->helper->OnManualClose();
                if (h->wake_again) h->helper->OnWakeEvent(true);
            },
            &context);
        Put(kModelResponse);
        Route(R"({"content":"一二三四五六七八九十十一十二","is_done":false,"trace_id":"t1"})");
        EXPECT_EQ(helper->GetState(), c.state_after);
        EXPECT_EQ(runs, 1);
    }
}

// A close has stopped and is about to tell the host when a host callback on another thread wakes
// the assistant: the host hears Closed first, then the wake's WaitingForInput.
TEST_F(RoundEndTest, WakeFromACallbackWhileACloseReportsComesAfterTheClosed) {
    Open();
    helper->SetLLMCallback(
        [](const char*, void* user) { static_cast<ai_voice_helper*>(user)->OnWakeEvent(true); },
        helper.get());
    host.ClearStateChanges();
    test_point::ParkAt reporting("close.reporting");
    std::thread closer([&] { helper->OnManualClose(); });
    ASSERT_TRUE(reporting.WaitUntilParked());
    // A report passes through to the host's answer callback even while closed.
    Route(R"({"type":"report","data":1})");
    reporting.Release();
    closer.join();
    EXPECT_EQ(helper->GetState(), kWaitingForInput);
    EXPECT_EQ(host.StateChanges(),
              (std::vector<StateChange>{{kClosed, kNormal}, {kWaitingForInput, kQuiet}}));
}

// No new subtitle for 10 s after a partial one: the utterance is abandoned.
TEST_F(RoundEndTest, LonePartialSubtitleReturnsToWaitingAfterTenSeconds) {
    Open();
    const auto started = std::chrono::steady_clock::now();
    helper->OnSubtitle("turn the", false, "", 0);
    ASSERT_EQ(helper->GetState(), kSpeechInput);
    ASSERT_TRUE(host.WaitForStateChange({kWaitingForInput, kQuiet}, 12s));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 10s);
    EXPECT_LT(waited, 11s);
    EXPECT_EQ(host.StateChanges(),
              (std::vector<StateChange>{{kSpeechInput, kNormal}, {kWaitingForInput, kQuiet}}));
}

#if !defined(_WIN32)
// The round timer calls the host. Subtitles arrive on the RTC SDK's threads, and the state
// callback of the pull thread may send a query: the first bound armed from such a raised thread
// must not leave the timer, and the host's code on it, raised.
TEST_F(RoundEndTest, RoundTimerCallsTheHostAtTheOrdinaryPriority) {
    CoreTimings timings;
    timings.speech_input_silence = 50ms;
    Create(timings);
    Open();
    std::atomic<int> policy{-1};
    helper->SetStateChangedCallback(
        [](int state, int, void* user) {
            if (state != kWaitingForInput) return;
            static_cast<std::atomic<int>*>(user)->store(sched_getscheduler(0) &
                                                        ~SCHED_RESET_ON_FORK);
        },
        &policy);
    bool raised = false;
    std::thread sdk_thread([&] {
        sched_param real_time{};
        real_time.sched_priority = 1;
        raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &real_time) == 0;
        if (raised) helper->OnSubtitle("turn the", false, "", 0);
    });
    sdk_thread.join();
    if (!raised) GTEST_SKIP() << "this process may not take a real-time priority";
    ASSERT_EQ(helper->GetState(), kSpeechInput);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (policy.load() < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(policy.load(), SCHED_OTHER);
}
#endif

// An empty final subtitle leaves the round waiting for an answer that never comes.
TEST_F(RoundEndTest, RoundWithoutAnswerEndsAsAModelError) {
    CoreTimings timings;
    timings.answer_wait = 300ms;
    Create(timings);
    Put(kModelResponse);
    const auto started = std::chrono::steady_clock::now();
    // A message of the round restarts the wait.
    std::this_thread::sleep_for(150ms);
    Route(R"({"content":"..."})");
    const auto last_message = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntilVoiceError(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - last_message, 300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
    EXPECT_EQ(host.VoiceErrors(),
              (std::vector<std::string>{"{\"code\":\"ANSWER_TIMEOUT\",\"message\":\"no answer from "
                                        "the model within 300 ms\",\"module\":\"llm\"}\n"}));
    EXPECT_EQ(helper->GetState(), kWaitingForInput);
    EXPECT_TRUE(log.Contains(LogLevel::WARN,
                             "[ai_voice_helper] No answer message for 300ms in ModelResponse, "
                             "ending the round"));
}

// A long piece reaches a host in many runs; while the host takes them the model's next message
// cannot be read, and that time does not count as the model's silence.
TEST_F(RoundEndTest, SlowDeliveryOfALongPieceIsNotAnAnswerTimeout) {
    CoreTimings timings;
    timings.answer_wait = 200ms;
    Create(timings);
    helper->SetLLMCallback([](const char*, void*) { std::this_thread::sleep_for(2ms); }, nullptr);
    Put(kModelResponse);
    const auto started = std::chrono::steady_clock::now();
    Route(R"({"content":")" + std::string(400, 'x') + R"(","trace_id":"t1"})");
    ASSERT_GE(std::chrono::steady_clock::now() - started, 300ms);
    platform::DispatchMessages(0);
    EXPECT_TRUE(host.VoiceErrors().empty());
    EXPECT_EQ(helper->GetState(), kModelResponse);
    // Silence after the delivery still ends the round.
    ASSERT_TRUE(PumpUntilVoiceError(3s));
    EXPECT_EQ(helper->GetState(), kWaitingForInput);
}

// The host asks again while the first question still waits: the new question gets the whole
// wait for its answer.
TEST_F(RoundEndTest, QueryWhileWaitingForAnAnswerRestartsTheWait) {
    CoreTimings timings;
    timings.answer_wait = 400ms;
    Create(timings);
    // Never connected: each query opens its round and is dropped unsent, reporting to nobody.
    helper->llm_client = std::make_unique<LLMClient>();
    helper->llm_initialized.store(true);
    Open();
    EXPECT_FALSE(helper->SendQueryToLLM(R"({"query":"first"})"));
    ASSERT_EQ(helper->GetState(), kModelResponse);
    std::this_thread::sleep_for(250ms);
    const auto second = std::chrono::steady_clock::now();
    EXPECT_FALSE(helper->SendQueryToLLM(R"({"query":"second"})"));
    ASSERT_TRUE(PumpUntilVoiceError(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - second, 400ms);
}

TEST_F(RoundEndTest, UnpumpedErrorsKeepOnlyTheNewest) {
    for (int i = 0; i < 70; ++i) {
        helper->PostSubsystemError("tts", "X", std::to_string(i));
    }
    EXPECT_EQ(helper->pending_errors.size(), 64u);
    EXPECT_TRUE(log.Contains(LogLevel::WARN,
                             "[ai_voice_helper] PostSubsystemError: queue full, oldest dropped: "
                             "module=tts, code=X, message=5"));
    platform::DispatchMessages(0);
    const std::vector<std::string> errors = host.VoiceErrors();
    ASSERT_EQ(errors.size(), 64u);
    EXPECT_EQ(errors.front(), "{\"code\":\"X\",\"message\":\"6\",\"module\":\"tts\"}\n");
}

}  // namespace
}  // namespace talven::testing
