/*
 * Runs posted tasks one at a time on a worker thread whose state lives in a Core held by both the
 * queue object and the thread. Post appends under the core mutex, and Loop takes the front task
 * with the current target and calls it unlocked. SetTarget, Stop and FlushAll follow its progress
 * through the same condition variable and counters. A process-wide registry lists the cores for
 * FlushAll and keeps threads that stopped their own queue until another thread joins them. The
 * registry mutex and a core mutex are not held together here, so there is no lock order to keep.
 */
#include "event_queue.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace rtcsim::detail {

struct EventQueue::Core {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Task> tasks;
    void* target = nullptr;
    // Whenever the mutex is free, posted equals finished plus the queued tasks plus the one
    // running, which is why Stop adds the tasks it drops to finished.
    std::uint64_t posted = 0;
    std::uint64_t finished = 0;  // run or dropped
    std::uint64_t run_seq = 0;
    bool running = false;
    bool stopping = false;
    bool exited = false;
    std::thread::id worker;

    void Loop() {
        std::unique_lock lock(mu);
        worker = std::this_thread::get_id();
        for (;;) {
            cv.wait(lock, [&] { return stopping || !tasks.empty(); });
            if (stopping) break;
            Task task = std::move(tasks.front());
            tasks.pop_front();
            void* current = target;
            running = true;
            ++run_seq;
            lock.unlock();
            if (current != nullptr) {
                try {
                    task(current);
                } catch (...) {
                    // A throwing handler must not end the event thread.
                }
            }
            // Destroys the captures outside the lock, so their destructors may call Post, and
            // before the task is counted as finished.
            task = nullptr;
            lock.lock();
            running = false;
            ++finished;
            cv.notify_all();
        }
        exited = true;
        cv.notify_all();
    }
};

namespace {

struct Registry {
    std::mutex mu;
    std::vector<std::weak_ptr<EventQueue::Core>> queues;
    std::vector<std::thread> retired;

    ~Registry() {
        // Threads retired by a stop from their own thread end right after that notification.
        std::vector<std::thread> left;
        {
            std::lock_guard lock(mu);
            left.swap(retired);
        }
        for (auto& t : left) {
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        }
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

EventQueue::EventQueue(void* target) : core_(std::make_shared<Core>()) {
    core_->target = target;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mu);
        std::erase_if(reg.queues, [](const auto& q) { return q.expired(); });
        reg.queues.push_back(core_);
    }
    // The thread holds its own reference to the core and does not touch the queue object, so a
    // task may destroy the queue it runs on and Loop can still finish.
    thread_ = std::thread([core = core_] { core->Loop(); });
}

EventQueue::~EventQueue() {
    Stop();
}

bool EventQueue::Post(Task task) {
    std::lock_guard lock(core_->mu);
    if (core_->stopping) return false;
    core_->tasks.push_back(std::move(task));
    ++core_->posted;
    // The worker, SetTarget and FlushAll wait on the same condition variable; waking just one
    // could pick a waiter that has no use for the task.
    core_->cv.notify_all();
    return true;
}

void EventQueue::SetTarget(void* target) {
    std::unique_lock lock(core_->mu);
    core_->target = target;
    if (core_->worker == std::this_thread::get_id() || !core_->running) return;
    // If task 5 is running and the worker goes straight on to task 6, a waiter that wakes late
    // still sees running set, but run_seq is 6 by then and task 6 has taken the new target.
    const std::uint64_t seq = core_->run_seq;
    core_->cv.wait(lock, [&] { return !core_->running || core_->run_seq != seq || core_->exited; });
}

void EventQueue::Stop() {
    std::deque<Task> dropped;
    bool own_thread = false;
    {
        std::lock_guard lock(core_->mu);
        core_->stopping = true;
        core_->finished += core_->tasks.size();
        dropped.swap(core_->tasks);
        own_thread = core_->worker == std::this_thread::get_id();
        core_->cv.notify_all();
    }
    dropped.clear();
    if (!thread_.joinable()) return;
    if (own_thread) {
        auto& reg = registry();
        std::lock_guard lock(reg.mu);
        reg.retired.push_back(std::move(thread_));
        return;
    }
    thread_.join();
}

bool EventQueue::FlushAll(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::shared_ptr<Core>> live;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mu);
        for (const auto& q : reg.queues) {
            if (auto core = q.lock()) live.push_back(std::move(core));
        }
    }
    bool all = true;
    for (const auto& core : live) {
        std::unique_lock lock(core->mu);
        if (core->worker == std::this_thread::get_id()) continue;
        const std::uint64_t target = core->posted;
        // The wait stands before `&& all`, so a queue that timed out does not stop the later ones
        // from being checked; past the deadline they still pass if their tasks are already done.
        all = core->cv.wait_until(lock, deadline, [&] {
            return core->finished >= target || core->stopping;
        }) && all;
    }
    return all;
}

void EventQueue::JoinRetiredThreads() {
    std::vector<std::thread> joinable;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mu);
        auto mine = std::partition(reg.retired.begin(), reg.retired.end(), [](const auto& t) {
            return t.get_id() == std::this_thread::get_id();
        });
        // Joining happens after the registry lock is released, because a task still finishing on a
        // retired thread may create or stop a queue and need that lock.
        std::move(mine, reg.retired.end(), std::back_inserter(joinable));
        reg.retired.erase(mine, reg.retired.end());
    }
    for (auto& t : joinable) t.join();
}

}  // namespace rtcsim::detail
