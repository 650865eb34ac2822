#include "platform/audio/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace talven::platform {
namespace {

// The nice value audio servers use for their own real-time threads when they cannot get a
// real-time class; high enough to beat ordinary work, without the risk of starving the machine
// that a real-time class carries.
constexpr int kAudioNice = -11;

id_t ThreadId() {
    return static_cast<id_t>(syscall(SYS_gettid));
}

}  // namespace

AudioThreadPriority::AudioThreadPriority() {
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
    if (restore_) setpriority(PRIO_PROCESS, ThreadId(), static_cast<int>(*restore_));
}

}  // namespace talven::platform
