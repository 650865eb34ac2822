#include "platform/audio/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

}  // namespace

AudioThreadPriority::AudioThreadPriority() {
    int policy = 0;
    sched_param previous{};
    if (pthread_getschedparam(pthread_self(), &policy, &previous) == 0) {
        if (policy == SCHED_FIFO || policy == SCHED_RR) {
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
    }
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, ThreadId());
    if (current == -1 && errno != 0) return;
    if (current <= kAudioNice) {
        restore_ = current;
        return;
    }
    if (setpriority(PRIO_PROCESS, ThreadId(), kAudioNice) == 0) restore_ = current;
}

AudioThreadPriority::~AudioThreadPriority() {
    if (keep_) return;
    if (previous_policy_ >= 0) {
        sched_param previous{};
        previous.sched_priority = previous_priority_;
        pthread_setschedparam(pthread_self(), previous_policy_, &previous);
    }
    if (restore_) setpriority(PRIO_PROCESS, ThreadId(), static_cast<int>(*restore_));
}

}  // namespace talven::platform
