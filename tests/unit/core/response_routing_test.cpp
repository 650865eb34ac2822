/*
 * Feeds JSON messages to onLLMResponse and checks what the host's LLM callback receives, which
 * state changes follow and what is logged. A test usually puts the assistant in a state, sets the
 * trace id or done flags by hand, calls Route, and then reads the results straight away. The
 * callback registered in SetUp stores each payload together with the state at that moment, so
 * tests can tell whether a transition came before or after delivery. The last two tests leave this
 * path and check the passthrough rule matcher and the session data added to outgoing queries.
 */
#include "assistant_fixture.h"
#include "core/passthrough_rules.h"
#include "llm/llm_response.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/logger.h"

namespace talven::testing {
namespace {

class ResponseRoutingTest : public AssistantTest {
  protected:
    // The base SetUp has to run first because it provides the helper used here. The log is cleared
    // at the end so that the line from registering the callback does not show up in the tests.
    void SetUp() override {
        AssistantTest::SetUp();
        helper->SetLLMCallback(
            [](const char* json, void* user) {
                auto* self = static_cast<ResponseRoutingTest*>(user);
                self->delivered.emplace_back(json);
                // The state is read inside the callback, while delivery is still going on, because
                // afterwards it would no longer show the order of transition and delivery.
                self->state_at_delivery.push_back(self->helper->GetState());
            },
            this);
        log.Clear();
    }

    void Route(const std::string& json) { helper->onLLMResponse(ParseResponse(json)); }

    // Parses the i-th payload for tests that look at single members. A missing index throws from
    // at(), and text that does not parse fails the test and is printed.
    Json::Value Delivered(std::size_t i) {
        Json::Value v;
        EXPECT_TRUE(ParseJson(delivered.at(i), v)) << delivered.at(i);
        return v;
    }

    std::vector<std::string> delivered;
    std::vector<int> state_at_delivery;
};

// These messages reach the host in whatever state the row names, even Closed, and leave that state
// as it was. The payload repeats the known members and puts the full message under raw. Without a
// type the payload has an empty one, except that sensitive_info yields "sensitive_word_hit".
TEST_F(ResponseRoutingTest, PassThroughKindsReachTheHostAsTheyAre) {
    struct Case {
        std::int32_t state;
        const char* message;
        const char* delivered;
    };
    const Case cases[] = {
        {kClosed, R"({"type":"report","x":1})",
         R"({"raw":{"type":"report","x":1},"type":"report"})"},
        {kClosed, R"({"send_client_popup":"p","conversation_id":"c"})",
         R"({"conversation_id":"c","raw":{"conversation_id":"c","send_client_popup":"p"},"send_client_popup":"p","type":""})"},
        {kTTSPlaying, R"({"send_client_popup":"p","type":"t"})",
         R"({"raw":{"send_client_popup":"p","type":"t"},"send_client_popup":"p","type":"t"})"},
        {kModelResponse, R"({"sensitive_info":"bad word"})",
         R"({"raw":{"sensitive_info":"bad word"},"sensitive_info":"bad word","type":"sensitive_word_hit"})"},
        {kModelResponse, R"({"type":"card","id":3})",
         R"({"raw":{"id":3,"type":"card"},"type":"card"})"},
    };
    for (const Case& c : cases) {
        Put(c.state);
        delivered.clear();
        Route(c.message);
        EXPECT_EQ(delivered, std::vector<std::string>{c.delivered}) << c.message;
        EXPECT_EQ(helper->GetState(), c.state);
    }
}

// A message with a type but no content, arriving while the assistant waits, starts a new round and
// is delivered.
TEST_F(ResponseRoutingTest, TypedMessageWhileWaitingOpensARound) {
    Open();
    // Set to true beforehand so that the reset to false by the new round can be seen.
    helper->llm_done = true;
    Route(R"({"type":"card"})");
    EXPECT_EQ(host.StateChanges(), (std::vector<StateChange>{{kModelResponse, kNormal}}));
    EXPECT_FALSE(helper->llm_done.load());
    EXPECT_TRUE(helper->tts_done.load());
    EXPECT_EQ(delivered.size(), 1u);
}

// Answers are dropped in Closed, and also when their trace id belongs to a round the user closed
// by hand.
TEST_F(ResponseRoutingTest, ClosedAssistantAndStaleRoundsDropAnswers) {
    Route(R"({"content":"late"})");
    EXPECT_TRUE(
        log.Contains(LogLevel::WARN, "[ai_voice_helper] onLLMResponse ignored, in Closed state"));

    Put(kModelResponse);
    helper->active_trace_id = "t1";
    helper->OnManualClose();
    // Being back in ModelResponse does not make t1 valid again; the stale id alone is enough to
    // drop its answer.
    Put(kModelResponse);
    Route(R"({"content":"late","trace_id":"t1"})");
    EXPECT_TRUE(log.Contains(LogLevel::WARN,
                             "[ai_voice_helper] onLLMResponse ignored, stale trace_id: t1"));
    Route(R"({"content":"new","trace_id":"t2"})");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(Delivered(0)["content"].asString(), "new");
}

// Optional members such as emotion or plan_id are left out when the message lacks them, whereas
// content, is_done, raw, reasoning_content and type appear in both payloads. lane_type is lifted
// out of lane_info. Keys come out sorted, which makes comparing the exact text possible.
TEST_F(ResponseRoutingTest, AnswerPieceCarriesOnlyTheMembersThatAreSet) {
    Put(kModelResponse);
    Route(
        R"({"content":"hi","emotion":"happy","multimodal":{"a":1},"lane_info":{"lane_type":"fast"},"plan_id":"p"})");
    Route("{\"content\":\"x\"}");
    EXPECT_EQ(
        delivered.at(0),
        R"({"content":"hi","emotion":"happy","is_done":false,"lane_type":"fast","multimodal":{"a":1},"plan_id":"p","raw":{"content":"hi","emotion":"happy","lane_info":{"lane_type":"fast"},"multimodal":{"a":1},"plan_id":"p"},"reasoning_content":"","type":""})");
    EXPECT_EQ(
        delivered.at(1),
        R"({"content":"x","is_done":false,"raw":{"content":"x"},"reasoning_content":"","type":""})");
    EXPECT_TRUE(log.Contains(LogLevel::INFO, "[ai_voice_helper] llm_callback_: " + delivered[1]));
}

// Content of up to ten characters is delivered whole, and eleven characters are split.
TEST_F(ResponseRoutingTest, LongContentIsSplitIntoRunsOfTwoCharacters) {
    Put(kModelResponse);
    Route(R"({"content":"一二三四五六七八九十"})");
    EXPECT_EQ(delivered.size(), 1u);

    delivered.clear();
    // Characters are counted, not bytes: these eleven take 33 bytes in UTF-8 but are logged as
    // chars=11. Runs of two give five pairs and one single character, so six deliveries.
    Route(R"({"content":"一二三四五六七八九十壹","trace_id":"t"})");
    EXPECT_TRUE(log.Contains(LogLevel::INFO,
                             "[ai_voice_helper] Large content detected (chars=11), splitting into "
                             "chunks"));
    const char* runs[] = {"一二", "三四", "五六", "七八", "九十", "壹"};
    ASSERT_EQ(delivered.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        const Json::Value piece = Delivered(i);
        EXPECT_EQ(piece["content"].asString(), runs[i]);
        // The copy under raw is cut to the same run, while its other members, such as trace_id,
        // are repeated in every piece.
        EXPECT_EQ(piece["raw"]["content"].asString(), runs[i]);
        EXPECT_EQ(piece["raw"]["trace_id"].asString(), "t");
        EXPECT_FALSE(piece["is_done"].asBool());
    }
}

// The state moves to TTSPlaying before the host hears of the end, so a host that asks for the
// state inside its callback already gets the new one.
TEST_F(ResponseRoutingTest, DoneOfTheCurrentRoundEndsTheModelHalfBeforeDelivery) {
    Put(kModelResponse);
    helper->active_trace_id = "t1";
    Route(R"({"content":"[done]","trace_id":"t1"})");
    EXPECT_EQ(helper->GetState(), kTTSPlaying);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(state_at_delivery[0], kTTSPlaying);
    EXPECT_TRUE(Delivered(0)["is_done"].asBool());
}

// A [done] with trace id t1 must not end the round t2 that has taken its place, so it is neither
// delivered nor allowed to change the state.
TEST_F(ResponseRoutingTest, DoneOfASupersededRoundIsDropped) {
    Put(kModelResponse);
    helper->active_trace_id = "t2";
    Route(R"({"content":"[done]","trace_id":"t1"})");
    EXPECT_EQ(helper->GetState(), kModelResponse);
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(log.Contains(LogLevel::WARN,
                             "[ai_voice_helper] drop [done] from superseded round, trace_id=t1"));
}

TEST_F(ResponseRoutingTest, TextOutsideARoundIsDroppedUnlessItRecoversTheRound) {
    Open();
    helper->active_trace_id = "t1";
    // With the model half marked as done, text that arrives while waiting counts as late and is
    // dropped.
    helper->llm_done = true;
    Route(R"({"content":"x","trace_id":"t1"})");
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(log.Contains(LogLevel::WARN,
                             "[ai_voice_helper] onLLMResponse dropped, not in "
                             "ModelResponse/TTSPlaying state, current: WaitingForInput, "
                             "trace_id=t1, type=, is_done=0"));
    // With llm_done false the same message is taken as part of an unfinished round: the state
    // returns to ModelResponse and the text is delivered.
    helper->llm_done = false;
    Route(R"({"content":"x","trace_id":"t1"})");
    EXPECT_EQ(host.StateChanges(), (std::vector<StateChange>{{kModelResponse, kNormal}}));
    EXPECT_EQ(delivered.size(), 1u);
}

// A slow_lane message that names a plan sets slow_lane and leaves it set for the messages after
// it. Its text is delivered although the assistant is only waiting for input.
TEST_F(ResponseRoutingTest, SlowLaneWithAPlanPersistsAndBypassesTheStateCheck) {
    Open();
    Route(R"({"content":"a","lane_info":{"lane_type":"slow_lane"},"plan_id":"p","trace_id":"x"})");
    helper->llm_done = true;  // keep the recovery of step 8 out of it
    EXPECT_TRUE(helper->slow_lane.load());
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(
        log.Contains(LogLevel::INFO, "[ai_voice_helper] slow lane entered (lane_type=slow_lane)"));
    // A message from another lane ends the slow lane.
    Route(R"({"content":"b","lane_info":{"lane_type":"fast"}})");
    EXPECT_FALSE(helper->slow_lane.load());
    EXPECT_TRUE(
        log.Contains(LogLevel::INFO, "[ai_voice_helper] slow lane exited (lane_type=fast)"));
}

// Without a plan_id the flag is set for this message, which is delivered, and is then cleared
// again, so both log lines come from a single Route call.
TEST_F(ResponseRoutingTest, SlowLaneWithoutAPlanLastsOneMessage) {
    Put(kModelResponse);
    Route(R"({"content":"a","lane_info":{"lane_type":"slow_lane"}})");
    EXPECT_FALSE(helper->slow_lane.load());
    EXPECT_EQ(delivered.size(), 1u);
    const auto lines = log.LinesStartingWith("[ai_voice_helper] slow lane");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "[ai_voice_helper] slow lane entered (lane_type=slow_lane)");
    EXPECT_EQ(lines[1].message,
              "[ai_voice_helper] slow lane cleared (plan_id empty, lane_type=slow_lane)");
}

TEST_F(ResponseRoutingTest, SlowLaneTextPreemptsSpeech) {
    Put(kTTSPlaying);
    // Both flags are set by hand to stand for an earlier slow-lane answer whose text is complete
    // and still being spoken.
    helper->slow_lane = true;
    helper->llm_done = true;
    Route(R"({"content":"new","lane_info":{"lane_type":"slow_lane"},"plan_id":"p"})");
    // New text takes the round back from TTSPlaying to ModelResponse, and llm_done is reset
    // because more text may follow.
    EXPECT_EQ(host.StateChanges(), (std::vector<StateChange>{{kModelResponse, kNormal}}));
    EXPECT_FALSE(helper->llm_done.load());
    EXPECT_TRUE(
        log.Contains(LogLevel::INFO, "[ai_voice_helper] 慢车道抢占: 新文本到达，打断当前TTS播放"));
}

TEST_F(ResponseRoutingTest, Signals) {
    struct Case {
        std::int32_t state;
        const char* message;
        bool quit_suppressed;
        std::vector<StateChange> changes;
        std::size_t deliveries;
    };
    // stop and an ordinary action such as open_map end the round quietly in WaitingForInput, and
    // quit closes the assistant. A suppressed quit and is_question change nothing.
    const std::vector<Case> cases = {
        {kTTSPlaying, R"({"send_client_action":"stop"})", false, {{kWaitingForInput, kQuiet}}, 0},
        {kModelResponse, R"({"send_client_action":"quit"})", false, {{kClosed, kNormal}}, 0},
        {kTTSPlaying, R"({"send_client_action":"quit"})", true, {}, 0},
        {kModelResponse,
         R"({"send_client_action":"open_map","content":"ok"})",
         false,
         {{kWaitingForInput, kQuiet}},
         0},
        {kModelResponse, R"({"send_client_action":"is_question"})", false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Set for every case, so the suppression from the third row does not carry over into the
        // later ones.
        helper->SetSignalSuppressed("quit", c.quit_suppressed);
        Put(c.state);
        delivered.clear();
        Route(c.message);
        EXPECT_EQ(host.StateChanges(), c.changes);
    }
    // The action's piece still reaches the host, after the round ended, with the action in it.
    Put(kModelResponse);
    delivered.clear();
    // This content has eleven characters, which would be split in a plain answer, but with an
    // action it arrives as one piece.
    Route(R"({"send_client_action":"open_map","content":"一二三四五六七八九十壹"})");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(state_at_delivery[0], kWaitingForInput);
    EXPECT_EQ(Delivered(0)["send_client_action"].asString(), "open_map");
}

TEST_F(ResponseRoutingTest, IsQuestionLeavesNoTrace) {
    Put(kModelResponse);
    Route(R"({"send_client_action":"is_question","content":"x"})");
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(log.LinesStartingWith("[ai_voice_helper]").empty());
}

// The send time stored for a trace id is used up by its first piece with content. The empty piece
// leaves it in place, "a" takes it and logs the latency, and "b" finds nothing left to measure.
TEST_F(ResponseRoutingTest, FirstTokenLatencyIsTakenOnceAtTheFirstPieceWithContent) {
    Put(kModelResponse);
    {
        // The inner block releases the lock before Route runs, since handling the response removes
        // the entry from this same map.
        std::lock_guard lock(helper->trace_send_times_mutex);
        helper->trace_send_times["t1"] = SteadyNowNs();
    }
    Route(R"({"content":"","trace_id":"t1"})");
    Route(R"({"content":"a","trace_id":"t1"})");
    Route(R"({"content":"b","trace_id":"t1"})");
    EXPECT_EQ(log.LinesStartingWith("[ai_voice_helper] LLM first token latency: ").size(), 1u);
    EXPECT_EQ(log.Count("[ai_voice_helper] LLM first chunk received"), 1u);
    EXPECT_TRUE(helper->trace_send_times.empty());
}

// Both members must be strings with exactly these values, and further members such as q do not
// matter. A type given as an array, or a message that is not an object, gives -1.
TEST(PassthroughRules, OnlyTheResearchReportInstructionMatches) {
    struct Case {
        const char* json;
        int index;
    };
    const Case cases[] = {
        {R"({"type":"instruction","instruction_info":"research_report","q":"x"})", 0},
        {R"({"type":"instruction","instruction_info":"other"})", -1},
        {R"({"type":"instruction"})", -1},
        {R"({"type":["instruction"],"instruction_info":"research_report"})", -1},
        {R"(["type","instruction"])", -1},
    };
    for (const Case& c : cases) {
        Json::Value v;
        ASSERT_TRUE(ParseJson(c.json, v));
        std::string label;
        EXPECT_EQ(MatchPassthroughRule(v, label), c.index) << c.json;
        // The label is checked only for a match, where it lists the members and values that
        // matched.
        if (c.index == 0) {
            EXPECT_EQ(label, "type=instruction,instruction_info=research_report");
        }
    }
}

using RtcInfoTest = AssistantTest;

// The host's own rtc_info is replaced as a whole, not merged, so its x disappears. The result ends
// with a newline and keeps non-ASCII text unescaped.
TEST_F(RtcInfoTest, SessionIdentityReplacesTheHostsRtcInfo) {
    helper->uid = "u";
    helper->game_id = "g";
    helper->room_id = "r";
    helper->round_id = 7;
    EXPECT_EQ(helper->AddRtcInfo(R"({"q":"中","rtc_info":{"x":1}})"),
              "{\"q\":\"中\",\"rtc_info\":{\"game_id\":\"g\",\"room_id\":\"r\",\"round_id\":7,"
              "\"user_id\":\"u\"}}\n");
    // Input that is empty, not JSON, or JSON other than an object is discarded, and the result is
    // an object holding rtc_info alone.
    for (const char* odd : {"", "not json", "[1]", "3"}) {
        EXPECT_EQ(helper->AddRtcInfo(odd),
                  "{\"rtc_info\":{\"game_id\":\"g\",\"room_id\":\"r\",\"round_id\":7,"
                  "\"user_id\":\"u\"}}\n")
            << odd;
    }
}

}  // namespace
}  // namespace talven::testing
