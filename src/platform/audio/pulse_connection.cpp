/*
 * Owns one PulseAudio context on a threaded main loop and turns the server's events into
 * notification-client calls. Connect creates loop and context, starts the loop's thread, waits for
 * the context to become ready, then subscribes and asks for the current sinks and defaults without
 * waiting for the answers. From then on the callbacks keep the sink map and default names current
 * on the loop's thread. The free functions at the end answer requests started through Run: each
 * copies what it needs into the Request, and FinishRequest wakes the waiting thread.
 */
#include "platform/audio/pulse_connection.h"

#include "platform/audio/pulse_stream.h"
#include "platform/audio/thread_priority.h"
#include "util/text.h"

#include <cerrno>

namespace talven::platform::pulse {
namespace {

// Bounds only Connect's wait for the context to become ready. A refused or lost connection sets
// dead_ and ends the wait sooner.
constexpr auto kConnectTimeout = std::chrono::milliseconds(1500);

}  // namespace

// Also cleans up after a Connect that returned early: loop_ is null if no loop could be made,
// context_ if no context could.
PulseConnection::~PulseConnection() {
    if (loop_ == nullptr) return;
    if (context_ != nullptr) {
        // The lock's scope must close before the loop is stopped: stopping waits for the loop's
        // thread, which needs this lock to finish its iteration.
        MainLoopLock lock(loop_);
        // Cleared before the disconnect, which changes the context's state and would otherwise
        // call OnContextState on an object being destroyed.
        Pulse().context_set_state_callback(context_, nullptr, nullptr);
        Pulse().context_set_subscribe_callback(context_, nullptr, nullptr);
        Pulse().context_disconnect(context_);
        Pulse().context_unref(context_);
    }
    Pulse().threaded_mainloop_stop(loop_);
    Pulse().threaded_mainloop_free(loop_);
}

HResult PulseConnection::Connect() {
    loop_ = Pulse().threaded_mainloop_new();
    if (loop_ == nullptr) return kEOutOfMemory;
    {
        MainLoopLock lock(loop_);
        context_ = Pulse().context_new(Pulse().threaded_mainloop_get_api(loop_),
                                       program_invocation_short_name);
        if (context_ == nullptr) return kEOutOfMemory;
        Pulse().context_set_state_callback(context_, &PulseConnection::OnContextState, this);
        // With NOAUTOSPAWN a missing server is not started but makes the connection fail, which is
        // reported as the service not running.
        if (Pulse().context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return kAudclntEServiceNotRunning;
        }
        // The loop's thread fills the streams: it becomes an audio thread first thing, while
        // only this connect waits for it. Asking the desktop's priority service may take
        // milliseconds, which a stream's write request cannot spare.
        pa_mainloop_api* api = Pulse().threaded_mainloop_get_api(loop_);
        api->defer_new(api, &PulseConnection::RaiseLoopThread, nullptr);
    }
    // Only the loop's thread dispatches the server's replies, so it has to run before the wait
    // below can end with ready_.
    if (Pulse().threaded_mainloop_start(loop_) < 0) return kEFail;
    {
        std::unique_lock lock(mutex_);
        // The wait yields false on timeout. The extra dead_ test catches a context that failed,
        // even one that had been ready first.
        if (!cv_.wait_for(lock, kConnectTimeout, [this] { return ready_ || dead_; }) || dead_) {
            return kAudclntEServiceNotRunning;
        }
    }
    {
        MainLoopLock lock(loop_);
        // Subscribing comes before listing, so a sink created between the two is not missed: it is
        // in the list, and its event finds it already known in OnNewSink.
        Pulse().context_set_subscribe_callback(context_, &PulseConnection::OnSubscription, this);
        pa_operation* op =
            Pulse().context_subscribe(context_,
                                      static_cast<pa_subscription_mask_t>(
                                          PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
                                      nullptr, nullptr);
        // Dropping the reference does not cancel the operation; its reply still reaches the
        // callback.
        if (op != nullptr) Pulse().operation_unref(op);
        pa_operation* list =
            Pulse().context_get_sink_info_list(context_, &PulseConnection::OnInitialSink, this);
        if (list != nullptr) Pulse().operation_unref(list);
        // The first reply only records the defaults that later changes are compared with.
        pa_operation* info =
            Pulse().context_get_server_info(context_, &PulseConnection::OnServerChanged, this);
        if (info != nullptr) Pulse().operation_unref(info);
    }
    return kSOk;
}

void PulseConnection::RaiseLoopThread(pa_mainloop_api* api, pa_defer_event* event, void*) {
    // A defer event fires on every loop iteration until it is freed, so freeing it makes this run
    // once.
    api->defer_free(event);
    AudioThreadPriority priority;
    priority.Keep();
}

void PulseConnection::OnContextState(pa_context* context, void* user) {
    auto* self = static_cast<PulseConnection*>(user);
    const pa_context_state_t state = Pulse().context_get_state(context);
    {
        std::lock_guard lock(self->mutex_);
        if (state == PA_CONTEXT_READY) self->ready_ = true;
        // dead_ is never cleared: a lost connection stays unusable, and Run and WaitFor fail from
        // then on.
        if (!PA_CONTEXT_IS_GOOD(state)) self->dead_ = true;
    }
    self->cv_.notify_all();
    if (!PA_CONTEXT_IS_GOOD(state)) {
        // A thread waiting on a stream's event does not see cv_, so each registered stream's event
        // is set as well. The loop lock, held here, protects streams_.
        for (PulseStream* stream : self->streams_) {
            if (stream->event) stream->event->Set();
        }
    }
}

void PulseConnection::OnSubscription(pa_context* context, pa_subscription_event_type_t type,
                                     std::uint32_t index, void* user) {
    auto* self = static_cast<PulseConnection*>(user);
    // One value carries both parts: 0x20 splits into facility 0, a sink, and kind 0x20, a removal.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        // The event does not say what changed, so the server's defaults are fetched and
        // OnServerChanged compares them.
        pa_operation* op = Pulse().context_get_server_info(context, &OnServerChanged, self);
        if (op != nullptr) Pulse().operation_unref(op);
        return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK) return;
    if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
        // The event carries only an index, while clients are told names, so the announcement waits
        // for OnNewSink.
        pa_operation* op = Pulse().context_get_sink_info_by_index(context, index, &OnNewSink, self);
        if (op != nullptr) Pulse().operation_unref(op);
        return;
    }
    if (kind != PA_SUBSCRIPTION_EVENT_REMOVE) return;
    // A removed sink can no longer be queried, so its name comes from the map. An index that was
    // never recorded is dropped silently.
    auto it = self->sinks_.find(index);
    if (it == self->sinks_.end()) return;
    // Converted before the erase, which destroys the string that `it` refers to.
    const std::u16string id = Utf8ToWide(it->second);
    self->sinks_.erase(it);
    self->registry_->Notify([&](NotificationClient* client) { client->OnDeviceRemoved(id); });
}

// Announces a default only when its name differs from the last one known. If the first reply names
// sink "a" nothing is sent; a later "b" sends three render calls, one per role, and no capture
// call if the source stayed the same. A failed query has null info and keeps the old names.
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

// Called once per sink and once more with a nonzero eol to close the list. These sinks existed at
// connect time, so they are recorded without an announcement.
void PulseConnection::OnInitialSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    if (eol != 0 || info == nullptr) return;
    static_cast<PulseConnection*>(user)->sinks_[info->index] = info->name;
}

void PulseConnection::OnNewSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    if (eol != 0 || info == nullptr) return;
    auto* self = static_cast<PulseConnection*>(user);
    // Already recorded by the initial list, so it is not announced as new.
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

// A null info means the query failed; the Request's names stay empty and it finishes as not ok.
void OnServerInfo(pa_context*, const pa_server_info* info, void* user) {
    auto* request = static_cast<Request*>(user);
    if (info != nullptr) {
        request->default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
        request->default_source =
            info->default_source_name != nullptr ? info->default_source_name : "";
    }
    FinishRequest(user, info != nullptr);
}

// A lookup of one sink calls this twice: with the entry (eol 0), then with eol 1. Only the closing
// call finishes the Request, since finishing at the entry would let the waiter drop it before that
// second call. An unknown sink gives a negative eol and fails.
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

// Unlike the single lookup, an empty list is a success: a server without sinks is a valid answer.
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
        // Each sink's monitor also appears as a source. Only sources that monitor no sink are
        // kept, so a microphone is listed and a loopback of the speakers is not.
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
        // An unnamed sink input still adds an empty string, because a non-empty `names` is what
        // marks the entry as found.
        request->names.push_back(info->name != nullptr ? info->name : "");
        return;
    }
    FinishRequest(user, eol > 0 && !request->names.empty());
}

// `user` is the Request that Run's caller owns. On timeout Run cancels the operation under the
// loop lock, so no late callback arrives here with a Request that is gone.
void FinishRequest(void* user, bool ok) {
    auto* request = static_cast<Request*>(user);
    request->connection->Finish(request, ok);
}

}  // namespace talven::platform::pulse
