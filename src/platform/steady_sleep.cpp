#include "platform/steady_sleep.h"

#include <time.h>

#include <cerrno>

namespace talven::platform {

SteadySleeper::SteadySleeper() = default;
SteadySleeper::~SteadySleeper() = default;

// The steady clock is CLOCK_MONOTONIC, so its instants serve as absolute deadlines directly.
void SteadySleeper::SleepUntil(std::int64_t deadline_ns) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

FineTimerResolution::FineTimerResolution() = default;
FineTimerResolution::~FineTimerResolution() = default;

}  // namespace talven::platform
