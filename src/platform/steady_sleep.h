// Sleeps of the periodic threads, on the steady clock of util/clock.h (SteadyNowNs).
#pragma once

#include <cstdint>

namespace talven::platform {

// Sleeps one thread until absolute instants of the steady clock. Made by the thread that sleeps
// and kept for its loop: on Windows it owns that thread's waitable timer.
class SteadySleeper {
  public:
    SteadySleeper();
    ~SteadySleeper();
    SteadySleeper(const SteadySleeper&) = delete;
    SteadySleeper& operator=(const SteadySleeper&) = delete;

    // Returns at or after the steady-clock instant `deadline_ns`; at once when it has passed.
    void SleepUntil(std::int64_t deadline_ns);

#ifdef _WIN32
  private:
    void* timer_ = nullptr;  // the sleeping thread's waitable timer
#endif
};

// While it lives, the system timer runs at 1 ms resolution, so that short periodic sleeps keep
// their period (timeBeginPeriod(1)/timeEndPeriod(1) on Windows; Linux timers need nothing).
class FineTimerResolution {
  public:
    FineTimerResolution();
    ~FineTimerResolution();
    FineTimerResolution(const FineTimerResolution&) = delete;
    FineTimerResolution& operator=(const FineTimerResolution&) = delete;

    bool Raised() const { return raised_; }

  private:
    bool raised_ = false;
};

}  // namespace talven::platform
