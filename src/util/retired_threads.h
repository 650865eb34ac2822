// Threads that were told to stop where they could not be joined: the stop ran on the thread
// itself, or on a thread that the stopping one may be waiting for. Each thread marks itself
// finished as its last step; finished ones are joined at the next Reap, the rest by JoinAll.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talven {

class RetiredThreads {
  public:
    using FinishedFlag = std::shared_ptr<std::atomic<bool>>;

    RetiredThreads() = default;
    RetiredThreads(const RetiredThreads&) = delete;
    RetiredThreads& operator=(const RetiredThreads&) = delete;
    ~RetiredThreads() { JoinAll(); }

    void Add(std::thread thread, FinishedFlag finished) {
        if (!thread.joinable()) return;
        std::lock_guard lock(mutex_);
        entries_.push_back({std::move(thread), std::move(finished)});
    }

    // Joins the threads that have finished; never waits for one that still runs.
    void Reap() {
        std::vector<Entry> done;
        {
            std::lock_guard lock(mutex_);
            const auto first_done =
                std::stable_partition(entries_.begin(), entries_.end(),
                                      [](const Entry& e) { return !e.finished->load(); });
            std::move(first_done, entries_.end(), std::back_inserter(done));
            entries_.erase(first_done, entries_.end());
        }
        for (Entry& e : done) e.thread.join();
    }

    // Waits for every thread; must not run on one of them. Returns how many there were.
    std::size_t JoinAll() {
        std::vector<Entry> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(entries_);
        }
        for (Entry& e : all) {
            if (e.thread.get_id() == std::this_thread::get_id()) {
                e.thread.detach();  // cannot happen by contract; never self-join
            } else {
                e.thread.join();
            }
        }
        return all.size();
    }

  private:
    struct Entry {
        std::thread thread;
        FinishedFlag finished;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace talven
