// What the fuzz targets share: a quiet log and an assistant whose timers never fire on their own
// while a target runs.
#pragma once

#include "core/ai_voice_helper.h"
#include "util/logger.h"

#include <chrono>
#include <cstdlib>
#include <memory>

namespace talven::fuzz {

// Every line is still composed (DEBUG and up), so the formatting of hostile text is exercised,
// but nothing reaches the terminal.
inline void SilenceLog() {
    Logger& logger = Logger::Instance();
    logger.SetConsoleOutput(false);
    logger.SetDebugOutputSink(nullptr);
    logger.SetCallback([](int, const char*, void*) {}, nullptr);
    logger.SetMinLevel(LogLevel::DEBUG);
}

// Idle timeouts and the ASR merge window far beyond any run, so what an input does depends on
// the input alone.
inline CoreTimings QuietTimings() {
    CoreTimings timings;
    timings.idle_check_period = std::chrono::hours(1);
    timings.idle_notice_after = std::chrono::hours(2);
    timings.idle_close_after = std::chrono::hours(3);
    timings.asr_merge_window = std::chrono::hours(1);
    return timings;
}

// One assistant for the whole run, created on first use and destroyed (its threads joined) when
// the process exits normally.
inline ai_voice_helper& Assistant() {
    static std::unique_ptr<ai_voice_helper> helper = [] {
        SilenceLog();
        return std::make_unique<ai_voice_helper>(QuietTimings());
    }();
    return *helper;
}

// Stops the run at once when an invariant of the code under test does not hold.
#define TALVEN_FUZZ_CHECK(condition) \
    do {                             \
        if (!(condition)) {          \
            __builtin_trap();        \
        }                            \
    } while (0)

}  // namespace talven::fuzz
