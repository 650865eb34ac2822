/*
 * Connects a playback stream's libpulse callbacks to its owner and tears the stream down. A write
 * request tries the render callback first and otherwise sets the event; a failed stream sets the
 * event too, so that its waiter wakes and can learn the cause from BrokenCodeLocked.
 */
#include "platform/audio/pulse_stream.h"

#include "util/text.h"

namespace talven::platform::pulse {

void PulseStream::OnState(pa_stream* s, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const pa_stream_state_t state = Pulse().stream_get_state(s);
    {
        std::lock_guard lock(self->connection->state_mutex());
        self->state = state;
    }
    // Wake locks the same non-recursive mutex, so the guard above must be released first.
    self->connection->Wake();
    if (!PA_STREAM_IS_GOOD(state) && self->event) self->event->Set();
}

void PulseStream::OnWrite(pa_stream*, std::size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    if (self->render) {
        // An exception must not unwind through libpulse's C frames; like a false result, it falls
        // through to the event.
        try {
            if (self->render()) return;
        } catch (...) {
            // The render thread takes over.
        }
    }
    if (self->event) self->event->Set();
}

void PulseStream::OnMoved(pa_stream* s, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const char* name = Pulse().stream_get_device_name(s);
    // Moved along with a new default sink: the server's change event announces that one.
    if (name != nullptr && self->connection->DefaultSinkLocked() == name) return;
    // The sink is not the known default, or has no name, which gives an empty id.
    const std::u16string id = Utf8ToWide(name != nullptr ? name : "");
    self->connection->registry().Notify([&](NotificationClient* client) {
        client->OnDefaultDeviceChanged(DataFlow::kRender, Role::kConsole, id);
    });
}

PulseStream::~PulseStream() {
    if (stream == nullptr) return;
    MainLoopLock lock(connection->loop());
    connection->RemoveStreamLocked(this);
    // Cleared first, so that disconnecting cannot call back into this object.
    Pulse().stream_set_state_callback(stream, nullptr, nullptr);
    Pulse().stream_set_write_callback(stream, nullptr, nullptr);
    Pulse().stream_set_moved_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(Pulse().stream_get_state(stream))) Pulse().stream_disconnect(stream);
    Pulse().stream_unref(stream);
}

HResult PulseStream::BrokenCodeLocked() {
    // Checked first because a lost server also breaks its streams, which would otherwise read as
    // an invalidated device.
    if (connection->Dead()) return kAudclntEServiceNotRunning;
    if (stream == nullptr) return kAudclntENotInitialized;
    if (Pulse().stream_get_state(stream) != PA_STREAM_READY) return kAudclntEDeviceInvalidated;
    return kSOk;
}

}  // namespace talven::platform::pulse
