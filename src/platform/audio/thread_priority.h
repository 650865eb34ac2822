// Registers the calling thread as an audio thread and restores it afterwards. Windows: the
// multimedia scheduler's "Pro Audio" task, and the multithreaded COM apartment. Linux: the
// real-time FIFO class where the process is permitted to (root or RLIMIT_RTPRIO), else a raised
// scheduling priority (a lower nice value); what the process may not take itself it asks of the
// desktop's RealtimeKit service, which may grant either, but only where the host opted in with
// TALVEN_REALTIME_KIT=1: asking it lowers the whole process's hard RLIMIT_RTTIME.
#pragma once

#include <cstdint>
#include <optional>

namespace talven::platform {

// True when the host allows asking RealtimeKit (TALVEN_REALTIME_KIT=1).
bool RealtimeKitAllowed();

// Puts the calling thread in the ordinary scheduling class at the process's nice value (Windows:
// normal thread priority). Threads that run host code call it: no host code runs raised, whoever
// started the thread. Lowering is always permitted.
void UseOrdinaryPriority();

class AudioThreadPriority {
  public:
    // Raises the calling thread's priority; Raised() tells whether that was permitted.
    AudioThreadPriority();
    // Restores the previous priority; must run on the same thread.
    ~AudioThreadPriority();
    AudioThreadPriority(const AudioThreadPriority&) = delete;
    AudioThreadPriority& operator=(const AudioThreadPriority&) = delete;

    bool Raised() const { return restore_.has_value() || real_time_; }
    // The thread runs in a real-time scheduling class (Linux only).
    bool RealTime() const { return real_time_; }
    // The raise was granted by the RealtimeKit service (Linux only).
    bool ByRealtimeKit() const { return by_realtime_kit_; }
    // Leaves the raise in place when this object goes: for a thread whose audio work lasts as
    // long as the thread, and whose end the owner does not see.
    void Keep() { keep_ = true; }

  private:
    // What the destructor restores: the previous nice value, or the scheduler registration.
    std::optional<std::intptr_t> restore_;
    bool real_time_ = false;
    bool by_realtime_kit_ = false;
    int previous_policy_ = -1;  // the policy to restore after a real-time raise
    int previous_priority_ = 0;
    bool keep_ = false;
#if defined(_WIN32)
    // The thread joined the COM apartment here and leaves it in the destructor.
    bool com_joined_ = false;
#endif
};

}  // namespace talven::platform
