/*
 * Checks that an armed test point holds the thread reaching it until release or disarming, and
 * that waiting on an unreached point times out. The parking cases need TALVEN_TEST_POINTS defined;
 * the timeout case does not.
 */
#include "util/test_point.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace talven::test_point {
namespace {

#if defined(TALVEN_TEST_POINTS)
TEST(TestPoint, ParksTheThreadThatReachesAnArmedPointUntilReleased) {
    ParkAt park("test_point.parks");
    std::atomic<bool> passed{false};
    std::thread thread([&] {
        TALVEN_TEST_POINT("test_point.parks");
        passed = true;
    });
    ASSERT_TRUE(park.WaitUntilParked());
    // No race here: the wait above returned with the thread held before its store.
    EXPECT_FALSE(passed.load());
    park.Release();
    thread.join();
    EXPECT_TRUE(passed.load());
    // Once released, the point lets everyone through.
    TALVEN_TEST_POINT("test_point.parks");
}

TEST(TestPoint, DisarmingReleasesAParkedThreadAndOtherPointsNeverPark) {
    // Declared outside the block so it outlives the ParkAt, whose destruction must free it before
    // join.
    std::thread thread;
    {
        ParkAt park("test_point.disarm");
        thread = std::thread([] {
            TALVEN_TEST_POINT("test_point.other");
            TALVEN_TEST_POINT("test_point.disarm");
        });
        ASSERT_TRUE(park.WaitUntilParked());
    }
    thread.join();
}
#endif

TEST(TestPoint, WaitRunsOutWhenNothingReachesThePoint) {
    ParkAt park("test_point.never");
    EXPECT_FALSE(park.WaitUntilParked(std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace talven::test_point
