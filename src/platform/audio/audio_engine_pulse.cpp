// The audio engine on a PulseAudio server (or anything speaking its protocol), through libpulse's
// threaded main loop (pulse_connection.h); its audio clients are playback streams
// (audio_client_pulse.h).
//
// Endpoints are sinks (render) and sources other than monitors (capture), named by their
// PulseAudio names.
//
// Notifications: a new default sink or source (the server's change event) raises the default
// device change for all three roles; a moved stream raises it for the sink it moved to; a removed
// sink raises OnDeviceRemoved. A failed stream reports kAudclntEDeviceInvalidated and a lost
// server kAudclntEServiceNotRunning; the next GetDefaultAudioEndpoint connects again.
#include "platform/audio/audio_client_pulse.h"
#include "platform/audio/audio_engine_backends.h"
#include "platform/audio/pulse_connection.h"
#include "util/text.h"

#include <algorithm>
#include <mutex>

namespace talven::platform {
namespace pulse {
namespace {

// Windows-style enumerator names from the bus a device sits on, for device type detection.
std::u16string EnumeratorForBus(const std::string& bus) {
    // The match is exact. A bus outside these three, or an empty one, gives an empty string, which
    // the property store then reports as an empty value.
    if (bus == "bluetooth") return u"BTHENUM";
    if (bus == "usb") return u"USB";
    if (bus == "pci") return u"HDAUDIO";
    return std::u16string();
}

// Holds both strings as they were when the store was opened, so reading a value needs no server
// and does not follow later changes.
class PulsePropertyStore final : public PropertyStore {
  public:
    PulsePropertyStore(std::u16string friendly_name, std::u16string enumerator_name)
        : friendly_name_(std::move(friendly_name)), enumerator_name_(std::move(enumerator_name)) {}

    HResult GetValue(PropertyKey key, PropVariant* value) override {
        if (value == nullptr) return kEPointer;
        const std::u16string& text =
            key == PropertyKey::kDeviceFriendlyName ? friendly_name_ : enumerator_name_;
        // A missing string is still a success, so callers have to test whether the variant holds
        // text and not just the result code.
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

// Keeps a name and no cached description: state, properties and mix format are asked from the
// server on each call through Query. The device stays on the connection it was made with, so after
// the server is lost it has to be fetched again from the engine, which connects anew.
class PulseDevice final : public AudioDevice {
  public:
    PulseDevice(std::shared_ptr<PulseConnection> connection, std::string name, DataFlow flow)
        : connection_(std::move(connection)), name_(std::move(name)), flow_(flow) {}

    // The id is the server's own name in UTF-16, the form GetDevice converts back, so no request
    // is needed.
    HResult GetId(std::u16string* id) override {
        if (id == nullptr) return kEPointer;
        *id = Utf8ToWide(name_);
        return kSOk;
    }

    HResult GetState(std::uint32_t* state) override {
        if (state == nullptr) return kEPointer;
        // A failed query reads as not present, whether the name or the whole server is gone, and
        // the call itself still succeeds.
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
            // A missing sink counts here as an invalidated device, where OpenPropertyStore answers
            // not found.
            return connection_->Dead() ? kAudclntEServiceNotRunning : kAudclntEDeviceInvalidated;
        }
        // The engine mixes in float at the sink's own rate and channel count.
        const WaveFormatExtensible mix =
            MakeMixFormat(request.sample_format.rate,
                          static_cast<std::uint16_t>(request.sample_format.channels), true);
        *client = MakePulseAudioClient(connection_, name_, mix);
        return kSOk;
    }

  private:
    // Fills the caller's request, which the libpulse callback receives as its user data; callers
    // read its fields straight after a true result. Sinks and sources have separate lookup calls,
    // hence the choice by flow.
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

// Calls that need the server first get a connection from Connection, then fill a request of their
// own on it. Notification clients sit in a registry that is handed to each new connection, so they
// stay registered when a lost one is replaced.
class PulseEngine final : public AudioEngine {
  public:
    PulseEngine(std::shared_ptr<NotifyRegistry> registry,
                std::shared_ptr<PulseConnection> connection)
        : registry_(std::move(registry)), connection_(std::move(connection)) {}

    HResult EnumAudioEndpoints(DataFlow flow, std::uint32_t state_mask,
                               std::vector<std::u16string>* ids) override {
        if (ids == nullptr) return kEPointer;
        ids->clear();
        // Listed devices count as active, so a mask without that bit gets an empty list and
        // success, with no request sent.
        if ((state_mask & kDeviceStateActive) == 0) return kSOk;
        // This local reference keeps the connection alive for the whole call, even if another
        // thread replaces connection_ meanwhile.
        std::shared_ptr<PulseConnection> connection;
        if (const HResult hr = Connection(&connection); Failed(hr)) return hr;
        std::vector<std::string> names;
        // kAll passes both this test and the one for sources below, giving sinks first and then
        // sources.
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
        // Filled once the requested lists have arrived, so a failure on the second leaves ids
        // empty instead of holding the sinks alone.
        for (const std::string& name : names) ids->push_back(Utf8ToWide(name));
        return kSOk;
    }

    HResult GetDefaultAudioEndpoint(DataFlow flow, Role,
                                    std::shared_ptr<AudioDevice>* device) override {
        if (device == nullptr) return kEPointer;
        device->reset();
        // The role is ignored, as the server has one default for each direction; kAll therefore
        // names no single device.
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

    // An id carries no direction, so it is tried as a sink and then as a source, and the first
    // lookup that succeeds sets the flow. A name known as both would give the render device.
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
        // The registry stores the bare pointer without owning it, so the client has to be
        // unregistered before it is destroyed.
        registry_->clients.push_back(client);
        return kSOk;
    }

    HResult UnregisterEndpointNotificationCallback(NotificationClient* client) override {
        std::lock_guard lock(registry_->mutex);
        // Removes the first match, so a client registered twice needs two calls.
        auto it = std::find(registry_->clients.begin(), registry_->clients.end(), client);
        if (it == registry_->clients.end()) return kENotFound;
        registry_->clients.erase(it);
        return kSOk;
    }

  private:
    // The live connection; a lost one is replaced by a new connection attempt.
    HResult Connection(std::shared_ptr<PulseConnection>* out) {
        // Held across Connect, so callers that arrive during a reconnect wait instead of opening
        // connections side by side.
        std::lock_guard lock(mutex_);
        if (!connection_ || connection_->Dead()) {
            // Stored only after it has connected. A failed attempt leaves the dead connection in
            // place, and the next call tries again.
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
}  // namespace pulse

HResult CreateSystemAudioEngine(std::unique_ptr<AudioEngine>* engine) {
    // Without its client library no server can answer.
    if (SystemPulseLibrary() == nullptr) return kAudclntEServiceNotRunning;
    auto registry = std::make_shared<pulse::NotifyRegistry>();
    auto connection = std::make_shared<pulse::PulseConnection>(registry);
    // A failure returns before the engine is written, so the caller's pointer keeps its old value.
    if (const HResult hr = connection->Connect(); Failed(hr)) return hr;
    *engine = std::make_unique<pulse::PulseEngine>(std::move(registry), std::move(connection));
    return kSOk;
}

}  // namespace talven::platform
