/*
 * Checks the assistant's conversation states without sessions or sockets. Tests put the assistant
 * into a state, set its flags directly, call one of its state methods and compare the resulting
 * state, the changes reported to the host and the log. The central rule is a double guard: a round
 * returns to WaitingForInput only when the model and the playback are both done, in whichever
 * order they finish. An error from the model bypasses the guard and clears the round's flags.
 * State names and the matching of trace ids to the current round are checked on their own.
 */
#include "assistant_fixture.h"
#include "util/logger.h"

namespace talven::testing {
namespace {

using StateMachineTest = AssistantTest;

// Uses plain numbers on purpose, so renumbering the states fails here. Values just outside either
// end, -1 and 5, must give a name instead of reading past the known ones.
TEST(StateNames, EveryStateAndUnknown) {
    EXPECT_STREQ(StateName(0), "Closed");
    EXPECT_STREQ(StateName(1), "WaitingForInput");
    EXPECT_STREQ(StateName(2), "SpeechInput");
    EXPECT_STREQ(StateName(3), "ModelResponse");
    EXPECT_STREQ(StateName(4), "TTSPlaying");
    EXPECT_STREQ(StateName(5), "Unknown");
    EXPECT_STREQ(StateName(-1), "Unknown");
}

// Setting the present state again is dropped, with one exception: the idle notice reaches the host
// although the state stays WaitingForInput. Neither call writes a log line.
TEST_F(StateMachineTest, ChangeToSameStateIsSilentExceptIdleNotice) {
    Open();
    helper->ChangeState(kWaitingForInput, kNormal);
    EXPECT_TRUE(host.StateChanges().empty());
    helper->ChangeState(kWaitingForInput, kIdleNotice);
    EXPECT_EQ(host.StateChanges(), (std::vector<StateChange>{{kWaitingForInput, kIdleNotice}}));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(StateMachineTest, IdleDetectionFollowsWaitingForInput) {
    helper->ChangeState(kWaitingForInput, kNormal);
    EXPECT_TRUE(helper->vad_timeout_enabled.load());
    helper->ChangeState(kSpeechInput, kNormal);
    EXPECT_FALSE(helper->vad_timeout_enabled.load());
    helper->ChangeState(kModelResponse, kNormal);
    EXPECT_FALSE(helper->vad_timeout_enabled.load());
    // Three changes give just two lines: detection goes on when waiting begins and off when it
    // ends. The step from SpeechInput to ModelResponse finds it already off and logs nothing.
    EXPECT_EQ(log.Count("[ai_voice_helper] VAD timeout detection enabled"), 1u);
    EXPECT_EQ(log.Count("[ai_voice_helper] VAD timeout detection disabled"), 1u);
}

TEST_F(StateMachineTest, DoubleGuardTransition) {
    struct Case {
        std::int32_t state;
        bool llm, tts;
        std::int32_t expected;
    };
    // Both flags are required, and even then only ModelResponse and TTSPlaying move on.
    // SpeechInput stays put with both flags set, so leftovers of the last round cannot cut off a
    // user who is talking.
    const Case cases[] = {
        {kModelResponse, true, true, kWaitingForInput},
        {kTTSPlaying, true, true, kWaitingForInput},
        {kTTSPlaying, true, false, kTTSPlaying},
        {kTTSPlaying, false, true, kTTSPlaying},
        {kModelResponse, false, true, kModelResponse},
        {kSpeechInput, true, true, kSpeechInput},
        {kWaitingForInput, true, true, kWaitingForInput},
        {kClosed, true, true, kClosed},
    };
    for (const Case& c : cases) {
        Put(c.state);
        helper->llm_done = c.llm;
        helper->tts_done = c.tts;
        helper->TryTransitionToWaiting();
        EXPECT_EQ(helper->GetState(), c.expected) << StateName(c.state) << c.llm << c.tts;
        // The guard line is written whether or not a transition follows, and names the state found
        // on entry, not the one reached.
        const std::string guards =
            std::string("[ai_voice_helper] TryTransitionToWaiting: llm_done=") +
            (c.llm ? "1" : "0") + ", tts_done=" + (c.tts ? "1" : "0") +
            ", state=" + StateName(c.state);
        EXPECT_TRUE(log.Contains(LogLevel::INFO, guards));
        if (c.expected != c.state) {
            EXPECT_EQ(host.StateChanges(), (std::vector<StateChange>{{kWaitingForInput, kQuiet}}));
        }
    }
}

// Playback finishes first, so its report only sets the flag. Despite its name, onTTSComplete marks
// the model as done: it moves to TTSPlaying and then, as playback is already over, straight on to
// WaitingForInput.
TEST_F(StateMachineTest, PlaybackDoneBeforeModelDoneWaitsForTheModel) {
    Put(kModelResponse);
    helper->SetTTSPlaybackDone(true);
    EXPECT_EQ(helper->GetState(), kModelResponse);
    helper->onTTSComplete();
    EXPECT_EQ(host.StateChanges(),
              (std::vector<StateChange>{{kTTSPlaying, kNormal}, {kWaitingForInput, kQuiet}}));
}

TEST_F(StateMachineTest, ModelDoneBeforePlaybackStaysInTTSPlaying) {
    Put(kModelResponse);
    helper->first_chunk_received = true;
    helper->onTTSComplete();
    EXPECT_EQ(helper->GetState(), kTTSPlaying);
    // The end of the model's answer also clears the first-chunk flag, ready for the next answer.
    EXPECT_FALSE(helper->first_chunk_received.load());
    // A report of false means playback is still running; it is logged, but the guard stays unmet.
    helper->SetTTSPlaybackDone(false);
    EXPECT_EQ(helper->GetState(), kTTSPlaying);
    helper->SetTTSPlaybackDone(true);
    EXPECT_EQ(helper->GetState(), kWaitingForInput);
    EXPECT_TRUE(log.Contains(LogLevel::INFO, "[ai_voice_helper] SetTTSPlaybackDone: false"));
    EXPECT_TRUE(log.Contains(LogLevel::INFO,
                             "[ai_voice_helper] Both conditions met, transition to "
                             "WaitingForInput"));
}

TEST_F(StateMachineTest, ModelDoneInOtherStates) {
    // Slow lane lets a finished answer leave WaitingForInput; otherwise only the WARN line.
    Put(kWaitingForInput);
    helper->slow_lane = true;
    helper->onTTSComplete();
    EXPECT_EQ(host.StateChanges(), (std::vector<StateChange>{{kTTSPlaying, kNormal}}));

    helper->slow_lane = false;
    Put(kWaitingForInput);
    // The first half left this flag set. Clearing it lets the check below show that the second
    // call records the finished model even where it skips the transition.
    helper->llm_done = false;
    helper->onTTSComplete();
    EXPECT_EQ(helper->GetState(), kWaitingForInput);
    EXPECT_TRUE(helper->llm_done.load());
    EXPECT_TRUE(log.Contains(LogLevel::WARN,
                             "[ai_voice_helper] onTTSComplete: unexpected state WaitingForInput, "
                             "skip TTSPlaying transition"));
}

// Playback alone does not satisfy the guard, and the assistant is waiting already. The entire log
// is compared, so one extra line would fail the test.
TEST_F(StateMachineTest, PlaybackDoneWhileWaitingOnlyLogsGuards) {
    Open();
    helper->SetTTSPlaybackDone(true);
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{
                               {LogLevel::INFO, "[ai_voice_helper] SetTTSPlaybackDone: true"},
                               {LogLevel::INFO,
                                "[ai_voice_helper] TryTransitionToWaiting: llm_done=0, tts_done=1, "
                                "state=WaitingForInput"}}));
    EXPECT_TRUE(host.StateChanges().empty());
}

TEST_F(StateMachineTest, ModelErrorResetsRoundAndLeavesBusyStates) {
    struct Case {
        std::int32_t state;
        std::vector<StateChange> expected;
    };
    // Closed and WaitingForInput have no round to leave, so the host hears nothing; the three busy
    // states go to WaitingForInput with kQuiet. The flags are cleared in all five.
    const Case cases[] = {
        {kClosed, {}},
        {kWaitingForInput, {}},
        {kSpeechInput, {{kWaitingForInput, kQuiet}}},
        {kModelResponse, {{kWaitingForInput, kQuiet}}},
        {kTTSPlaying, {{kWaitingForInput, kQuiet}}},
    };
    for (const Case& c : cases) {
        Put(c.state);
        helper->llm_done = true;
        helper->tts_done = true;
        helper->slow_lane = true;
        helper->first_chunk_received = true;
        helper->trace_send_times["t"] = 1;
        // A null error code is allowed and logged as UNKNOWN.
        helper->ResetStateAfterLLMError(nullptr, "down");
        EXPECT_EQ(host.StateChanges(), c.expected) << StateName(c.state);
        EXPECT_FALSE(helper->llm_done || helper->tts_done || helper->slow_lane ||
                     helper->first_chunk_received);
        EXPECT_TRUE(helper->trace_send_times.empty());
        EXPECT_TRUE(
            log.Contains(LogLevel::WARN, std::string("[ai_voice_helper] ResetStateAfterLLMError: "
                                                     "code=UNKNOWN, state=") +
                                             StateName(c.state) + ", message=down"));
    }
}

TEST_F(StateMachineTest, CurrentRoundByTraceId) {
    struct Case {
        const char* active;
        const char* incoming;
        bool current;
    };
    // An empty id on either side counts as the current round, so messages without a trace id are
    // not dropped. Otherwise the ids must match exactly, including case: "T1" is not "t1".
    const Case cases[] = {
        {"", "t1", true},    {"t1", "", true},    {"t1", "t1", true},
        {"t1", "t2", false}, {"t1", "T1", false},
    };
    for (const Case& c : cases) {
        helper->active_trace_id = c.active;
        EXPECT_EQ(helper->IsCurrentRound(c.incoming), c.current) << c.active << "/" << c.incoming;
    }
}

}  // namespace
}  // namespace talven::testing
