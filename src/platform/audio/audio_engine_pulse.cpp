// The audio engine on a PulseAudio server (or anything speaking its protocol), through libpulse's
// threaded main loop.
//
// Endpoints are sinks (render) and sources other than monitors (capture), named by their
// PulseAudio names. An audio client is one playback stream on its sink: the padding is the part
// of the stream's target length the server has not asked for yet, and ReleaseBuffer writes to the
// stream. The session volume and mute are the stream's sink-input volume and mute, and the
// session's display name and icon its application.name and application.icon_name.
//
// Notifications: a new default sink or source (the server's change event) raises the default
// device change for all three roles; a moved stream raises it for the sink it moved to; a removed
// sink raises OnDeviceRemoved. A failed stream reports kAudclntEDeviceInvalidated and a lost
// server kAudclntEServiceNotRunning; the next GetDefaultAudioEndpoint connects again.
//
// Locking: libpulse's main-loop lock is taken around every libpulse call; waits for the server
// happen on `mutex_`/`cv_` with that lock released, and are bounded. Callbacks run on the main
// loop's thread with its lock held and never block; a wait for the server asked for on that
// thread fails at once, since only that thread could answer it.
//
// Rendering: a stream with a render callback is filled from the write request itself, on the
// main loop's thread, as a plain libpulse client does. Signalling a render thread instead costs
// three thread wake-ups per request (the loop's, the render thread's, and the loop's again to
// send what it wrote) where this costs one. The loop's thread then gets an audio thread's
// priority.
#include "platform/audio/audio_engine_backends.h"
#include "platform/audio/pulse_library.h"
#include "platform/audio/thread_priority.h"
#include "util/text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace talven::platform {
namespace {

// Every engine object exists only after CreateSystemAudioEngine has loaded the library.
const PulseLibrary& Pulse() {
    return LoadedPulseLibrary();
}

constexpr auto kConnectTimeout = std::chrono::milliseconds(1500);
constexpr auto kOperationTimeout = std::chrono::milliseconds(2000);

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

    ~PulseConnection() {
        if (loop_ == nullptr) return;
        if (context_ != nullptr) {
            MainLoopLock lock(loop_);
            Pulse().context_set_state_callback(context_, nullptr, nullptr);
            Pulse().context_set_subscribe_callback(context_, nullptr, nullptr);
            Pulse().context_disconnect(context_);
            Pulse().context_unref(context_);
        }
        Pulse().threaded_mainloop_stop(loop_);
        Pulse().threaded_mainloop_free(loop_);
    }

    HResult Connect() {
        loop_ = Pulse().threaded_mainloop_new();
        if (loop_ == nullptr) return kEOutOfMemory;
        {
            MainLoopLock lock(loop_);
            context_ = Pulse().context_new(Pulse().threaded_mainloop_get_api(loop_),
                                           program_invocation_short_name);
            if (context_ == nullptr) return kEOutOfMemory;
            Pulse().context_set_state_callback(context_, &PulseConnection::OnContextState, this);
            if (Pulse().context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                return kAudclntEServiceNotRunning;
            }
            // The loop's thread fills the streams: it becomes an audio thread first thing, while
            // only this connect waits for it. Asking the desktop's priority service may take
            // milliseconds, which a stream's write request cannot spare.
            pa_mainloop_api* api = Pulse().threaded_mainloop_get_api(loop_);
            api->defer_new(api, &PulseConnection::RaiseLoopThread, nullptr);
        }
        if (Pulse().threaded_mainloop_start(loop_) < 0) return kEFail;
        {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, kConnectTimeout, [this] { return ready_ || dead_; }) || dead_) {
                return kAudclntEServiceNotRunning;
            }
        }
        {
            MainLoopLock lock(loop_);
            Pulse().context_set_subscribe_callback(context_, &PulseConnection::OnSubscription,
                                                   this);
            pa_operation* op = Pulse().context_subscribe(
                context_,
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                    PA_SUBSCRIPTION_MASK_SINK),
                nullptr, nullptr);
            if (op != nullptr) Pulse().operation_unref(op);
            pa_operation* list =
                Pulse().context_get_sink_info_list(context_, &PulseConnection::OnInitialSink, this);
            if (list != nullptr) Pulse().operation_unref(list);
            pa_operation* info =
                Pulse().context_get_server_info(context_, &PulseConnection::OnServerChanged, this);
            if (info != nullptr) Pulse().operation_unref(info);
        }
        return kSOk;
    }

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
    static void RaiseLoopThread(pa_mainloop_api* api, pa_defer_event* event, void*) {
        api->defer_free(event);
        AudioThreadPriority priority;
        priority.Keep();
    }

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

// One playback stream; its members other than the constants are used under the main-loop lock.
struct PulseStream {
    std::shared_ptr<PulseConnection> connection;
    std::string sink;
    WaveFormatExtensible mix_format;
    std::size_t frame_bytes = 0;
    pa_stream* stream = nullptr;
    std::shared_ptr<AudioEvent> event;
    std::function<bool()> render;  // fills the buffer on a write request; see SetRenderCallback
    std::uint32_t buffer_frames = 0;
    std::uint32_t sink_input = PA_INVALID_INDEX;
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;  // also read under the state mutex
    bool started = false;
    float last_volume = 1.0f;

    static void OnState(pa_stream* s, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const pa_stream_state_t state = Pulse().stream_get_state(s);
        {
            std::lock_guard lock(self->connection->state_mutex());
            self->state = state;
        }
        self->connection->Wake();
        if (!PA_STREAM_IS_GOOD(state) && self->event) self->event->Set();
    }

    static void OnWrite(pa_stream*, std::size_t, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        if (self->render) {
            try {
                if (self->render()) return;
            } catch (...) {
                // The render thread takes over.
            }
        }
        if (self->event) self->event->Set();
    }

    static void OnMoved(pa_stream* s, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const char* name = Pulse().stream_get_device_name(s);
        // Moved along with a new default sink: the server's change event announces that one.
        if (name != nullptr && self->connection->DefaultSinkLocked() == name) return;
        const std::u16string id = Utf8ToWide(name != nullptr ? name : "");
        self->connection->registry().Notify([&](NotificationClient* client) {
            client->OnDefaultDeviceChanged(DataFlow::kRender, Role::kConsole, id);
        });
    }

    ~PulseStream() {
        if (stream == nullptr) return;
        MainLoopLock lock(connection->loop());
        connection->RemoveStreamLocked(this);
        Pulse().stream_set_state_callback(stream, nullptr, nullptr);
        Pulse().stream_set_write_callback(stream, nullptr, nullptr);
        Pulse().stream_set_moved_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(Pulse().stream_get_state(stream))) Pulse().stream_disconnect(stream);
        Pulse().stream_unref(stream);
    }

    // The code for a stream that no longer works; main-loop lock held.
    HResult BrokenCodeLocked() {
        if (connection->Dead()) return kAudclntEServiceNotRunning;
        if (stream == nullptr) return kAudclntENotInitialized;
        if (Pulse().stream_get_state(stream) != PA_STREAM_READY) return kAudclntEDeviceInvalidated;
        return kSOk;
    }
};

void PulseConnection::OnContextState(pa_context* context, void* user) {
    auto* self = static_cast<PulseConnection*>(user);
    const pa_context_state_t state = Pulse().context_get_state(context);
    {
        std::lock_guard lock(self->mutex_);
        if (state == PA_CONTEXT_READY) self->ready_ = true;
        if (!PA_CONTEXT_IS_GOOD(state)) self->dead_ = true;
    }
    self->cv_.notify_all();
    if (!PA_CONTEXT_IS_GOOD(state)) {
        for (PulseStream* stream : self->streams_) {
            if (stream->event) stream->event->Set();
        }
    }
}

void PulseConnection::OnSubscription(pa_context* context, pa_subscription_event_type_t type,
                                     std::uint32_t index, void* user) {
    auto* self = static_cast<PulseConnection*>(user);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        pa_operation* op = Pulse().context_get_server_info(context, &OnServerChanged, self);
        if (op != nullptr) Pulse().operation_unref(op);
        return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK) return;
    if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
        pa_operation* op = Pulse().context_get_sink_info_by_index(context, index, &OnNewSink, self);
        if (op != nullptr) Pulse().operation_unref(op);
        return;
    }
    if (kind != PA_SUBSCRIPTION_EVENT_REMOVE) return;
    auto it = self->sinks_.find(index);
    if (it == self->sinks_.end()) return;
    const std::u16string id = Utf8ToWide(it->second);
    self->sinks_.erase(it);
    self->registry_->Notify([&](NotificationClient* client) { client->OnDeviceRemoved(id); });
}

void PulseConnection::OnServerChanged(pa_context*, const pa_server_info* info, void* user) {
    auto* self = static_cast<PulseConnection*>(user);
    if (info == nullptr) return;
    const std::string sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    const std::string source =
        info->default_source_name != nullptr ? info->default_source_name : "";
    const bool first = !self->defaults_known_;
    self->defaults_known_ = true;
    const bool sink_changed = !first && sink != self->default_sink_;
    const bool source_changed = !first && source != self->default_source_;
    self->default_sink_ = sink;
    self->default_source_ = source;
    const auto notify = [&](DataFlow flow, const std::string& name) {
        const std::u16string id = Utf8ToWide(name);
        for (Role role : {Role::kConsole, Role::kMultimedia, Role::kCommunications}) {
            self->registry_->Notify([&](NotificationClient* client) {
                client->OnDefaultDeviceChanged(flow, role, id);
            });
        }
    };
    if (sink_changed) notify(DataFlow::kRender, sink);
    if (source_changed) notify(DataFlow::kCapture, source);
}

void PulseConnection::OnInitialSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    if (eol != 0 || info == nullptr) return;
    static_cast<PulseConnection*>(user)->sinks_[info->index] = info->name;
}

void PulseConnection::OnNewSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    if (eol != 0 || info == nullptr) return;
    auto* self = static_cast<PulseConnection*>(user);
    if (self->sinks_.count(info->index) != 0) return;
    self->sinks_[info->index] = info->name;
    const std::u16string id = Utf8ToWide(info->name);
    self->registry_->Notify([&](NotificationClient* client) { client->OnDeviceAdded(id); });
}

// --- request callbacks ---

void FinishRequest(void* user, bool ok);

void OnContextSuccess(pa_context*, int success, void* user) {
    FinishRequest(user, success != 0);
}

void OnStreamSuccess(pa_stream*, int success, void* user) {
    FinishRequest(user, success != 0);
}

void OnServerInfo(pa_context*, const pa_server_info* info, void* user) {
    auto* request = static_cast<Request*>(user);
    if (info != nullptr) {
        request->default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
        request->default_source =
            info->default_source_name != nullptr ? info->default_source_name : "";
    }
    FinishRequest(user, info != nullptr);
}

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* request = static_cast<Request*>(user);
    if (eol == 0 && info != nullptr) {
        request->sample_format = info->sample_spec;
        request->description = info->description != nullptr ? info->description : "";
        const char* bus = Pulse().proplist_gets(info->proplist, PA_PROP_DEVICE_BUS);
        request->bus = bus != nullptr ? bus : "";
        request->names.push_back(info->name);
        return;
    }
    FinishRequest(user, eol > 0 && !request->names.empty());
}

void OnSinkList(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* request = static_cast<Request*>(user);
    if (eol == 0 && info != nullptr) {
        request->names.push_back(info->name);
        return;
    }
    FinishRequest(user, eol > 0);
}

void OnSourceList(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* request = static_cast<Request*>(user);
    if (eol == 0 && info != nullptr) {
        if (info->monitor_of_sink == PA_INVALID_INDEX) request->names.push_back(info->name);
        return;
    }
    FinishRequest(user, eol > 0);
}

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* request = static_cast<Request*>(user);
    if (eol == 0 && info != nullptr) {
        request->description = info->description != nullptr ? info->description : "";
        const char* bus = Pulse().proplist_gets(info->proplist, PA_PROP_DEVICE_BUS);
        request->bus = bus != nullptr ? bus : "";
        request->names.push_back(info->name);
        return;
    }
    FinishRequest(user, eol > 0 && !request->names.empty());
}

void OnSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* user) {
    auto* request = static_cast<Request*>(user);
    if (eol == 0 && info != nullptr) {
        request->volume = info->volume;
        request->mute = info->mute != 0;
        request->names.push_back(info->name != nullptr ? info->name : "");
        return;
    }
    FinishRequest(user, eol > 0 && !request->names.empty());
}

void FinishRequest(void* user, bool ok) {
    auto* request = static_cast<Request*>(user);
    request->connection->Finish(request, ok);
}

// Windows-style enumerator names from the bus a device sits on, for device type detection.
std::u16string EnumeratorForBus(const std::string& bus) {
    if (bus == "bluetooth") return u"BTHENUM";
    if (bus == "usb") return u"USB";
    if (bus == "pci") return u"HDAUDIO";
    return std::u16string();
}

// --- services ---

class PulseRenderClient final : public AudioRenderClient {
  public:
    explicit PulseRenderClient(std::shared_ptr<PulseStream> stream) : stream_(std::move(stream)) {}

    // On the loop's thread (a render callback) the buffer is the stream's own next memory block
    // where the library can give one that size, so the samples are written once; otherwise it is
    // a buffer of ours, copied on release. A begun block is only safe while the loop's lock is
    // held throughout: the library may take it back when the stream fails.
    HResult GetBuffer(std::uint32_t frames, std::uint8_t** data) override {
        if (data == nullptr) return kEPointer;
        *data = nullptr;
        if (out_) return kAudclntEOutOfOrder;
        if (frames > stream_->buffer_frames) return kAudclntEBufferTooLarge;
        const std::size_t bytes = static_cast<std::size_t>(frames) * stream_->frame_bytes;
        {
            MainLoopLock lock(stream_->connection->loop());
            if (const HResult hr = stream_->BrokenCodeLocked(); hr != kSOk) return hr;
            void* block = nullptr;
            std::size_t block_bytes = bytes;
            if (lock.OnLoopThread() && bytes > 0 &&
                Pulse().stream_begin_write(stream_->stream, &block, &block_bytes) == 0) {
                if (block_bytes >= bytes) {
                    begun_ = static_cast<std::uint8_t*>(block);
                } else {
                    Pulse().stream_cancel_write(stream_->stream);
                }
            }
        }
        if (begun_ == nullptr) scratch_.resize(bytes);
        requested_ = frames;
        out_ = true;
        *data = begun_ != nullptr ? begun_ : scratch_.data();
        return kSOk;
    }

    HResult ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) override {
        if (!out_) return kAudclntEOutOfOrder;
        out_ = false;
        const bool begun = begun_ != nullptr;
        std::uint8_t* const data = begun ? begun_ : scratch_.data();
        begun_ = nullptr;
        const std::size_t bytes = static_cast<std::size_t>(frames) * stream_->frame_bytes;
        if ((flags & kBufferFlagsSilent) != 0 && frames <= requested_) {
            std::memset(data, 0, bytes);
        }
        MainLoopLock lock(stream_->connection->loop());
        HResult hr = stream_->BrokenCodeLocked();
        if (hr == kSOk && frames > requested_) hr = kAudclntEInvalidSize;
        if (hr != kSOk || frames == 0) {
            // A begun block that is not written goes back to the stream.
            if (begun) Pulse().stream_cancel_write(stream_->stream);
            return hr;
        }
        if (Pulse().stream_write(stream_->stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return kAudclntEDeviceInvalidated;
        }
        return kSOk;
    }

  private:
    std::shared_ptr<PulseStream> stream_;
    std::uint8_t* begun_ = nullptr;      // the stream's block between GetBuffer and ReleaseBuffer
    std::vector<std::uint8_t> scratch_;  // handed out when no block could be begun
    std::uint32_t requested_ = 0;
    bool out_ = false;
};

class PulseSessionVolume final : public SimpleAudioVolume {
  public:
    explicit PulseSessionVolume(std::shared_ptr<PulseStream> stream) : stream_(std::move(stream)) {}

    HResult SetMasterVolume(float level) override {
        if (!(level >= 0.0f && level <= 1.0f)) return kEInvalidArg;
        pa_cvolume volume;
        Pulse().cvolume_set(&volume, stream_->mix_format.format.channels,
                            Pulse().sw_volume_from_linear(level));
        PulseConnection& connection = *stream_->connection;
        Request request(&connection);
        const std::uint32_t index = stream_->sink_input;
        if (!connection.Run(request, [&](pa_context* context, Request* r) {
                return Pulse().context_set_sink_input_volume(context, index, &volume,
                                                             &OnContextSuccess, r);
            })) {
            return Failure();
        }
        MainLoopLock lock(connection.loop());
        stream_->last_volume = level;
        return kSOk;
    }

    HResult GetMasterVolume(float* level) override {
        if (level == nullptr) return kEPointer;
        Request request(stream_->connection.get());
        if (!Query(request)) return Failure();
        const pa_volume_t current = Pulse().cvolume_max(&request.volume);
        MainLoopLock lock(stream_->connection->loop());
        // Our own setting reads back as it was given, not as its cubic round trip.
        *level = current == Pulse().sw_volume_from_linear(stream_->last_volume)
                     ? stream_->last_volume
                     : static_cast<float>(Pulse().sw_volume_to_linear(current));
        return kSOk;
    }

    HResult SetMute(bool mute) override {
        PulseConnection& connection = *stream_->connection;
        Request request(&connection);
        const std::uint32_t index = stream_->sink_input;
        if (!connection.Run(request, [&](pa_context* context, Request* r) {
                return Pulse().context_set_sink_input_mute(context, index, mute ? 1 : 0,
                                                           &OnContextSuccess, r);
            })) {
            return Failure();
        }
        return kSOk;
    }

    HResult GetMute(bool* mute) override {
        if (mute == nullptr) return kEPointer;
        Request request(stream_->connection.get());
        if (!Query(request)) return Failure();
        *mute = request.mute;
        return kSOk;
    }

  private:
    bool Query(Request& request) {
        const std::uint32_t index = stream_->sink_input;
        return stream_->connection->Run(request, [&](pa_context* context, Request* r) {
            return Pulse().context_get_sink_input_info(context, index, &OnSinkInputInfo, r);
        });
    }

    HResult Failure() {
        MainLoopLock lock(stream_->connection->loop());
        const HResult hr = stream_->BrokenCodeLocked();
        return hr != kSOk ? hr : kEFail;
    }

    std::shared_ptr<PulseStream> stream_;
};

class PulseSessionControl final : public AudioSessionControl {
  public:
    explicit PulseSessionControl(std::shared_ptr<PulseStream> stream)
        : stream_(std::move(stream)) {}

    HResult SetDisplayName(std::u16string_view name) override {
        return Update(PA_PROP_APPLICATION_NAME, WideToUtf8(name));
    }
    HResult SetIconPath(std::u16string_view path) override {
        return Update(PA_PROP_APPLICATION_ICON_NAME, WideToUtf8(path));
    }

  private:
    HResult Update(const char* key, const std::string& value) {
        PulseConnection& connection = *stream_->connection;
        Request request(&connection);
        pa_proplist* properties = Pulse().proplist_new();
        Pulse().proplist_sets(properties, key, value.c_str());
        pa_stream* stream = stream_->stream;
        const bool ok = connection.Run(request, [&](pa_context*, Request* r) {
            return Pulse().stream_proplist_update(stream, PA_UPDATE_REPLACE, properties,
                                                  &OnStreamSuccess, r);
        });
        Pulse().proplist_free(properties);
        if (ok) return kSOk;
        MainLoopLock lock(connection.loop());
        const HResult hr = stream_->BrokenCodeLocked();
        return hr != kSOk ? hr : kEFail;
    }

    std::shared_ptr<PulseStream> stream_;
};

class PulseAudioClient final : public AudioClient {
  public:
    PulseAudioClient(std::shared_ptr<PulseConnection> connection, std::string sink,
                     WaveFormatExtensible mix_format)
        : stream_(std::make_shared<PulseStream>()) {
        stream_->connection = std::move(connection);
        stream_->sink = std::move(sink);
        stream_->mix_format = mix_format;
        stream_->frame_bytes = mix_format.format.block_align;
    }

    HResult GetMixFormat(std::unique_ptr<WaveFormatExtensible>* format) override {
        if (format == nullptr) return kEPointer;
        *format = std::make_unique<WaveFormatExtensible>(stream_->mix_format);
        return kSOk;
    }

    HResult Initialize(ShareMode mode, std::uint32_t, std::int64_t buffer_duration, std::int64_t,
                       const WaveFormatExtensible& format, const Guid*) override {
        if (mode != ShareMode::kShared) return kAudclntEUnsupportedFormat;
        const WaveFormatEx& mix = stream_->mix_format.format;
        if (format.format.channels != mix.channels ||
            format.format.samples_per_sec != mix.samples_per_sec ||
            IsFloatFormat(format) != IsFloatFormat(stream_->mix_format)) {
            return kAudclntEUnsupportedFormat;
        }
        PulseConnection& connection = *stream_->connection;
        {
            MainLoopLock lock(connection.loop());
            if (stream_->stream != nullptr) return kAudclntEAlreadyInitialized;
            if (connection.Dead()) return kAudclntEServiceNotRunning;
            pa_sample_spec sample_format;
            sample_format.format = IsFloatFormat(format) ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
            sample_format.rate = mix.samples_per_sec;
            sample_format.channels = static_cast<std::uint8_t>(mix.channels);
            pa_channel_map map;
            Pulse().channel_map_init_auto(&map, sample_format.channels, PA_CHANNEL_MAP_WAVEEX);
            // A null stream name keeps the media.name given here.
            pa_proplist* properties = Pulse().proplist_new();
            Pulse().proplist_sets(properties, PA_PROP_MEDIA_NAME, "Playback");
            stream_->stream = Pulse().stream_new_with_proplist(connection.context(), nullptr,
                                                               &sample_format, &map, properties);
            Pulse().proplist_free(properties);
            if (stream_->stream == nullptr) return kAudclntEUnsupportedFormat;
            connection.AddStreamLocked(stream_.get());
            Pulse().stream_set_state_callback(stream_->stream, &PulseStream::OnState,
                                              stream_.get());
            Pulse().stream_set_write_callback(stream_->stream, &PulseStream::OnWrite,
                                              stream_.get());
            Pulse().stream_set_moved_callback(stream_->stream, &PulseStream::OnMoved,
                                              stream_.get());
            pa_buffer_attr attr;
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.tlength = static_cast<std::uint32_t>(Pulse().usec_to_bytes(
                static_cast<pa_usec_t>(buffer_duration / 10), &sample_format));
            attr.prebuf = static_cast<std::uint32_t>(-1);
            attr.minreq = static_cast<std::uint32_t>(-1);
            attr.fragsize = static_cast<std::uint32_t>(-1);
            const auto flags =
                static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
            if (Pulse().stream_connect_playback(stream_->stream, stream_->sink.c_str(), &attr,
                                                flags, nullptr, nullptr) < 0) {
                return kAudclntEDeviceInvalidated;
            }
        }
        PulseStream* stream = stream_.get();
        const bool ready = connection.WaitFor(
            [stream] {
                return stream->state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(stream->state);
            },
            kOperationTimeout);
        MainLoopLock lock(connection.loop());
        if (!ready || Pulse().stream_get_state(stream_->stream) != PA_STREAM_READY) {
            return connection.Dead() ? kAudclntEServiceNotRunning : kAudclntEDeviceInvalidated;
        }
        const pa_buffer_attr* attr = Pulse().stream_get_buffer_attr(stream_->stream);
        stream_->buffer_frames =
            attr != nullptr ? static_cast<std::uint32_t>(attr->tlength / stream_->frame_bytes) : 0;
        stream_->sink_input = Pulse().stream_get_index(stream_->stream);
        return stream_->buffer_frames > 0 ? kSOk : kAudclntEDeviceInvalidated;
    }

    HResult SetEventHandle(std::shared_ptr<AudioEvent> event) override {
        if (!event) return kEInvalidArg;
        MainLoopLock lock(stream_->connection->loop());
        if (stream_->stream == nullptr) return kAudclntENotInitialized;
        stream_->event = std::move(event);
        return kSOk;
    }

    HResult SetRenderCallback(std::function<bool()> render) override {
        MainLoopLock lock(stream_->connection->loop());
        if (stream_->stream == nullptr) return kAudclntENotInitialized;
        stream_->render = std::move(render);
        return kSOk;
    }

    HResult GetBufferSize(std::uint32_t* frames) override {
        if (frames == nullptr) return kEPointer;
        MainLoopLock lock(stream_->connection->loop());
        if (stream_->stream == nullptr) return kAudclntENotInitialized;
        *frames = stream_->buffer_frames;
        return kSOk;
    }

    HResult GetStreamLatency(std::int64_t* latency) override {
        if (latency == nullptr) return kEPointer;
        MainLoopLock lock(stream_->connection->loop());
        if (stream_->stream == nullptr) return kAudclntENotInitialized;
        *latency = static_cast<std::int64_t>(stream_->buffer_frames) * 10000000 /
                   stream_->mix_format.format.samples_per_sec;
        return kSOk;
    }

    HResult GetCurrentPadding(std::uint32_t* frames) override {
        if (frames == nullptr) return kEPointer;
        MainLoopLock lock(stream_->connection->loop());
        if (const HResult hr = stream_->BrokenCodeLocked(); hr != kSOk) return hr;
        const std::size_t writable = Pulse().stream_writable_size(stream_->stream);
        if (writable == static_cast<std::size_t>(-1)) return kAudclntEDeviceInvalidated;
        const std::size_t free_frames = writable / stream_->frame_bytes;
        *frames = free_frames >= stream_->buffer_frames
                      ? 0
                      : stream_->buffer_frames - static_cast<std::uint32_t>(free_frames);
        return kSOk;
    }

    HResult Start() override { return Cork(false); }
    HResult Stop() override { return Cork(true); }

    HResult Reset() override {
        MainLoopLock lock(stream_->connection->loop());
        if (const HResult hr = stream_->BrokenCodeLocked(); hr != kSOk) return hr;
        if (stream_->started) return kAudclntENotStopped;
        pa_operation* op = Pulse().stream_flush(stream_->stream, nullptr, nullptr);
        if (op != nullptr) Pulse().operation_unref(op);
        return kSOk;
    }

    HResult GetRenderClient(std::shared_ptr<AudioRenderClient>* client) override {
        return Service(client, [&] { return std::make_shared<PulseRenderClient>(stream_); });
    }
    HResult GetSimpleAudioVolume(std::shared_ptr<SimpleAudioVolume>* volume) override {
        return Service(volume, [&] { return std::make_shared<PulseSessionVolume>(stream_); });
    }
    HResult GetSessionControl(std::shared_ptr<AudioSessionControl>* control) override {
        return Service(control, [&] { return std::make_shared<PulseSessionControl>(stream_); });
    }

  private:
    HResult Cork(bool cork) {
        MainLoopLock lock(stream_->connection->loop());
        if (const HResult hr = stream_->BrokenCodeLocked(); hr != kSOk) return hr;
        if (stream_->started == !cork) return cork ? kSFalse : kAudclntENotStopped;
        if (!cork && !stream_->event) return kAudclntEEventHandleNotSet;
        pa_operation* op = Pulse().stream_cork(stream_->stream, cork ? 1 : 0, nullptr, nullptr);
        if (op != nullptr) Pulse().operation_unref(op);
        stream_->started = !cork;
        // The server asks for data only as it plays; a stream that was never filled has to be
        // asked once by us.
        if (!cork && Pulse().stream_writable_size(stream_->stream) > 0) stream_->event->Set();
        return kSOk;
    }

    template <typename T, typename Make>
    HResult Service(std::shared_ptr<T>* out, Make make) {
        if (out == nullptr) return kEPointer;
        out->reset();
        {
            MainLoopLock lock(stream_->connection->loop());
            if (const HResult hr = stream_->BrokenCodeLocked(); hr != kSOk) return hr;
        }
        *out = make();
        return kSOk;
    }

    std::shared_ptr<PulseStream> stream_;
};

class PulsePropertyStore final : public PropertyStore {
  public:
    PulsePropertyStore(std::u16string friendly_name, std::u16string enumerator_name)
        : friendly_name_(std::move(friendly_name)), enumerator_name_(std::move(enumerator_name)) {}

    HResult GetValue(PropertyKey key, PropVariant* value) override {
        if (value == nullptr) return kEPointer;
        const std::u16string& text =
            key == PropertyKey::kDeviceFriendlyName ? friendly_name_ : enumerator_name_;
        if (text.empty()) {
            *value = std::monostate{};
        } else {
            *value = text;
        }
        return kSOk;
    }

  private:
    std::u16string friendly_name_;
    std::u16string enumerator_name_;
};

class PulseDevice final : public AudioDevice {
  public:
    PulseDevice(std::shared_ptr<PulseConnection> connection, std::string name, DataFlow flow)
        : connection_(std::move(connection)), name_(std::move(name)), flow_(flow) {}

    HResult GetId(std::u16string* id) override {
        if (id == nullptr) return kEPointer;
        *id = Utf8ToWide(name_);
        return kSOk;
    }

    HResult GetState(std::uint32_t* state) override {
        if (state == nullptr) return kEPointer;
        Request request(connection_.get());
        *state = Query(request) ? kDeviceStateActive : kDeviceStateNotPresent;
        return kSOk;
    }

    HResult OpenPropertyStore(std::unique_ptr<PropertyStore>* store) override {
        if (store == nullptr) return kEPointer;
        Request request(connection_.get());
        if (!Query(request)) return connection_->Dead() ? kAudclntEServiceNotRunning : kENotFound;
        *store = std::make_unique<PulsePropertyStore>(Utf8ToWide(request.description),
                                                      EnumeratorForBus(request.bus));
        return kSOk;
    }

    HResult ActivateAudioClient(std::unique_ptr<AudioClient>* client) override {
        if (client == nullptr) return kEPointer;
        if (flow_ != DataFlow::kRender) return kENoInterface;
        Request request(connection_.get());
        if (!Query(request)) {
            return connection_->Dead() ? kAudclntEServiceNotRunning : kAudclntEDeviceInvalidated;
        }
        // The engine mixes in float at the sink's own rate and channel count.
        const WaveFormatExtensible mix =
            MakeMixFormat(request.sample_format.rate,
                          static_cast<std::uint16_t>(request.sample_format.channels), true);
        *client = std::make_unique<PulseAudioClient>(connection_, name_, mix);
        return kSOk;
    }

  private:
    bool Query(Request& request) {
        const std::string& name = name_;
        if (flow_ == DataFlow::kRender) {
            return connection_->Run(request, [&](pa_context* context, Request* r) {
                return Pulse().context_get_sink_info_by_name(context, name.c_str(), &OnSinkInfo, r);
            });
        }
        return connection_->Run(request, [&](pa_context* context, Request* r) {
            return Pulse().context_get_source_info_by_name(context, name.c_str(), &OnSourceInfo, r);
        });
    }

    std::shared_ptr<PulseConnection> connection_;
    const std::string name_;
    const DataFlow flow_;
};

class PulseEngine final : public AudioEngine {
  public:
    PulseEngine(std::shared_ptr<NotifyRegistry> registry,
                std::shared_ptr<PulseConnection> connection)
        : registry_(std::move(registry)), connection_(std::move(connection)) {}

    HResult EnumAudioEndpoints(DataFlow flow, std::uint32_t state_mask,
                               std::vector<std::u16string>* ids) override {
        if (ids == nullptr) return kEPointer;
        ids->clear();
        if ((state_mask & kDeviceStateActive) == 0) return kSOk;
        std::shared_ptr<PulseConnection> connection;
        if (const HResult hr = Connection(&connection); Failed(hr)) return hr;
        std::vector<std::string> names;
        if (flow != DataFlow::kCapture) {
            Request request(connection.get());
            if (!connection->Run(request, [](pa_context* context, Request* r) {
                    return Pulse().context_get_sink_info_list(context, &OnSinkList, r);
                })) {
                return kAudclntEServiceNotRunning;
            }
            names.insert(names.end(), request.names.begin(), request.names.end());
        }
        if (flow != DataFlow::kRender) {
            Request request(connection.get());
            if (!connection->Run(request, [](pa_context* context, Request* r) {
                    return Pulse().context_get_source_info_list(context, &OnSourceList, r);
                })) {
                return kAudclntEServiceNotRunning;
            }
            names.insert(names.end(), request.names.begin(), request.names.end());
        }
        for (const std::string& name : names) ids->push_back(Utf8ToWide(name));
        return kSOk;
    }

    HResult GetDefaultAudioEndpoint(DataFlow flow, Role,
                                    std::shared_ptr<AudioDevice>* device) override {
        if (device == nullptr) return kEPointer;
        device->reset();
        if (flow == DataFlow::kAll) return kEInvalidArg;
        std::shared_ptr<PulseConnection> connection;
        if (const HResult hr = Connection(&connection); Failed(hr)) return hr;
        Request request(connection.get());
        if (!connection->Run(request, [](pa_context* context, Request* r) {
                return Pulse().context_get_server_info(context, &OnServerInfo, r);
            })) {
            return kAudclntEServiceNotRunning;
        }
        const std::string& name =
            flow == DataFlow::kRender ? request.default_sink : request.default_source;
        if (name.empty()) return kENotFound;
        *device = std::make_shared<PulseDevice>(connection, name, flow);
        return kSOk;
    }

    HResult GetDevice(std::u16string_view id, std::shared_ptr<AudioDevice>* device) override {
        if (device == nullptr) return kEPointer;
        device->reset();
        std::shared_ptr<PulseConnection> connection;
        if (const HResult hr = Connection(&connection); Failed(hr)) return hr;
        const std::string name = WideToUtf8(id);
        Request request(connection.get());
        if (connection->Run(request, [&](pa_context* context, Request* r) {
                return Pulse().context_get_sink_info_by_name(context, name.c_str(), &OnSinkInfo, r);
            })) {
            *device = std::make_shared<PulseDevice>(connection, name, DataFlow::kRender);
            return kSOk;
        }
        Request source(connection.get());
        if (connection->Run(source, [&](pa_context* context, Request* r) {
                return Pulse().context_get_source_info_by_name(context, name.c_str(), &OnSourceInfo,
                                                               r);
            })) {
            *device = std::make_shared<PulseDevice>(connection, name, DataFlow::kCapture);
            return kSOk;
        }
        return connection->Dead() ? kAudclntEServiceNotRunning : kENotFound;
    }

    HResult RegisterEndpointNotificationCallback(NotificationClient* client) override {
        if (client == nullptr) return kEPointer;
        std::lock_guard lock(registry_->mutex);
        registry_->clients.push_back(client);
        return kSOk;
    }

    HResult UnregisterEndpointNotificationCallback(NotificationClient* client) override {
        std::lock_guard lock(registry_->mutex);
        auto it = std::find(registry_->clients.begin(), registry_->clients.end(), client);
        if (it == registry_->clients.end()) return kENotFound;
        registry_->clients.erase(it);
        return kSOk;
    }

  private:
    // The live connection; a lost one is replaced by a new connection attempt.
    HResult Connection(std::shared_ptr<PulseConnection>* out) {
        std::lock_guard lock(mutex_);
        if (!connection_ || connection_->Dead()) {
            auto fresh = std::make_shared<PulseConnection>(registry_);
            if (const HResult hr = fresh->Connect(); Failed(hr)) return hr;
            connection_ = std::move(fresh);
        }
        *out = connection_;
        return kSOk;
    }

    std::shared_ptr<NotifyRegistry> registry_;
    std::mutex mutex_;  // guards connection_
    std::shared_ptr<PulseConnection> connection_;
};

}  // namespace

HResult CreateSystemAudioEngine(std::unique_ptr<AudioEngine>* engine) {
    // Without its client library no server can answer.
    if (SystemPulseLibrary() == nullptr) return kAudclntEServiceNotRunning;
    auto registry = std::make_shared<NotifyRegistry>();
    auto connection = std::make_shared<PulseConnection>(registry);
    if (const HResult hr = connection->Connect(); Failed(hr)) return hr;
    *engine = std::make_unique<PulseEngine>(std::move(registry), std::move(connection));
    return kSOk;
}

}  // namespace talven::platform
