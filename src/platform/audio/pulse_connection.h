// A connection to the PulseAudio server (or anything speaking its protocol) through libpulse's
// threaded main loop: its context, the server's sinks and defaults followed through its change
// events for the engine's notification clients, and requests to the server, each waited for with a
// bound.
//
// Locking: libpulse's main-loop lock is taken around every libpulse call; waits for the server
// happen on the connection's own mutex and condition with that lock released, and are bounded.
// Callbacks run on the main loop's thread with its lock held and never block; a wait for the server
// asked for on that thread fails at once, since only that thread could answer it.
#pragma once

#include "platform/audio/audio_engine.h"
#include "platform/audio/pulse_library.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace talven::platform::pulse {

// Every engine object exists only after CreateSystemAudioEngine has loaded the library.
inline const PulseLibrary& Pulse() {
    return LoadedPulseLibrary();
}

inline constexpr auto kOperationTimeout = std::chrono::milliseconds(2000);

class PulseConnection;

// Notification clients of one engine; shared with the connections it makes over time.
struct NotifyRegistry {
    std::mutex mutex;  // held while a client is called, so that Unregister waits for it
    std::vector<NotificationClient*> clients;

    template <typename F>
    void Notify(F&& f) {
        std::lock_guard lock(mutex);
        for (NotificationClient* client : clients) f(client);
    }
};

// Result slots of one request to the server.
struct Request {
    explicit Request(PulseConnection* owner) : connection(owner) {}
    PulseConnection* connection;
    bool done = false;
    bool ok = false;
    std::string default_sink;
    std::string default_source;
    std::string description;
    std::string bus;
    pa_sample_spec sample_format{};
    pa_cvolume volume{};
    bool mute = false;
    std::vector<std::string> names;
};

// On the loop's own thread (inside a callback) the lock is already held.
class MainLoopLock {
  public:
    explicit MainLoopLock(pa_threaded_mainloop* loop)
        : loop_(Pulse().threaded_mainloop_in_thread(loop) != 0 ? nullptr : loop) {
        if (loop_ != nullptr) Pulse().threaded_mainloop_lock(loop_);
    }
    ~MainLoopLock() {
        if (loop_ != nullptr) Pulse().threaded_mainloop_unlock(loop_);
    }
    MainLoopLock(const MainLoopLock&) = delete;
    MainLoopLock& operator=(const MainLoopLock&) = delete;

    // On the loop's own thread, which holds the lock for the whole of its dispatch.
    bool OnLoopThread() const { return loop_ == nullptr; }

  private:
    pa_threaded_mainloop* loop_;
};

struct PulseStream;

class PulseConnection {
  public:
    explicit PulseConnection(std::shared_ptr<NotifyRegistry> registry)
        : registry_(std::move(registry)) {}

    ~PulseConnection();

    HResult Connect();

    bool Dead() {
        std::lock_guard lock(mutex_);
        return dead_;
    }

    HResult DeadCode() { return kAudclntEServiceNotRunning; }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Starts a request under the main-loop lock and waits for its callback; false on timeout,
    // a lost server or a request that could not be sent.
    template <typename Start>
    bool Run(Request& request, Start start) {
        if (OnLoopThread()) return false;
        pa_operation* op = nullptr;
        {
            MainLoopLock lock(loop_);
            if (Dead()) return false;
            op = start(context_, &request);
        }
        if (op == nullptr) return false;
        {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, kOperationTimeout, [&] { return request.done || dead_; });
        }
        MainLoopLock lock(loop_);
        bool done;
        {
            std::lock_guard state(mutex_);
            done = request.done;
        }
        if (!done) Pulse().operation_cancel(op);
        Pulse().operation_unref(op);
        return done && request.ok;
    }

    // Wakes every waiter (a stream's state changed, a request finished).
    void Wake() {
        { std::lock_guard lock(mutex_); }
        cv_.notify_all();
    }

    template <typename Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
        if (OnLoopThread()) return false;
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return pred() || dead_; }) && !dead_;
    }

    void Finish(Request* request, bool ok) {
        {
            std::lock_guard lock(mutex_);
            request->ok = ok;
            request->done = true;
        }
        cv_.notify_all();
    }

    bool OnLoopThread() const { return Pulse().threaded_mainloop_in_thread(loop_) != 0; }

    // Gives the loop's thread an audio thread's priority, which it keeps until the loop stops;
    // runs once, on that thread.
    static void RaiseLoopThread(pa_mainloop_api* api, pa_defer_event* event, void*);

    // Streams register while they exist, so that a lost server wakes them (main-loop lock held).
    void AddStreamLocked(PulseStream* stream) { streams_.insert(stream); }
    void RemoveStreamLocked(PulseStream* stream) { streams_.erase(stream); }

    NotifyRegistry& registry() { return *registry_; }
    const std::string& DefaultSinkLocked() const { return default_sink_; }
    std::mutex& state_mutex() { return mutex_; }

  private:
    static void OnContextState(pa_context* context, void* user);
    static void OnSubscription(pa_context* context, pa_subscription_event_type_t type,
                               std::uint32_t index, void* user);
    static void OnServerChanged(pa_context* context, const pa_server_info* info, void* user);
    static void OnInitialSink(pa_context* context, const pa_sink_info* info, int eol, void* user);
    static void OnNewSink(pa_context* context, const pa_sink_info* info, int eol, void* user);

    std::shared_ptr<NotifyRegistry> registry_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;

    std::mutex mutex_;  // guards ready_, dead_ and every Request; never held with the loop lock
    std::condition_variable cv_;
    bool ready_ = false;
    bool dead_ = false;

    // Main-loop lock held for these.
    std::set<PulseStream*> streams_;
    std::map<std::uint32_t, std::string> sinks_;  // index → name
    std::string default_sink_;
    std::string default_source_;
    bool defaults_known_ = false;
};

// Callbacks of the requests a PulseConnection runs: each fills its Request and finishes it.
void OnContextSuccess(pa_context*, int success, void* user);
void OnStreamSuccess(pa_stream*, int success, void* user);
void OnServerInfo(pa_context*, const pa_server_info* info, void* user);
void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user);
void OnSinkList(pa_context*, const pa_sink_info* info, int eol, void* user);
void OnSourceList(pa_context*, const pa_source_info* info, int eol, void* user);
void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* user);
void OnSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* user);

}  // namespace talven::platform::pulse
