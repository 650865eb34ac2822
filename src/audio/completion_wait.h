// The wait for a reply to be heard to its end. Armed by the owner (Arm), it is due once every
// source of the reply has ended (EndOfAudio; a source that was never begun counts as ended),
// nothing is queued, the endpoint has played the last queued sample, and kCompletionMinWait has
// passed since arming. A device that stops consuming (takes no frame for kDrainBound) ends it
// anyway once every source has ended; so does a lost endpoint, at once.
//
// Threads: Arm, Disarm, BeginAudio, EndOfAudio, SetCallback and the getters from any thread;
// EndIfDue and RunCallback on the render thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace talven {

class CompletionWait {
  public:
    static constexpr std::chrono::milliseconds kCompletionMinWait{500};
    static constexpr std::chrono::milliseconds kDrainBound{2000};

    void Arm(std::int64_t now_ns) {
        wait_start_ns_.store(now_ns);
        armed_.store(true);
    }
    void Disarm() { armed_.store(false); }
    bool Armed() const { return armed_.load(); }

    // Source bits of the reply: while one is open, more of it may still be queued.
    void BeginAudio(unsigned source) { open_sources_.fetch_or(source); }
    void EndOfAudio(unsigned source) { open_sources_.fetch_and(~source); }
    bool SourcesOpen() const { return open_sources_.load() != 0; }

    // Ends the armed wait when it is due, and tells whether it did. `holds_audio` tells whether
    // audio is still queued or in the endpoint (asked only when it matters);
    // `last_progress_ns` is when the device last took frames. Each wait ends once.
    bool EndIfDue(std::int64_t now_ns, bool endpoint_lost, std::int64_t last_progress_ns,
                  const std::function<bool()>& holds_audio);

    void SetCallback(std::function<void()> callback);
    // Runs the callback with no lock held, so that it may use every operation of the renderer;
    // an exception from it ends there.
    void RunCallback();

  private:
    std::atomic<bool> armed_{false};
    std::atomic<std::int64_t> wait_start_ns_{0};
    std::atomic<unsigned> open_sources_{0};
    std::mutex callback_mutex_;
    std::function<void()> callback_;
};

}  // namespace talven
