#include "platform/audio/thread_priority.h"

#include "platform/audio/realtime_kit.h"
#include "util/logger.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace talven::platform {
namespace {

// A low real-time priority, as sound servers use for their own threads: above every ordinary
// thread, below the kernel's and the system's interrupt threads.
constexpr int kAudioRealTimePriority = 5;
// What audio servers use when they cannot get a real-time class; high enough to beat ordinary
// work, without the risk of starving the machine that a real-time class carries.
constexpr int kAudioNice = -11;

id_t ThreadId() {
    return static_cast<id_t>(syscall(SYS_gettid));
}

// The real-time priority this process may take: any for root, up to RLIMIT_RTPRIO otherwise.
int PermittedRealTimePriority() {
    if (geteuid() == 0) return kAudioRealTimePriority;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0) return 0;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kAudioRealTimePriority));
}

// The calling thread's scheduling policy, or -1.
int CurrentPolicy() {
    const int policy = sched_getscheduler(0);
    return policy < 0 ? -1 : policy & ~SCHED_RESET_ON_FORK;
}

bool InRealTimeClass(int policy) {
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// The service's refusal is the same for every audio thread: each kind is logged once per
// process.
std::atomic<bool> real_time_refusal_logged{false};
std::atomic<bool> high_priority_refusal_logged{false};

void LogRealtimeKitRefusal(std::atomic<bool>& logged, const char* what, const std::string& reason) {
    if (logged.exchange(true)) return;
    Log(LogLevel::WARN, "[audio] RealtimeKit did not grant ", what, ": ", reason);
}

}  // namespace

bool RealtimeKitAllowed() {
    const char* setting = std::getenv("TALVEN_REALTIME_KIT");
    return setting != nullptr && std::strcmp(setting, "1") == 0;
}

void UseOrdinaryPriority() {
    if (InRealTimeClass(CurrentPolicy())) {
        sched_param ordinary{};
        // Without the reset-on-fork flag a raise may have set, the change would be refused.
        if (pthread_setschedparam(pthread_self(), SCHED_OTHER | SCHED_RESET_ON_FORK, &ordinary) !=
            0) {
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
        }
    }
    errno = 0;
    const int process_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (process_nice == -1 && errno != 0) return;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, ThreadId());
    if (errno == 0 && nice < process_nice) setpriority(PRIO_PROCESS, ThreadId(), process_nice);
}

AudioThreadPriority::AudioThreadPriority() {
    // The kernel's own view: glibc's pthread_getschedparam answers from a cache that does not
    // see a change the service makes from outside.
    const int policy = CurrentPolicy();
    sched_param previous{};
    if (policy >= 0 && sched_getparam(0, &previous) == 0) {
        if (InRealTimeClass(policy)) {
            real_time_ = true;
            return;  // already real-time: nothing to raise or restore
        }
        const int priority = PermittedRealTimePriority();
        sched_param raised{};
        raised.sched_priority = priority;
        // Reset on fork: a child the thread starts does not inherit the real-time class.
        if (priority > 0 &&
            pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &raised) == 0) {
            real_time_ = true;
            previous_policy_ = policy;
            previous_priority_ = previous.sched_priority;
            return;
        }
        // Not permitted to take it: a desktop session's service may grant it, where the host
        // allows the process-wide limit that comes with asking.
        if (priority == 0 && RealtimeKitAllowed()) {
            std::string refusal;
            if (!RealtimeKitMakeRealTime(ThreadId(), kAudioRealTimePriority, &refusal)) {
                LogRealtimeKitRefusal(real_time_refusal_logged, "real-time priority", refusal);
            } else if (InRealTimeClass(CurrentPolicy())) {
                real_time_ = true;
                by_realtime_kit_ = true;
                previous_policy_ = policy;
                previous_priority_ = previous.sched_priority;
                return;
            }
        }
    }
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, ThreadId());
    if (current == -1 && errno != 0) return;
    if (current <= kAudioNice) {
        restore_ = current;
        return;
    }
    if (setpriority(PRIO_PROCESS, ThreadId(), kAudioNice) == 0) {
        restore_ = current;
        return;
    }
    if (!RealtimeKitAllowed()) return;
    std::string refusal;
    if (RealtimeKitMakeHighPriority(ThreadId(), kAudioNice, &refusal)) {
        errno = 0;
        const int granted = getpriority(PRIO_PROCESS, ThreadId());
        if (errno == 0 && granted < current) {
            restore_ = current;
            by_realtime_kit_ = true;
        }
    } else {
        LogRealtimeKitRefusal(high_priority_refusal_logged, "a raised priority", refusal);
    }
}

AudioThreadPriority::~AudioThreadPriority() {
    if (keep_) return;
    if (previous_policy_ >= 0) {
        sched_param previous{};
        previous.sched_priority = previous_priority_;
        // With the reset-on-fork flag the raise set: without CAP_SYS_NICE a thread may not
        // clear it, and the whole change would be refused.
        pthread_setschedparam(pthread_self(), previous_policy_ | SCHED_RESET_ON_FORK, &previous);
    }
    if (restore_) setpriority(PRIO_PROCESS, ThreadId(), static_cast<int>(*restore_));
}

}  // namespace talven::platform
