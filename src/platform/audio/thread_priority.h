// Stand-in for registering a thread with the multimedia scheduler: raises the calling thread's
// scheduling priority (a lower nice value) where the process is permitted to, and restores it.
#pragma once

#include <optional>

namespace talven::platform {

class AudioThreadPriority {
  public:
    // Raises the calling thread's priority; Raised() tells whether that was permitted.
    AudioThreadPriority();
    // Restores the previous priority; must run on the same thread.
    ~AudioThreadPriority();
    AudioThreadPriority(const AudioThreadPriority&) = delete;
    AudioThreadPriority& operator=(const AudioThreadPriority&) = delete;

    bool Raised() const { return previous_nice_.has_value(); }

  private:
    std::optional<int> previous_nice_;
};

}  // namespace talven::platform
