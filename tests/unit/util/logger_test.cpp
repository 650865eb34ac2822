/*
 * Checks which outputs a log line reaches and how it looks in each. The fixture silences the
 * console and collects debug output in a vector, while callbacks receive the same lines as a level
 * and bare text. These settings belong to the single Logger instance and outlast a test, so
 * whatever points into a test has to be detached before the test ends.
 */
#include "util/logger.h"

#include "dev_service.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace talven {
namespace {

using testing::LogCapture;
using testing::LogLine;

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::Instance().SetConsoleOutput(false);
        Logger::Instance().SetDebugOutputSink(
            [this](std::string_view line) { debug_output_.emplace_back(line); });
    }
    // The sink holds a pointer to this fixture; left in place, a later log line would append to a
    // destroyed vector.
    void TearDown() override { Logger::Instance().SetDebugOutputSink(nullptr); }

    std::vector<std::string> debug_output_;
};

TEST_F(LoggerTest, DebugLineIsNeitherDeliveredNorWritten) {
    LogCapture capture;
    // Relies on a minimum level above DEBUG, which no call in these tests sets.
    Log(LogLevel::DEBUG, "[main] not shown");
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_TRUE(debug_output_.empty());
}

TEST_F(LoggerTest, CallbackReceivesLevelAndBareText) {
    LogCapture capture;
    Log(LogLevel::WARN, "[main] ", "警告 ", 42);
    Log(LogLevel::ERROR, "[main] bad");
    // The callback gets the level as a plain int, and the arguments joined with nothing between
    // them.
    EXPECT_EQ(capture.Lines(), (std::vector<LogLine>{{2, "[main] 警告 42"}, {3, "[main] bad"}}));
}

TEST_F(LoggerTest, DebugOutputWithoutTerminalHasProductTagOnly) {
    Log(LogLevel::INFO, "[ai_voice_helper] RTC version created");
    EXPECT_EQ(debug_output_,
              std::vector<std::string>{"[TALVEN] [ai_voice_helper] RTC version created\n"});
}

TEST_F(LoggerTest, ClearedCallbackStopsDeliveryButNotOutput) {
    std::vector<std::string> seen;
    // A lambda without captures converts to a plain function pointer, so the vector travels
    // through the user argument.
    Logger::Instance().SetCallback(
        [](int, const char* message, void* user) {
            static_cast<std::vector<std::string>*>(user)->push_back(message);
        },
        &seen);
    Log(LogLevel::INFO, "one");
    Logger::Instance().SetCallback(nullptr, nullptr);
    Log(LogLevel::INFO, "two");
    EXPECT_EQ(seen, std::vector<std::string>{"one"});
    EXPECT_EQ(debug_output_.size(), 2u);
}

TEST_F(LoggerTest, ConsoleLineHasStampLabelAndColour) {
    // 1970-01-01 00:00:03.042 UTC; the stamp is local time, so compare minutes and seconds.
    testing::ScopedEnv utc("TZ", "UTC");
    // Makes the C library read TZ again; a zone cached earlier could otherwise shift the hour.
    tzset();
    struct Case {
        int level;
        const char* expected;
    } cases[] = {
        {LogLevel::DEBUG, "\033[90m[00:00:03.042][DEBUG] m\033[0m\n"},
        {LogLevel::INFO, "\033[92m[00:00:03.042][INFO] m\033[0m\n"},
        {LogLevel::WARN, "\033[93m[00:00:03.042][WARN] m\033[0m\n"},
        {LogLevel::ERROR, "\033[91m[00:00:03.042][ERROR] m\033[0m\n"},
    };
    for (const Case& c : cases) {
        // 3042 ms is 3 s and 42 ms, and the milliseconds are padded to three digits: 00:00:03.042.
        EXPECT_EQ(Logger::FormatConsoleLine(c.level, "m", 3042), c.expected) << c.level;
    }
}

}  // namespace
}  // namespace talven
