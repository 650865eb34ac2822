#include "platform/steady_sleep.h"

#include "util/clock.h"

#include <windows.h>

#include <mmsystem.h>

namespace talven::platform {
namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// One timer per sleeping thread, made on first use: high resolution where the system has it,
// else an ordinary one (its precision then follows timeBeginPeriod).
class ThreadTimer {
  public:
    ThreadTimer() {
        timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                        TIMER_ALL_ACCESS);
        if (!timer_) timer_ = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    ~ThreadTimer() {
        if (timer_) CloseHandle(timer_);
    }
    ThreadTimer(const ThreadTimer&) = delete;
    ThreadTimer& operator=(const ThreadTimer&) = delete;

    // False when the timer could not be used; the caller then sleeps by Sleep().
    bool Wait(std::int64_t duration_ns) {
        if (!timer_) return false;
        LARGE_INTEGER due;
        due.QuadPart = -(duration_ns + 99) / 100;  // relative, in 100 ns units
        if (!SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) return false;
        return WaitForSingleObject(timer_, INFINITE) == WAIT_OBJECT_0;
    }

  private:
    HANDLE timer_ = nullptr;
};

}  // namespace

void SleepUntilSteadyNs(std::int64_t deadline_ns) {
    thread_local ThreadTimer timer;
    for (;;) {
        const std::int64_t remaining = deadline_ns - SteadyNowNs();
        if (remaining <= 0) return;
        if (!timer.Wait(remaining)) {
            Sleep(static_cast<DWORD>((remaining + 999'999) / 1'000'000));
        }
    }
}

FineTimerResolution::FineTimerResolution() : raised_(timeBeginPeriod(1) == TIMERR_NOERROR) {}

FineTimerResolution::~FineTimerResolution() {
    if (raised_) timeEndPeriod(1);
}

}  // namespace talven::platform
