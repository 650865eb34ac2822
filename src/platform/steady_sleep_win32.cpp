#include "platform/steady_sleep.h"

#include "util/clock.h"

#include <windows.h>

#include <mmsystem.h>

namespace talven::platform {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// The timer belongs to the sleeper, not to a thread_local: the C++ runtime runs thread_local
// destructors at thread exit under winpthreads' thread lock and then calls FreeLibrary, which
// waits for the loader lock, while another thread leaving the process holds the loader lock and
// waits for winpthreads' thread lock. The two exits then never end, nor does a join of either.
SteadySleeper::SteadySleeper() {
    // High resolution where the system has it, else an ordinary one (its precision then follows
    // timeBeginPeriod).
    timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                    TIMER_ALL_ACCESS);
    if (!timer_) timer_ = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
}

SteadySleeper::~SteadySleeper() {
    if (timer_) CloseHandle(timer_);
}

void SteadySleeper::SleepUntil(std::int64_t deadline_ns) {
    for (;;) {
        const std::int64_t remaining = deadline_ns - SteadyNowNs();
        if (remaining <= 0) return;
        bool waited = false;
        if (timer_) {
            LARGE_INTEGER due;
            due.QuadPart = -(remaining + 99) / 100;  // relative, in 100 ns units
            waited = SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE) &&
                     WaitForSingleObject(timer_, INFINITE) == WAIT_OBJECT_0;
        }
        if (!waited) Sleep(static_cast<DWORD>((remaining + 999'999) / 1'000'000));
    }
}

FineTimerResolution::FineTimerResolution() : raised_(timeBeginPeriod(1) == TIMERR_NOERROR) {}

FineTimerResolution::~FineTimerResolution() {
    if (raised_) timeEndPeriod(1);
}

}  // namespace talven::platform
