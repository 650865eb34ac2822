// One event thread: runs posted notifications one at a time, in order, on a handler object
// that can be replaced. Stop is synchronous and drops what has not run yet.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace rtcsim::detail {

class EventQueue {
  public:
    using Task = std::function<void(void* target)>;

    explicit EventQueue(void* target);
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // False once stopped. A task runs only while the target is not null.
    bool Post(Task task);
    // Returns when a task running on the old target has finished (at once on the queue's own
    // thread).
    void SetTarget(void* target);
    // Drops the undelivered tasks and joins the thread; on the queue's own thread the thread is
    // handed to JoinRetiredThreads instead, since it cannot join itself.
    void Stop();

    // Waits for everything posted so far to be run or dropped on every live queue, skipping the
    // caller's own queue. False at the deadline.
    static bool FlushAll(std::chrono::steady_clock::time_point deadline);
    // Joins threads of queues stopped from their own thread (never the caller's).
    static void JoinRetiredThreads();

    struct Core;

  private:
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace rtcsim::detail
