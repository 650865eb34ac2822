// The main thread's wait: for events queued by the callbacks (Wake), for messages the library
// posts to the thread (voice errors; dispatched here), and for the user's input.
//
// Threads: Wake from any thread; everything else on the thread that created the loop, which is
// the thread that created the assistant.
#pragma once

#include <memory>
#include <string>

namespace talven_chat {

class EventLoop {
  public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // False when the loop could not be set up.
    bool ok() const;
    // Ends the current or next Wait early.
    void Wake();
    // Waits up to timeout_ms for a wake-up, library messages (dispatched before returning) or,
    // with watch_input, standard input. True when input is ready for ReadInput.
    bool Wait(int timeout_ms, bool watch_input);
    // Appends what standard input has ready to `out` without blocking; false at its end.
    bool ReadInput(std::string& out);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talven_chat
