// An auto-reset event: Set wakes one wait (or the next one), which resets it. On Windows it is a
// kernel event whose handle the system's audio client signals directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace talven::platform {

#if defined(_WIN32)

class AudioEvent {
  public:
    AudioEvent();
    ~AudioEvent();
    AudioEvent(const AudioEvent&) = delete;
    AudioEvent& operator=(const AudioEvent&) = delete;

    void Set();
    // True when the event was signalled within the timeout; the signal is consumed.
    bool Wait(std::chrono::milliseconds timeout);
    // The HANDLE, or null when the system could not create the event.
    void* NativeHandle() const { return handle_; }

  private:
    void* handle_;
};

#else

class AudioEvent {
  public:
    void Set() {
        {
            std::lock_guard lock(mutex_);
            signalled_ = true;
        }
        cv_.notify_one();
    }

    // True when the event was signalled within the timeout; the signal is consumed.
    bool Wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return signalled_; })) return false;
        signalled_ = false;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

#endif

}  // namespace talven::platform
