// The assistant's RTC side against the SDK stand-in: engine, session start and stop, failures,
// room events, subtitles, the merge window and the bot's audio pull.
#include "assistant_fixture.h"
#include "util/logger.h"
#include "util/test_point.h"

#include <rtcsim/control.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

namespace talven::testing {
namespace {

using namespace std::chrono_literals;

// Adds two recorders to the base fixture: the ASR JSON strings and a count of playback
// completions. Both callbacks receive the fixture as their user pointer and may run on SDK or
// assistant threads, hence the mutex and the atomic.
class RtcSessionTest : public AssistantTest {
  protected:
    void SetUp() override {
        rtcsim::Reset();
        AssistantTest::SetUp();
        helper->SetASRCallback(
            [](const char* json, void* user) {
                auto* self = static_cast<RtcSessionTest*>(user);
                std::lock_guard lock(self->mutex);
                self->asr.emplace_back(json);
            },
            this);
        helper->SetTTSCompleteCallback(
            [](void* user) { ++static_cast<RtcSessionTest*>(user)->tts_completions; }, this);
    }

    void TearDown() override {
        AssistantTest::TearDown();
        rtcsim::Reset();
    }

    // The initialiser is positional and must follow the field order of RTCConfig. With the default
    // empty stop_url a session can start but the voice chat cannot be stopped remotely, which the
    // stop test relies on for its error line.
    bool Initialize(const char* stop_url = "") {
        const RTCConfig config{"app-1", nullptr, "room-0", "user-1", nullptr,
                               "vek-1", "",      "",       stop_url};
        return helper->InitializeRTC(&config);
    }

    // Opens a session the way the voice-chat answer to a wake does.
    void StartSession(const char* answer = R"({"result":{"error_code":0},"token":"room-token",)"
                                           R"("task_id":"task-1"})") {
        // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper, not
        // the test that called it.
        ASSERT_TRUE(Initialize());
        Put(kWaitingForInput);
        helper->OnPreVolcanoRtcResponse(answer);
    }

    // Hands out a copy made under the lock, so a test can compare the list while later callbacks
    // append to the real one.
    std::vector<std::string> Asr() {
        std::lock_guard lock(mutex);
        return asr;
    }

    // Sends one message down the SDK's subtitle route and flushes, so the ASR callback and the
    // state changes it causes can be checked as soon as this returns. Work that the delivery hands
    // to another thread may still be running.
    void Subtitle(const char* user, const char* text, bool definite) {
        const bytertc::SubtitleMessage m{user, text, definite};
        ASSERT_TRUE(rtcsim::InjectSubtitleMessages(&m, 1));
        ASSERT_TRUE(rtcsim::Flush());
    }

    std::mutex mutex;
    std::vector<std::string> asr;
    std::atomic<int> tts_completions{0};
};

// A second InitializeRTC succeeds but keeps the first engine, so the count stays at 1.
TEST_F(RtcSessionTest, EngineIsCreatedOnceAndSurvivesReinitialisation) {
    ASSERT_TRUE(Initialize());
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(rtcsim::Observe().engines_created, 1);
    EXPECT_EQ(rtcsim::Observe().app_id, "app-1");
    EXPECT_TRUE(log.Contains(LogLevel::INFO,
                             "[ai_voice_helper] RTC config set: app_id=app-1, room_id=room-0, "
                             "uid=user-1"));
    // The engine lives as long as the assistant: destroying the assistant is what destroys it, not
    // the end of a session.
    helper.reset();
    EXPECT_EQ(rtcsim::Observe().engines_destroyed, 1);
}

TEST_F(RtcSessionTest, FailingEngineCreationIsReported) {
    // The script has to be in place before Initialize, because the engine is created inside that
    // call.
    rtcsim::Script script;
    script.create_engine_fails = true;
    rtcsim::SetScript(script);
    EXPECT_FALSE(Initialize());
    EXPECT_TRUE(log.Contains(LogLevel::ERROR,
                             "[ai_voice_helper] Failed to create RTC engine in InitializeRTC"));
    EXPECT_FALSE(helper->rtc_initialized.load());
}

// Follows one answer through to the SDK: its token becomes the join token, its task_id is kept in
// the assistant, and the user id comes from the RTCConfig. Audio is published and subscribed
// automatically, video is not.
TEST_F(RtcSessionTest, TokenStartsASessionThatJoinsWithItAndNeverLogsIt) {
    StartSession();
    ASSERT_TRUE(helper->rtc_session_active.load());
    const rtcsim::Observed seen = rtcsim::Observe();
    EXPECT_EQ(seen.join_token, "room-token");
    EXPECT_EQ(seen.join_user_id, "user-1");
    EXPECT_TRUE(seen.join_visibility);
    EXPECT_EQ(seen.join_config.room_profile_type, bytertc::RoomProfileType::VoiceChat);
    EXPECT_TRUE(seen.join_config.is_auto_publish_audio);
    EXPECT_FALSE(seen.join_config.is_auto_publish_video);
    EXPECT_TRUE(seen.join_config.is_auto_subscribe_audio);
    EXPECT_FALSE(seen.join_config.is_auto_subscribe_video);
    EXPECT_EQ(seen.subtitle_starts, 1);
    EXPECT_EQ(seen.render_type, bytertc::AudioRenderType::External);
    EXPECT_TRUE(seen.audio_capturing);
    EXPECT_EQ(helper->task_id, "task-1");
    // Pulling runs on its own thread, so the snapshot taken above may hold too few pulls. At one
    // pull per 10 ms, more than three take some 40 ms; the 2 s only bound a failing run.
    EXPECT_TRUE(rtcsim::WaitFor([](const rtcsim::Observed& o) { return o.pulls > 3; }, 2s));
    // Searches the whole log, whatever the level, so a new log line that prints the answer or the
    // join parameters fails here.
    for (const LogLine& line : log.Lines()) {
        EXPECT_EQ(line.message.find("room-token"), std::string::npos) << line.message;
    }
    // A second start while active changes nothing.
    EXPECT_TRUE(helper->StartRTCSession());
    EXPECT_TRUE(log.Contains(LogLevel::WARN, "[ai_voice_helper] RTC session already active"));
    // Starting an active session returns true and warns, yet must not join the room again.
    EXPECT_EQ(rtcsim::Observe().joins, 1);
}

// A voice-chat answer handled while another thread is still in the tail of a session stop.
TEST_F(RtcSessionTest, SessionStartedDuringAStopsTailKeepsPullingAudio) {
    StartSession();
    test_point::ParkAt tail("rtc_session.stop_tail");
    std::thread stopper([&] { helper->StopRTCSession(); });
    ASSERT_TRUE(tail.WaitUntilParked());
    log.Clear();
    std::thread starter([&] {
        helper->OnPreVolcanoRtcResponse(
            R"({"result":{"error_code":0},"token":"room-token","task_id":"task-2"})");
    });
    // The start must not complete inside the stop; give it the time it would need to.
    EXPECT_FALSE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 500ms));
    tail.Release();
    stopper.join();
    starter.join();
    ASSERT_TRUE(helper->rtc_session_active.load());
    EXPECT_FALSE(helper->tearing_down.load());
    const std::uint64_t pulls = rtcsim::Observe().pulls;
    EXPECT_TRUE(
        rtcsim::WaitFor([&](const rtcsim::Observed& o) { return o.pulls > pulls + 5; }, 2s));
}

// Runs each failure twice. After a normal wake the assistant falls back to Closed; after a silent
// wake it stays in WaitingForInput. In both cases the reason is logged as an error and no session
// is active.
TEST_F(RtcSessionTest, FailedStartsFallBackUnlessTheWakeWasSilent) {
    struct Case {
        const char* name;
        const char* answer;
        bool join_fails;
        const char* line;
    };
    const Case cases[] = {
        {"not json", "{", false, "[ai_voice_helper] PreVolcanoRtc: parse response failed"},
        {"server error", R"({"result":{"error_code":5},"token":"t"})", false,
         "[ai_voice_helper] PreVolcanoRtc: server error"},
        {"no token", R"({"result":{"error_code":0}})", false,
         "[ai_voice_helper] PreVolcanoRtc: no token in response"},
        {"join fails", R"({"result":{"error_code":0},"token":"t"})", true,
         "[ai_voice_helper] Failed to join room, ret=-1"},
    };
    ASSERT_TRUE(Initialize());
    for (const Case& c : cases) {
        for (const bool silent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (silent ? " silent" : ""));
            // A fresh script on every pass keeps the join result tied to its row. The first three
            // rows fail while the answer is examined; only the last gets as far as joining, which
            // then returns -1.
            rtcsim::Script script;
            script.join_result = c.join_fails ? -1 : 0;
            rtcsim::SetScript(script);
            // Needed on every pass, because the pass that is not silent ends in Closed and the
            // next one must start from an open assistant.
            Put(kWaitingForInput);
            helper->silent_wake = silent;
            helper->OnPreVolcanoRtcResponse(c.answer);
            EXPECT_TRUE(log.Contains(LogLevel::ERROR, c.line));
            EXPECT_EQ(helper->GetState(), silent ? kWaitingForInput : kClosed);
            EXPECT_FALSE(helper->rtc_session_active.load());
        }
    }
    // A failed join released its room and stopped both captures.
    const rtcsim::Observed seen = rtcsim::Observe();
    EXPECT_EQ(seen.rooms_alive, 0);
    EXPECT_FALSE(seen.audio_capturing);
    EXPECT_FALSE(seen.screen_capturing);
}

TEST_F(RtcSessionTest, StopLeavesTheRoomAndResetsTheSession) {
    StartSession();
    // The values set here all differ from what the stop must leave behind: round 9 against 0,
    // mutes and suppressions on against off. Without them the checks below could pass on a stop
    // that resets nothing.
    helper->round_id = 9;
    helper->SetRemoteAudioMuted(true);
    helper->SetVADTimeoutSuppressed(true);
    helper->SetSignalSuppressed("quit", true);
    helper->StopRTCSession();
    const rtcsim::Observed seen = rtcsim::Observe();
    EXPECT_EQ(seen.leaves, 1);
    EXPECT_EQ(seen.subtitle_stops, 1);
    EXPECT_EQ(seen.rooms_alive, 0);
    EXPECT_FALSE(seen.audio_capturing);
    EXPECT_FALSE(helper->rtc_session_active.load());
    EXPECT_FALSE(helper->pull_running.load());
    EXPECT_EQ(helper->task_id, "");
    EXPECT_EQ(helper->round_id.load(), 0);
    EXPECT_FALSE(helper->remote_audio_muted.load());
    EXPECT_FALSE(helper->vad_timeout_suppressed.load());
    EXPECT_TRUE(helper->suppressed_signals.empty());
    // No stop URL: the voice chat could not be stopped, which the log says.
    EXPECT_TRUE(log.Contains(LogLevel::ERROR,
                             "[ai_voice_helper] CallStopVoiceChat: stop url not provided by caller "
                             "(set RTCConfig::stop_voice_chat_url before InitializeRTC), "
                             "task_id=task-1"));
    log.Clear();
    // With no session active a stop does nothing and logs nothing, so it may be called repeatedly.
    helper->StopRTCSession();
    EXPECT_TRUE(log.Lines().empty());
}

// Repeating the current value is not passed on. Two identical microphone calls give one engine
// call, and the remote sequence true, true, false gives one pause and one resume.
TEST_F(RtcSessionTest, MutesReachTheEngineAndRoomOncePerChange) {
    StartSession();
    helper->SetMicrophoneMuted(true);
    helper->SetMicrophoneMuted(true);
    helper->SetRemoteAudioMuted(true);
    helper->SetRemoteAudioMuted(true);
    helper->SetRemoteAudioMuted(false);
    const rtcsim::Observed seen = rtcsim::Observe();
    EXPECT_EQ(seen.mute_calls, 1);
    EXPECT_TRUE(seen.capture_muted);
    EXPECT_EQ(seen.remote_audio_pauses, 1);
    EXPECT_EQ(seen.remote_audio_resumes, 1);
}

// Room, user, engine and subtitle events are written to the log and change neither the session nor
// the state, even those that report an error.
TEST_F(RtcSessionTest, RoomEventsOnlyLog) {
    StartSession();
    log.Clear();
    // The null user id must be accepted and appears as an empty uid in the line expected below.
    rtcsim::InjectRoomState("r", nullptr, 5, "bad token");
    rtcsim::InjectUserJoined("bot");
    rtcsim::InjectUserLeft("bot", bytertc::UserOfflineReason::Quit);
    rtcsim::InjectUserAudio("bot", true);
    rtcsim::InjectEngineError(1002);
    rtcsim::InjectSubtitleState(bytertc::SubtitleState::Error,
                                bytertc::SubtitleErrorCode::ServiceError, "down");
    ASSERT_TRUE(rtcsim::Flush());
    EXPECT_TRUE(log.Contains(LogLevel::INFO,
                             "[ai_voice_helper] Room state changed: room=r, uid=, state=5"));
    EXPECT_TRUE(log.Contains(LogLevel::ERROR,
                             "[ai_voice_helper] Room join failed, state=5, extra=bad token"));
    EXPECT_TRUE(log.Contains(LogLevel::INFO, "[ai_voice_helper] User joined: bot"));
    EXPECT_TRUE(log.Contains(LogLevel::INFO, "[ai_voice_helper] User leave: bot"));
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[ai_voice_helper] RTC engine error: 1002"));
    EXPECT_TRUE(log.Contains(LogLevel::ERROR,
                             "[ai_voice_helper] Subtitle error: state=2, error=1, msg=down"));
    EXPECT_TRUE(helper->rtc_session_active.load());
    EXPECT_TRUE(host.StateChanges().empty());
}

// Shows the normal path of a user turn: a partial result moves WaitingForInput to SpeechInput, the
// final one moves on to ModelResponse, and each text reaches the ASR callback as JSON.
TEST_F(RtcSessionTest, SubtitlesDriveTheConversation) {
    StartSession();
    Put(kWaitingForInput);
    Subtitle("user-1", "hel", false);
    EXPECT_EQ(host.StateChanges(), (std::vector<StateChange>{{kSpeechInput, kNormal}}));
    Subtitle("user-1", "hello", true);
    EXPECT_EQ(host.StateChanges(),
              (std::vector<StateChange>{{kSpeechInput, kNormal}, {kModelResponse, kNormal}}));
    // Other users are only logged, but their round id is kept.
    const std::string frame_payload =
        R"({"data":[{"text":"hi","definite":true,"userId":"other","roundId":77}]})";
    // The binary route expects the four characters "subv", the payload length as four bytes with
    // the highest first, then the JSON. This payload has 70 bytes, so the length is sent as 00 00
    // 00 46 in hex.
    std::string frame = "subv";
    for (int shift = 24; shift >= 0; shift -= 8)
        frame += char((frame_payload.size() >> shift) & 0xFF);
    frame += frame_payload;
    ASSERT_TRUE(rtcsim::InjectBinaryMessage("other", frame.data(), frame.size()));
    ASSERT_TRUE(rtcsim::Flush());
    // The round id was taken from a message of another user, whose text must not show up in the
    // ASR list below: it still holds just the two results of user-1.
    EXPECT_EQ(helper->round_id.load(), 77);
    EXPECT_EQ(Asr(), (std::vector<std::string>{
                         R"({"code":0,"text":"hel","definite":false,"user_id":"user-1"})",
                         R"({"code":0,"text":"hello","definite":true,"user_id":"user-1"})"}));
    // Closed: logged, nothing else.
    Put(kClosed);
    // A final result in Closed reaches neither the ASR callback nor the state. The empty list of
    // changes counts on Put having started the record afresh, since two changes were recorded
    // before it.
    Subtitle("user-1", "late", true);
    EXPECT_EQ(Asr().size(), 2u);
    EXPECT_TRUE(host.StateChanges().empty());
}

// The host closes from inside its ASR callback: the subtitle's state steps were decided before
// the call and must not reopen the assistant.
TEST_F(RtcSessionTest, SubtitleStepsDoNotReopenAnAssistantClosedFromTheAsrCallback) {
    for (const bool definite : {false, true}) {
        SCOPED_TRACE(definite ? "final" : "partial");
        StartSession();
        Put(kWaitingForInput);
        helper->SetASRCallback(
            [](const char*, void* user) { static_cast<ai_voice_helper*>(user)->OnManualClose(); },
            helper.get());
        Subtitle("user-1", "hello", definite);
        // The close runs inside the delivery; its session stop may outlast the flush.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while ((helper->rtc_session_active.load() || helper->tearing_down.load()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        // The host hears of the close once the session has stopped.
        EXPECT_TRUE(host.WaitForStateChange({kClosed, kNormal}, 2s));
        EXPECT_FALSE(helper->rtc_session_active.load());
        EXPECT_EQ(helper->GetState(), kClosed);
        EXPECT_EQ(host.StateChanges(), (std::vector<StateChange>{{kClosed, kNormal}}));
    }
}

// The same empty final result is ignored when it comes in a binary frame and accepted when it
// comes as an SDK subtitle, where it reaches the ASR callback and moves the state to
// ModelResponse.
TEST_F(RtcSessionTest, EmptyDefiniteResultCountsOnlyThroughTheSdkRoute) {
    StartSession();
    Put(kWaitingForInput);
    const std::string payload = R"({"data":[{"text":"","definite":true,"userId":"user-1"}]})";
    std::string frame = "subv";
    // Writes the payload length highest byte first, as the frame format demands: 56 bytes here, so
    // 00 00 00 38 in hex.
    for (int shift = 24; shift >= 0; shift -= 8) frame += char((payload.size() >> shift) & 0xFF);
    frame += payload;
    ASSERT_TRUE(rtcsim::InjectBinaryMessage("user-1", frame.data(), frame.size()));
    ASSERT_TRUE(rtcsim::Flush());
    EXPECT_TRUE(Asr().empty());
    Subtitle("user-1", "", true);
    EXPECT_EQ(Asr().size(), 1u);
    EXPECT_EQ(helper->GetState(), kModelResponse);
}

// The real 4000 ms window: "A", then "B" 2 s later, then the window closes 4 s after "B".
TEST_F(RtcSessionTest, FinalResultsMergeWithinFourSeconds) {
    StartSession();
    Put(kWaitingForInput);
    Subtitle("user-1", "A", true);
    std::this_thread::sleep_for(2s);
    // "A" was final and moved the assistant on to ModelResponse, so it is put back to waiting as
    // if the user kept talking. The merge window must survive that.
    Put(kWaitingForInput);
    // Taken before the result that arms the timer: the window may close no earlier than 4 s later.
    const auto before_b = std::chrono::steady_clock::now();
    Subtitle("user-1", "B", true);
    // A partial is shown appended to the merged text but is not stored in it: the host sees "ABc"
    // here, and the later "D" gives "ABD", not "ABcD".
    Subtitle("user-1", "c", false);
    EXPECT_EQ(Asr(),
              (std::vector<std::string>{
                  R"({"code":0,"text":"A","definite":true,"user_id":"user-1"})",
                  R"({"code":0,"text":"AB","definite":true,"user_id":"user-1","merged":true})",
                  R"({"code":0,"text":"ABc","definite":false,"user_id":"user-1","merged":true})"}));
    // A non-final result kept the window open past its timer; the next final re-arms it.
    ASSERT_TRUE(log.WaitFor("[ai_voice_helper] ASR merge timer expired, has_new_asr=1", 6s));
    EXPECT_GE(std::chrono::steady_clock::now() - before_b, 4s);
    const auto before_d = std::chrono::steady_clock::now();
    Subtitle("user-1", "D", true);
    // Nothing followed "D", so this expiry reports 0 and closes the window.
    ASSERT_TRUE(log.WaitFor("[ai_voice_helper] ASR merge timer expired, has_new_asr=0", 6s));
    EXPECT_GE(std::chrono::steady_clock::now() - before_d, 4s);
    EXPECT_EQ(Asr().back(),
              R"({"code":0,"text":"ABD","definite":true,"user_id":"user-1","merged":true})");
    // The timer does not run on the test's thread, so the flag is read under the assistant's own
    // mutex.
    std::lock_guard lock(helper->asr_merge_mutex);
    EXPECT_FALSE(helper->asr_merge_pending);
}

// 48 kHz mono 16-bit: `ms` of a loud tone or of silence.
std::vector<std::int16_t> Audio(int ms, bool voiced) {
    // 48 samples make one millisecond: 300 ms give 14400 samples, or 28800 bytes. The vector
    // starts zeroed, which already is the silent case.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(ms) * 48);
    if (voiced) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // A 440 Hz sine with a peak of 8000, well inside the 16-bit limit of 32767, so the
            // cast cannot overflow.
            samples[i] = static_cast<std::int16_t>(
                8000 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
        }
    }
    return samples;
}

TEST_F(RtcSessionTest, SilenceAfterTheBotSpokeEndsTheRound) {
    StartSession();
    Put(kTTSPlaying);
    // With the model's side already done, the end of playback is the only condition missing for
    // the return to WaitingForInput.
    helper->llm_done = true;
    const auto voice = Audio(300, true);
    // The length is given in bytes, two per sample.
    ASSERT_TRUE(rtcsim::FeedRemoteAudio(voice.data(), voice.size() * 2));
    ASSERT_TRUE(rtcsim::WaitRemoteAudioDrained(3s));
    // Timing starts once the voice has been consumed, since silence can only be counted from then
    // on. Starting at the feed would add the 300 ms of speech.
    const auto voice_ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.WaitForStateChange({kWaitingForInput, kQuiet}, 4s));
    const auto waited = std::chrono::steady_clock::now() - voice_ended;
    // The decision may come no earlier than 1450 ms after the voice and must come before 2500 ms.
    // The 4 s wait above is wider so that a late decision is reported here with its measured time.
    EXPECT_GE(waited, 1450ms);
    EXPECT_LT(waited, 2500ms);
    // One stretch of silence is decided once; further silent pulls must not repeat it.
    EXPECT_EQ(log.LinesStartingWith("[ai_voice_helper] RTC silence ").size(), 1u);
    // The host hears of the end of playback right after the state change, on the pull thread.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (tts_completions.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(tts_completions.load(), 1);
}

TEST_F(RtcSessionTest, QuietAudioNeverArmsTheSilenceDecision) {
    StartSession();
    Put(kTTSPlaying);
    helper->llm_done = true;
    // Two seconds, 96000 samples, at a constant level of 50: not digital silence, but too quiet to
    // count as the bot speaking. Since no voice was heard, the quiet that follows must not end the
    // round.
    std::vector<std::int16_t> quiet(48 * 2000, 50);
    ASSERT_TRUE(rtcsim::FeedRemoteAudio(quiet.data(), quiet.size() * 2));
    ASSERT_TRUE(rtcsim::WaitRemoteAudioDrained(4s));
    // By the end of this wait some 3.7 s of quiet have passed, far more than the silence test
    // needs for its decision.
    EXPECT_FALSE(host.WaitForStateChange({kWaitingForInput, kQuiet}, 1700ms));
    EXPECT_EQ(helper->GetState(), kTTSPlaying);
}

TEST_F(RtcSessionTest, PullsKeepTenMillisecondPacing) {
    StartSession();
    // 150 pulls at 10 ms take about 1.5 s; the 6 s leave room for a loaded machine.
    ASSERT_TRUE(rtcsim::WaitFor([](const rtcsim::Observed& o) { return o.pulls >= 150; }, 6s));
    const auto times = rtcsim::PullTimes();
    ASSERT_GE(times.size(), 150u);
    // Each pull's lateness against a 10 ms grid whose origin is the most punctual pull. On
    // absolute deadlines a late pull is a one-off; a loop that sleeps 10 ms after its work drifts
    // by that work every period, and most pulls end up far off the grid.
    std::vector<std::chrono::nanoseconds> offsets;
    for (std::size_t k = 0; k < times.size(); ++k) {
        // Pulls at 0, 10, 23 and 30 ms give offsets 0, 0, 3 and 0: one late pull, then back on the
        // grid. A loop that loses 1 ms per period gives 0, 1, 2, 3 and so on, about 75 ms at the
        // middle of 150 pulls.
        offsets.push_back(times[k] - times[0] - k * std::chrono::nanoseconds(10ms));
    }
    // The first pull may itself be late, which makes later offsets negative. Subtracting the
    // smallest makes each one a lateness of zero or more.
    const auto origin = *std::min_element(offsets.begin(), offsets.end());
    for (auto& offset : offsets) offset -= origin;
    // Only the median is needed, so a partial ordering is enough. It ignores single delays from
    // the scheduler, but not a drift that affects the majority of pulls.
    std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
    EXPECT_LE(offsets[offsets.size() / 2], 5ms);
}

TEST_F(RtcSessionTest, WakeStartsTheVoiceChatOnlyWithTheModelConnection) {
    ASSERT_TRUE(Initialize());
    // The failed start falls back, and so does the wake that asked for it: each logs its line.
    struct Case {
        bool silent;
        const char* fallback;
        std::vector<StateChange> changes;
    };
    const Case cases[] = {
        {true,
         "[ai_voice_helper] Silent wake: RTC start failed, staying in WaitingForInput (LLM-only "
         "mode)",
         {{kWaitingForInput, kQuiet}}},
        {false,
         "[ai_voice_helper] RTC start failed, fallback to Closed",
         {{kWaitingForInput, kNormal}, {kClosed, kNormal}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.silent);
        Put(kClosed);
        helper->OnWakeEvent(c.silent);
        std::vector<LogLine> errors;
        for (const LogLine& line : log.Lines()) {
            if (line.level == LogLevel::ERROR) errors.push_back(line);
        }
        EXPECT_EQ(
            errors,
            (std::vector<LogLine>{
                {LogLevel::ERROR, "[ai_voice_helper] CallStartVoiceChat: LLM(ws) not initialized"},
                {LogLevel::ERROR, c.fallback},
                {LogLevel::ERROR, "[ai_voice_helper] Failed to call StartVoiceChat"},
                {LogLevel::ERROR, c.fallback}}));
        EXPECT_EQ(host.StateChanges(), c.changes);
    }
    const auto req = log.LinesStartingWith("[ai_voice_helper] CallStartVoiceChat req:");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_NE(req[0].message.find(R"("game_id":2002052)"), std::string::npos);
    EXPECT_NE(helper->room_id.find("2002052_room_"), std::string::npos);
}

}  // namespace
}  // namespace talven::testing
