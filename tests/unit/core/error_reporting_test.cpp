#include "assistant_fixture.h"
#include "platform/message_window.h"
#include "util/logger.h"

#include <thread>

namespace talven::testing {
namespace {

using ErrorReportingTest = AssistantTest;

// Arguments are inserted verbatim, so a caller expecting escaped characters must pass them already
// escaped. The trailing newline is part of the expected text.
std::string VoiceErrorJson(const std::string& code, const std::string& message,
                           const std::string& module) {
    return "{\"code\":\"" + code + "\",\"message\":\"" + message + "\",\"module\":\"" + module +
           "\"}\n";
}

TEST_F(ErrorReportingTest, ErrorsQueuedBeforeThePumpArriveInOrderOnTheCreatingThread) {
    Put(kModelResponse);
    std::thread worker([&] {
        helper->PostSubsystemError("llm", "WS_CONNECTION_ERROR", "one");
        helper->PostSubsystemError("llm", "SEND_FAIL_NOT_CONNECTED",
                                   "LLM not connected, request dropped");
        helper->PostSubsystemError("llm", "PARSE_ERROR", "three");
    });
    worker.join();
    // All three posts are complete after the join, yet nothing is delivered and the state is
    // untouched until messages are dispatched.
    EXPECT_TRUE(host.VoiceErrors().empty());
    EXPECT_EQ(helper->GetState(), kModelResponse);

    EXPECT_EQ(platform::DispatchMessages(0), 3);
    EXPECT_EQ(host.VoiceErrors(),
              (std::vector<std::string>{VoiceErrorJson("WS_CONNECTION_ERROR", "one", "llm"),
                                        VoiceErrorJson("SEND_FAIL_NOT_CONNECTED",
                                                       "LLM not connected, request dropped", "llm"),
                                        VoiceErrorJson("PARSE_ERROR", "three", "llm")}));
    // Repaired three times; only the first finds a busy state.
    EXPECT_EQ(host.StateChanges(), (std::vector<StateChange>{{kWaitingForInput, kQuiet}}));
    EXPECT_EQ(log.LinesStartingWith("[ai_voice_helper] ResetStateAfterLLMError").size(), 3u);
    EXPECT_TRUE(log.Contains(LogLevel::ERROR,
                             "[ai_voice_helper] Subsystem error: module=llm, "
                             "code=PARSE_ERROR, message=three"));
}

// A model error's message may quote what the peer sent: both lines of its repair carry it
// escaped.
TEST_F(ErrorReportingTest, ModelErrorMessageReachesTheLogEscaped) {
    Put(kModelResponse);
    helper->PostSubsystemError("llm", "PARSE_ERROR", "bad\nline\x01");
    platform::DispatchMessages(0);
    EXPECT_TRUE(log.Contains(LogLevel::ERROR,
                             "[ai_voice_helper] Subsystem error: module=llm, code=PARSE_ERROR, "
                             "message=bad\\nline\\x01"));
    EXPECT_TRUE(log.Contains(LogLevel::WARN,
                             "[ai_voice_helper] ResetStateAfterLLMError: code=PARSE_ERROR, "
                             "state=ModelResponse, message=bad\\nline\\x01"));
}

TEST_F(ErrorReportingTest, ErrorPostedBeforeDestroyIsNeverDelivered) {
    helper->PostSubsystemError("llm", "WS_CONNECTION_ERROR", "late");
    helper.reset();
    // A count of zero shows that no message for the destroyed helper is left to run. The recorder
    // belongs to the fixture and outlives the helper, so it can still be inspected.
    EXPECT_EQ(platform::DispatchMessages(0), 0);
    EXPECT_TRUE(host.VoiceErrors().empty());
}

TEST_F(ErrorReportingTest, OtherModulesAndMissingNamesAreDeliveredWithoutRepair) {
    Put(kTTSPlaying);
    // Holds real quotes, a newline and a backslash, each of which must come out as a two-character
    // JSON escape, while the non-ASCII text passes through unchanged.
    helper->PostSubsystemError("tts", "X", "say \"hi\"\n\\ 中文");
    // A null module is reported as "unknown" and a null code as "UNKNOWN"; the empty message stays
    // empty.
    helper->PostSubsystemError(nullptr, nullptr, "");
    platform::DispatchMessages(0);
    EXPECT_EQ(host.VoiceErrors(),
              (std::vector<std::string>{VoiceErrorJson("X", "say \\\"hi\\\"\\n\\\\ 中文", "tts"),
                                        VoiceErrorJson("UNKNOWN", "", "unknown")}));
    EXPECT_EQ(helper->GetState(), kTTSPlaying);
}

TEST_F(ErrorReportingTest, WithoutCallbackTheErrorIsStillLoggedAndRepaired) {
    // Detaches the recorder that Create attached, so the log and the state are the only evidence
    // left.
    helper->SetVoiceErrorCallback(nullptr, nullptr);
    Put(kModelResponse);
    helper->PostSubsystemError("llm", "PARSE_ERROR", "bad");
    platform::DispatchMessages(0);
    EXPECT_EQ(helper->GetState(), kWaitingForInput);
    EXPECT_TRUE(log.Contains(LogLevel::ERROR,
                             "[ai_voice_helper] Subsystem error: module=llm, code=PARSE_ERROR, "
                             "message=bad"));
}

TEST_F(ErrorReportingTest, ErrorInWaitingForInputLeavesStateAlone) {
    Open();
    helper->PostSubsystemError("llm", "PARSE_ERROR", "bad");
    platform::DispatchMessages(0);
    EXPECT_EQ(host.VoiceErrors().size(), 1u);
    // The helper is already in the state a repair would lead to, so the error reaches the host
    // without a state change.
    EXPECT_TRUE(host.StateChanges().empty());
}

TEST_F(ErrorReportingTest, InvalidWindowDropsTheError) {
    Put(kModelResponse);
    // Only the window goes away; the helper stays alive and must notice this when posting.
    platform::DestroyMessageWindow(helper->window());
    helper->PostSubsystemError("llm", "PARSE_ERROR", "bad");
    // Put cleared the log, so this warning is the sole output: the error is not kept for later,
    // and its details appear in the warning instead.
    EXPECT_EQ(log.Lines(),
              (std::vector<LogLine>{{LogLevel::WARN,
                                     "[ai_voice_helper] PostSubsystemError dropped, window "
                                     "invalid: module=llm, code=PARSE_ERROR, message=bad"}}));
    EXPECT_EQ(helper->GetState(), kModelResponse);
}

TEST_F(ErrorReportingTest, ErrorStaysQueuedWhenPostingFails) {
    // Fills the queue to its limit with filler messages, so that the helper's own post is the one
    // that fails.
    for (std::size_t i = 0; i < platform::kMaxQueuedMessages; ++i) {
        ASSERT_TRUE(platform::PostMessageToWindow(helper->window(), platform::kWmUser, 0, 0));
    }
    helper->PostSubsystemError("net", "A", "first");
    EXPECT_TRUE(log.Contains(LogLevel::WARN,
                             "[ai_voice_helper] PostSubsystemError: PostMessage failed, "
                             "error=1816"));
    platform::DispatchMessages(0);
    // Dispatching removed only filler. The first error is still stored, but no message has told
    // the helper to deliver it.
    EXPECT_TRUE(host.VoiceErrors().empty());
    // There is room again, so this post succeeds, and its single message delivers both errors,
    // oldest first.
    helper->PostSubsystemError("net", "B", "second");
    platform::DispatchMessages(0);
    EXPECT_EQ(host.VoiceErrors(), (std::vector<std::string>{VoiceErrorJson("A", "first", "net"),
                                                            VoiceErrorJson("B", "second", "net")}));
}

}  // namespace
}  // namespace talven::testing
