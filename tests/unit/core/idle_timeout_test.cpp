/*
 * Checks how a helper left in kWaitingForInput first sends an idle notice and later closes itself.
 * One test runs with the default timings; the others use shortened ones and cover holding the
 * timeout off, restarting it and leaving the state. Progress is observed through recorded state
 * changes and log lines, so each test waits for an event with a limit instead of sleeping for a
 * fixed time.
 */
#include "assistant_fixture.h"
#include "util/logger.h"

#include <thread>

namespace talven::testing {
namespace {

using namespace std::chrono_literals;

using IdleTimeoutTest = AssistantTest;

// Real constants: the notice within a check period after 5 s, the close after 10 s.
TEST_F(IdleTimeoutTest, NoticeAfterFiveSecondsAndCloseAfterTen) {
    // Taken before the state is entered, so the measured times cannot fall short of the real
    // delays. The upper limits leave 1.5 s beyond each mark.
    const auto start = std::chrono::steady_clock::now();
    helper->ChangeState(kWaitingForInput, kNormal);
    ASSERT_TRUE(host.WaitForStateChange({kWaitingForInput, kIdleNotice}, 7s));
    const auto notice = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(host.WaitForStateChange({kClosed, kIdleClose}, 7s));
    const auto close = std::chrono::steady_clock::now() - start;
    EXPECT_GE(notice, 5s);
    EXPECT_LT(notice, 6500ms);
    EXPECT_GE(close, 10s);
    EXPECT_LT(close, 11500ms);
    EXPECT_EQ(host.StateChanges(), (std::vector<StateChange>{{kWaitingForInput, kNormal},
                                                             {kWaitingForInput, kIdleNotice},
                                                             {kClosed, kIdleClose}}));
    EXPECT_TRUE(
        log.Contains(LogLevel::INFO, "[ai_voice_helper] First timeout (13s): notifying proxy"));
    EXPECT_TRUE(log.Contains(LogLevel::INFO,
                             "[ai_voice_helper] Second timeout (18s): closing voice assistant"));
    EXPECT_FALSE(helper->vad_timeout_enabled.load());
}

class ShortIdleTimeoutTest : public AssistantTest {
  protected:
    // Replaces the base SetUp, so the helper is built once, with these timings. The close still
    // comes at twice the notice delay, as with 5 s and 10 s, but a full cycle takes about 300 ms.
    void SetUp() override {
        CoreTimings timings;
        timings.idle_check_period = 20ms;
        timings.idle_notice_after = 150ms;
        timings.idle_close_after = 300ms;
        Create(timings);
    }
};

TEST_F(ShortIdleTimeoutTest, HeldOffBySuppressionAndSlowLane) {
    struct Case {
        const char* name;
        std::function<void(bool)> hold;
        const char* line;
    };
    const Case cases[] = {
        {"suppressed", [&](bool on) { helper->SetVADTimeoutSuppressed(on); },
         "[ai_voice_helper] OnVADTimeout suppressed (large panel open)"},
        {"slow lane", [&](bool on) { helper->slow_lane = on; },
         "[ai_voice_helper] OnVADTimeout ignored, in slow lane"},
    };
    for (const Case& c : cases) {
        // Also forgets the idle close that ended the previous case, which would otherwise satisfy
        // this case's final wait immediately.
        Put(kClosed);
        // The hold is in place before the state is entered, so no part of the idle period runs
        // without it.
        c.hold(true);
        helper->ChangeState(kWaitingForInput, kNormal);
        // Several held-off periods pass without a notice or a close.
        ASSERT_TRUE(log.WaitFor(c.line, 2s)) << c.name;
        while (log.Count(c.line) < 3) ASSERT_TRUE(log.WaitFor(c.line, 2s));
        EXPECT_EQ(helper->GetState(), kWaitingForInput) << c.name;
        EXPECT_EQ(host.StateChanges(), (std::vector<StateChange>{{kWaitingForInput, kNormal}}));
        c.hold(false);
        // Nothing re-enters the state here; releasing the hold is enough for the pending idle
        // period to run on to its close.
        ASSERT_TRUE(host.WaitForStateChange({kClosed, kIdleClose}, 2s)) << c.name;
    }
}

TEST_F(ShortIdleTimeoutTest, ActivityAfterNoticeStartsANewPeriod) {
    helper->ChangeState(kWaitingForInput, kNormal);
    ASSERT_TRUE(host.WaitForStateChange({kWaitingForInput, kIdleNotice}, 2s));
    helper->ResetTimeoutTimer();
    // Without this the wait below would match the first notice and return at once.
    host.ClearStateChanges();
    // The next event is a fresh notice, not the close.
    ASSERT_TRUE(host.WaitForStateChange({kWaitingForInput, kIdleNotice}, 2s));
    // Only the first entry is compared, because the close may already have been recorded behind
    // it.
    EXPECT_EQ(host.StateChanges().front(), (StateChange{kWaitingForInput, kIdleNotice}));
}

TEST_F(ShortIdleTimeoutTest, LeavingWaitingForInputBeforeTheNoticeCancelsIt) {
    helper->ChangeState(kWaitingForInput, kNormal);
    helper->ChangeState(kModelResponse, kNormal);
    EXPECT_FALSE(helper->first_timeout_fired.load());
    // Detection stays off however long the round takes: no notice comes.
    EXPECT_FALSE(host.WaitForStateChange({kWaitingForInput, kIdleNotice}, 500ms));
    // Held-off timeouts log with this prefix too, so an empty result also rules out one that came
    // due and was merely ignored.
    EXPECT_TRUE(log.LinesStartingWith("[ai_voice_helper] OnVADTimeout").empty());
}

}  // namespace
}  // namespace talven::testing
