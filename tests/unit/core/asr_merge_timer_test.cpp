/*
 * Drives the helper's merge timer and checks what happens to an open merge window on expiry,
 * re-arming, cancelling and destruction. Most tests set the window's fields directly, arm the
 * timer in milliseconds and use the expiry log line as the signal that it has run. The fields are
 * shared with the helper, so they are touched under asr_merge_mutex, which is released before any
 * call that arms or cancels.
 */
#include "assistant_fixture.h"
#include "util/logger.h"

namespace talven::testing {
namespace {

using namespace std::chrono_literals;

using AsrMergeTimerTest = AssistantTest;

constexpr const char* kExpiredClosed = "[ai_voice_helper] ASR merge timer expired, has_new_asr=0";
constexpr const char* kExpiredOpen = "[ai_voice_helper] ASR merge timer expired, has_new_asr=1";

TEST_F(AsrMergeTimerTest, ExpiryClosesAQuietWindow) {
    {
        std::lock_guard lock(helper->asr_merge_mutex);
        helper->asr_merge_pending = true;
        helper->asr_cached_text = "A";
    }
    helper->ArmAsrMergeTimer(30);
    ASSERT_TRUE(log.WaitFor(kExpiredClosed, 2s));
    std::lock_guard lock(helper->asr_merge_mutex);
    EXPECT_FALSE(helper->asr_merge_pending);
    EXPECT_EQ(helper->asr_cached_text, "");
}

TEST_F(AsrMergeTimerTest, ExpiryKeepsTheWindowWhileTheUserSpeaks) {
    {
        std::lock_guard lock(helper->asr_merge_mutex);
        helper->asr_merge_pending = true;
        // The only difference from the quiet-window setup. With it set, expiry leaves the pending
        // flag and the cached text in place.
        helper->asr_has_new = true;
        helper->asr_cached_text = "A";
    }
    helper->ArmAsrMergeTimer(10);
    ASSERT_TRUE(log.WaitFor(
        "[ai_voice_helper] ASR merge: timer expired but user still speaking, keep waiting for "
        "definite",
        2s));
    EXPECT_TRUE(log.Contains(LogLevel::INFO, kExpiredOpen));
    std::lock_guard lock(helper->asr_merge_mutex);
    EXPECT_TRUE(helper->asr_merge_pending);
    EXPECT_EQ(helper->asr_cached_text, "A");
}

TEST_F(AsrMergeTimerTest, RearmMovesTheDeadlineAndCancelStopsIt) {
    const auto start = std::chrono::steady_clock::now();
    helper->ArmAsrMergeTimer(50);
    helper->ArmAsrMergeTimer(300);
    ASSERT_TRUE(log.WaitFor(kExpiredClosed, 2s));
    // The clock starts before either arming, so a surviving 50 ms timer would end the wait far too
    // early and fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(log.Count(kExpiredClosed), 1u);

    // The expiry line from the first half could otherwise satisfy the wait below.
    log.Clear();
    helper->ArmAsrMergeTimer(50);
    helper->CancelAsrMergeTimer();
    EXPECT_FALSE(log.WaitFor(kExpiredClosed, 300ms));
}

TEST_F(AsrMergeTimerTest, CancelLogsOnlyWhenAWindowWasOpen) {
    helper->CancelPendingASRMerge();
    EXPECT_TRUE(log.Lines().empty());
    {
        std::lock_guard lock(helper->asr_merge_mutex);
        helper->asr_merge_pending = true;
        helper->asr_cached_text = "A";
    }
    helper->CancelPendingASRMerge();
    // Comparing the whole list also fails on any extra line.
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{LogLevel::INFO,
                                                  "[ai_voice_helper] Pending ASR merge "
                                                  "cancelled"}}));
}

TEST_F(AsrMergeTimerTest, DestroyWithArmedTimerJoinsPromptly) {
    helper->ArmAsrMergeTimer(60'000);
    const auto start = std::chrono::steady_clock::now();
    helper.reset();
    // The timer still has about a minute to run, so finishing within a second shows that
    // destruction does not sit out the delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(log.Contains(LogLevel::INFO, kExpiredClosed));
}

}  // namespace
}  // namespace talven::testing
