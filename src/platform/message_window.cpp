/*
 * Gives each thread a message queue of its own and keeps all windows in one process-wide registry.
 * A post looks up the handle, appends to the owner's queue and wakes its waiter; DispatchMessages,
 * on the owning thread, swaps the whole queue out and runs each procedure under its window's
 * call_mutex. An eventfd mirrors whether the queue holds messages, for hosts that poll. Neither
 * the registry's mutex nor the queue's is held while a procedure runs, so a procedure can post or
 * create windows without deadlocking on them.
 */
#include "platform/message_window.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace talven::platform {
namespace {

struct Message {
    WindowHandle window;
    std::uint32_t message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
};

// The queue of one thread. Destroyed when the thread exits, taking its windows with it.
struct ThreadQueue {
    std::mutex mutex;  // guards messages and the eventfd's counter
    std::condition_variable arrived;
    std::deque<Message> messages;
    // Non-blocking because DestroyMessageWindow clears the signal even when the counter is already
    // 0; a blocking read would then hang with the mutex held.
    int event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    ~ThreadQueue();

    void SignalLocked() {
        const std::uint64_t one = 1;
        if (event_fd >= 0) (void)!write(event_fd, &one, sizeof one);
    }
    void ClearSignalLocked() {
        // One read resets the counter to 0, whatever it was.
        std::uint64_t count;
        if (event_fd >= 0) (void)!read(event_fd, &count, sizeof count);
    }
};

struct Window {
    WindowProc procedure;
    // Weak, so that a window does not keep the queue of an exited thread alive; a failed lock()
    // means the owner is gone.
    std::weak_ptr<ThreadQueue> owner;
    std::thread::id owner_thread;
    // Held while the procedure runs, so a destroy from another thread can wait it out.
    std::recursive_mutex call_mutex;
    bool destroyed = false;  // under call_mutex
};

struct Registry {
    std::mutex mutex;  // guards windows and next_handle
    std::unordered_map<WindowHandle, std::shared_ptr<Window>> windows;
    WindowHandle next_handle = 1;
};

Registry& GetRegistry() {
    static Registry* registry = new Registry();  // outlives every thread's queue
    return *registry;
}

// The returned reference keeps the Window alive after the registry is unlocked, so a concurrent
// destroy cannot free it under a running procedure.
std::shared_ptr<Window> FindWindow(WindowHandle handle) {
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.windows.find(handle);
    return it == registry.windows.end() ? nullptr : it->second;
}

ThreadQueue::~ThreadQueue() {
    Registry& registry = GetRegistry();
    {
        std::lock_guard lock(registry.mutex);
        const std::thread::id self = std::this_thread::get_id();
        std::erase_if(registry.windows,
                      [&](const auto& entry) { return entry.second->owner_thread == self; });
    }
    if (event_fd >= 0) close(event_fd);
}

thread_local std::shared_ptr<ThreadQueue> t_queue;

// Creates the queue on first use by a thread that owns windows, dispatches or asks for the
// descriptor; posting alone creates none.
const std::shared_ptr<ThreadQueue>& CurrentQueue() {
    if (!t_queue) t_queue = std::make_shared<ThreadQueue>();
    return t_queue;
}

}  // namespace

WindowHandle CreateMessageWindow(WindowProc procedure) {
    if (!procedure) return 0;
    auto window = std::make_shared<Window>();
    window->procedure = std::move(procedure);
    window->owner = CurrentQueue();
    window->owner_thread = std::this_thread::get_id();
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.mutex);
    // Handles count up from 1 and are not reused, so a stale handle cannot reach a newer window.
    const WindowHandle handle = registry.next_handle++;
    registry.windows.emplace(handle, std::move(window));
    return handle;
}

bool IsWindow(WindowHandle window) {
    const std::shared_ptr<Window> found = FindWindow(window);
    return found && !found->owner.expired();
}

bool DestroyMessageWindow(WindowHandle handle) {
    std::shared_ptr<Window> window;
    {
        Registry& registry = GetRegistry();
        std::lock_guard lock(registry.mutex);
        auto it = registry.windows.find(handle);
        if (it == registry.windows.end()) return false;
        window = std::move(it->second);
        // Unregistering comes first: later lookups fail, and the steps below deal with messages
        // already queued or already taken into a batch.
        registry.windows.erase(it);
    }
    if (std::shared_ptr<ThreadQueue> owner = window->owner.lock()) {
        std::lock_guard lock(owner->mutex);
        std::erase_if(owner->messages, [&](const Message& m) { return m.window == handle; });
        // Without this the descriptor would stay readable with nothing left to dispatch.
        if (owner->messages.empty()) owner->ClearSignalLocked();
    }
    // On the owning thread a running procedure is further up this very stack; elsewhere, wait
    // for a call in progress to return.
    if (window->owner_thread == std::this_thread::get_id()) {
        window->destroyed = true;
    } else {
        std::lock_guard call(window->call_mutex);
        window->destroyed = true;
    }
    return true;
}

bool PostMessageToWindow(WindowHandle handle, std::uint32_t message, std::uintptr_t wparam,
                         std::intptr_t lparam, int* error) {
    const auto fail = [&](int code) {
        if (error) *error = code;
        return false;
    };
    const std::shared_ptr<Window> window = FindWindow(handle);
    if (!window) return fail(kErrorInvalidWindowHandle);
    const std::shared_ptr<ThreadQueue> owner = window->owner.lock();
    if (!owner) return fail(kErrorInvalidWindowHandle);
    {
        std::lock_guard lock(owner->mutex);
        if (owner->messages.size() >= kMaxQueuedMessages) return fail(kErrorNotEnoughQuota);
        // Signals only on the change from empty to non-empty: three posts in a row leave the
        // counter at 1.
        if (owner->messages.empty()) owner->SignalLocked();
        owner->messages.push_back({handle, message, wparam, lparam});
    }
    owner->arrived.notify_all();
    return true;
}

int DispatchMessages(int timeout_ms) {
    const std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    // Fixed once, so that rounds which make no call do not extend the total wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int dispatched = 0;
    for (;;) {
        std::deque<Message> batch;
        {
            std::unique_lock lock(queue->mutex);
            const auto ready = [&] { return !queue->messages.empty(); };
            if (timeout_ms < 0) {
                queue->arrived.wait(lock, ready);
            } else if (timeout_ms > 0) {
                queue->arrived.wait_until(lock, deadline, ready);
            }
            // Only what is queued now: a procedure that posts to itself cannot keep us here.
            batch.swap(queue->messages);
            // Cleared under the same lock as the swap; otherwise a post in between could have its
            // signal wiped while its message stays queued.
            if (!batch.empty()) queue->ClearSignalLocked();
        }
        for (const Message& m : batch) {
            const std::shared_ptr<Window> window = FindWindow(m.window);
            // A post that found the window just before it was unregistered can still queue its
            // message after the purge; it is dropped here.
            if (!window) continue;
            // Recursive, so a procedure that itself calls DispatchMessages can be entered again on
            // this thread.
            std::lock_guard call(window->call_mutex);
            // Checked again under the lock, because a destroy may have finished since the lookup.
            if (window->destroyed) continue;
            window->procedure(m.message, m.wparam, m.lparam);
            ++dispatched;
        }
        // A batch whose windows are all gone does not count as work: with a timeout of 50 ms, if
        // one arrives after 10 ms, the loop waits for the remaining 40.
        const bool keep_waiting =
            dispatched == 0 &&
            (timeout_ms < 0 || (timeout_ms > 0 && std::chrono::steady_clock::now() < deadline));
        if (!keep_waiting) return dispatched;
    }
}

int MessageFd() {
    // The descriptor belongs to the calling thread's queue, which closes it, so the caller must
    // not.
    return CurrentQueue()->event_fd;
}

}  // namespace talven::platform
