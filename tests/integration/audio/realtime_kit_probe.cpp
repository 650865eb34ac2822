// Raises one thread the way the library's audio threads raise themselves and prints what it got,
// then what was left after the raise was given back:
//   held realtime=<0|1> rtkit=<0|1> raised=<0|1> policy=<n> priority=<n> nice=<n> rttime_max=<n>
//   took_us=<how long the raise took>
//   restored policy=<n> nice=<n>
// The library's log lines come out as "log <line>". Run under another user by the tests.
#include "platform/audio/thread_priority.h"
#include "util/logger.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

namespace {

struct Scheduling {
    int policy = -1;
    int priority = -1;
    int nice = 0;
};

Scheduling Current() {
    Scheduling now;
    // The kernel's view, not glibc's cache of what this thread last set itself.
    now.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    sched_param param{};
    if (sched_getparam(0, &param) == 0) now.priority = param.sched_priority;
    now.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    return now;
}

}  // namespace

int main() {
    talven::Logger::Instance().SetDebugOutputSink([](std::string_view line) {
        std::printf("log %.*s", static_cast<int>(line.size()), line.data());
        std::fflush(stdout);
    });
    std::thread audio([] {
        {
            const auto start = std::chrono::steady_clock::now();
            const talven::platform::AudioThreadPriority priority;
            const auto took = std::chrono::steady_clock::now() - start;
            const Scheduling held = Current();
            rlimit run_time{};
            getrlimit(RLIMIT_RTTIME, &run_time);
            std::printf(
                "held realtime=%d rtkit=%d raised=%d policy=%d priority=%d nice=%d "
                "rttime_max=%lld\n",
                priority.RealTime(), priority.ByRealtimeKit(), priority.Raised(), held.policy,
                held.priority, held.nice,
                run_time.rlim_max == RLIM_INFINITY ? -1LL
                                                   : static_cast<long long>(run_time.rlim_max));
            std::printf("took_us=%lld\n",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        }
        const Scheduling restored = Current();
        std::printf("restored policy=%d nice=%d\n", restored.policy, restored.nice);
    });
    audio.join();
    return 0;
}
