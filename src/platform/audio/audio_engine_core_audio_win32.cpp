// The audio engine on Windows Core Audio: the MMDevice enumerator, its devices and property
// stores, shared-mode event-driven audio clients with their render, volume and session services,
// and endpoint notifications through a COM object that forwards to the engine's client.
//
// The engine keeps the process's multithreaded COM apartment alive and leaves the apartment of
// the calling thread (a host's) as it was (com_apartment_win32.h); the objects it handed out hold
// their own references and may be released on any thread.
// The audio headers' format declarations need the GDI bitmap types that the build leaves out.
#undef NOGDI
#include <windows.h>

#include "platform/audio/com_apartment_win32.h"
#include "platform/audio/com_ptr_win32.h"
#include "platform/audio/audio_engine_backends.h"

#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propidl.h>

#include <cstring>
#include <map>
#include <mutex>

namespace talven::platform {
namespace {

// Device property keys (device property set, ids 14 and 24).
constexpr GUID kDevicePropertySet{
    0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}};
// CorePropertyStore looks values up by these ids and NotificationForwarder filters changes by
// them, so the two stay in step.
constexpr DWORD kFriendlyNameId = 14;
constexpr DWORD kEnumeratorNameId = 24;

// Keeps the numeric value, so a system failure code reaches the caller unchanged.
HResult ToHResult(HRESULT hr) {
    return static_cast<HResult>(hr);
}

// Works because wchar_t is 16 bits on Windows, like char16_t. The parameter is a string and not a
// view because the system needs the terminating zero; the pointer is valid as long as that string
// is.
const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

// Null becomes an empty string, which is how the notification interface expresses "no default
// device".
std::u16string FromWide(const wchar_t* text) {
    if (text == nullptr) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(text));
}

GUID ToGuid(const Guid& guid) {
    GUID out;
    out.Data1 = guid.data1;
    out.Data2 = guid.data2;
    out.Data3 = guid.data3;
    std::memcpy(out.Data4, guid.data4.data(), sizeof out.Data4);
    return out;
}

Guid FromGuid(const GUID& guid) {
    Guid out{guid.Data1, guid.Data2, guid.Data3, {}};
    std::memcpy(out.data4.data(), guid.Data4, sizeof guid.Data4);
    return out;
}

// Copies the plain header, then the extension if there is one. A plain WAVEFORMATEX may end right
// after cbSize, so the tag and the size are both checked before the larger structure is read.
WaveFormatExtensible FromSystemFormat(const WAVEFORMATEX& format) {
    WaveFormatExtensible out;
    out.format.format_tag = format.wFormatTag;
    out.format.channels = format.nChannels;
    out.format.samples_per_sec = format.nSamplesPerSec;
    out.format.avg_bytes_per_sec = format.nAvgBytesPerSec;
    out.format.block_align = format.nBlockAlign;
    out.format.bits_per_sample = format.wBitsPerSample;
    out.format.cb_size = format.cbSize;
    if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= kWaveFormatExtensionSize) {
        const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
        out.valid_bits_per_sample = extensible.Samples.wValidBitsPerSample;
        out.channel_mask = extensible.dwChannelMask;
        out.sub_format = FromGuid(extensible.SubFormat);
    }
    return out;
}

// The way back from FromSystemFormat. A format that is not extensible gets cbSize 0 whatever it
// carried, so the zeroed tail of the result is not taken for an extension.
WAVEFORMATEXTENSIBLE ToSystemFormat(const WaveFormatExtensible& format) {
    WAVEFORMATEXTENSIBLE out{};
    out.Format.wFormatTag = format.format.format_tag;
    out.Format.nChannels = format.format.channels;
    out.Format.nSamplesPerSec = format.format.samples_per_sec;
    out.Format.nAvgBytesPerSec = format.format.avg_bytes_per_sec;
    out.Format.nBlockAlign = format.format.block_align;
    out.Format.wBitsPerSample = format.format.bits_per_sample;
    const bool extensible = format.format.format_tag == kWaveFormatExtensible &&
                            format.format.cb_size >= kWaveFormatExtensionSize;
    out.Format.cbSize = extensible ? kWaveFormatExtensionSize : 0;
    if (extensible) {
        out.Samples.wValidBitsPerSample = format.valid_bits_per_sample;
        out.dwChannelMask = format.channel_mask;
        out.SubFormat = ToGuid(format.sub_format);
    }
    return out;
}

class CorePropertyStore final : public PropertyStore {
  public:
    explicit CorePropertyStore(ComPtr<IPropertyStore> store) : store_(std::move(store)) {}

    HResult GetValue(PropertyKey key, PropVariant* value) override {
        if (value == nullptr) return kEPointer;
        *value = std::monostate{};
        // The seam has two keys, so whatever is not the friendly name is looked up as the
        // enumerator name.
        PROPERTYKEY system_key{kDevicePropertySet, key == PropertyKey::kDeviceFriendlyName
                                                       ? kFriendlyNameId
                                                       : kEnumeratorNameId};
        PROPVARIANT variant;
        // Initialised before the call so that clearing it below is valid even when GetValue fails.
        PropVariantInit(&variant);
        const HRESULT hr = store_->GetValue(system_key, &variant);
        if (SUCCEEDED(hr)) {
            // Other types leave the value empty. That includes the empty variant the system
            // returns for a missing property, which gives success with no value, as PropertyStore
            // asks for.
            if (variant.vt == VT_LPWSTR) {
                *value = FromWide(variant.pwszVal);
            } else if (variant.vt == VT_UI4) {
                *value = static_cast<std::uint32_t>(variant.ulVal);
            }
        }
        // Frees the system's string, which FromWide has copied by now.
        PropVariantClear(&variant);
        return ToHResult(hr);
    }

  private:
    ComPtr<IPropertyStore> store_;
};

class CoreRenderClient final : public AudioRenderClient {
  public:
    explicit CoreRenderClient(ComPtr<IAudioRenderClient> client) : client_(std::move(client)) {}

    HResult GetBuffer(std::uint32_t frames, std::uint8_t** data) override {
        if (data == nullptr) return kEPointer;
        BYTE* buffer = nullptr;
        // The memory belongs to the system and is on loan until ReleaseBuffer. On failure the
        // caller gets null instead of a stale pointer.
        const HRESULT hr = client_->GetBuffer(frames, &buffer);
        *data = SUCCEEDED(hr) ? buffer : nullptr;
        return ToHResult(hr);
    }
    HResult ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) override {
        // The flags need no mapping, since kBufferFlagsSilent has the value of the system's own
        // silent flag.
        return ToHResult(client_->ReleaseBuffer(frames, flags));
    }

  private:
    ComPtr<IAudioRenderClient> client_;
};

class CoreSimpleAudioVolume final : public SimpleAudioVolume {
  public:
    explicit CoreSimpleAudioVolume(ComPtr<ISimpleAudioVolume> volume)
        : volume_(std::move(volume)) {}

    HResult SetMasterVolume(float level) override {
        // The range of the level is left for the system to check. The null event context means
        // that listeners are not told who made the change.
        return ToHResult(volume_->SetMasterVolume(level, nullptr));
    }
    HResult GetMasterVolume(float* level) override {
        if (level == nullptr) return kEPointer;
        return ToHResult(volume_->GetMasterVolume(level));
    }
    HResult SetMute(bool mute) override {
        return ToHResult(volume_->SetMute(mute ? TRUE : FALSE, nullptr));
    }
    HResult GetMute(bool* mute) override {
        if (mute == nullptr) return kEPointer;
        // BOOL is an int, so the system cannot write straight into the caller's bool. A failed
        // call reports not muted along with the error code.
        BOOL value = FALSE;
        const HRESULT hr = volume_->GetMute(&value);
        *mute = SUCCEEDED(hr) && value == TRUE;
        return ToHResult(hr);
    }

  private:
    ComPtr<ISimpleAudioVolume> volume_;
};

class CoreSessionControl final : public AudioSessionControl {
  public:
    explicit CoreSessionControl(ComPtr<IAudioSessionControl> control)
        : control_(std::move(control)) {}

    HResult SetDisplayName(std::u16string_view name) override {
        // A view need not end in a zero, so the text is copied before it goes to the system.
        const std::u16string text(name);
        return ToHResult(control_->SetDisplayName(Wide(text), nullptr));
    }
    HResult SetIconPath(std::u16string_view path) override {
        const std::u16string text(path);
        return ToHResult(control_->SetIconPath(Wide(text), nullptr));
    }

  private:
    ComPtr<IAudioSessionControl> control_;
};

// Passes calls on to IAudioClient, which enforces the order of Initialize, Start, Stop and Reset
// itself. SetRenderCallback is not overridden and so answers kENotImpl: rendering here is driven
// by the event.
class CoreAudioClient final : public AudioClient {
  public:
    explicit CoreAudioClient(ComPtr<IAudioClient> client) : client_(std::move(client)) {}

    HResult GetMixFormat(std::unique_ptr<WaveFormatExtensible>* format) override {
        if (format == nullptr) return kEPointer;
        format->reset();
        WAVEFORMATEX* mix = nullptr;
        const HRESULT hr = client_->GetMixFormat(&mix);
        if (FAILED(hr)) return ToHResult(hr);
        // Guards the copy below against a call that succeeds without returning a format.
        if (mix == nullptr) return kEFail;
        *format = std::make_unique<WaveFormatExtensible>(FromSystemFormat(*mix));
        // GetMixFormat allocates the format with the COM allocator, and the caller has to free it
        // with the matching function.
        CoTaskMemFree(mix);
        return kSOk;
    }
    HResult Initialize(ShareMode mode, std::uint32_t stream_flags, std::int64_t buffer_duration,
                       std::int64_t periodicity, const WaveFormatExtensible& format,
                       const Guid* session) override {
        // Passed below as a pointer to its WAVEFORMATEX head; cbSize tells the system whether the
        // rest counts.
        const WAVEFORMATEXTENSIBLE system_format = ToSystemFormat(format);
        // The GUID is filled in when a session is given. Otherwise null is passed on, not the
        // address of a zero GUID. Flags and durations already use the system's values and
        // hundred-nanosecond units.
        const GUID session_guid = session != nullptr ? ToGuid(*session) : GUID{};
        return ToHResult(client_->Initialize(
            mode == ShareMode::kExclusive ? AUDCLNT_SHAREMODE_EXCLUSIVE : AUDCLNT_SHAREMODE_SHARED,
            stream_flags, buffer_duration, periodicity,
            reinterpret_cast<const WAVEFORMATEX*>(&system_format),
            session != nullptr ? &session_guid : nullptr));
    }
    HResult SetEventHandle(std::shared_ptr<AudioEvent> event) override {
        // The system signals a kernel handle, so an event that has none is refused before the
        // call.
        if (!event || event->NativeHandle() == nullptr) return kEInvalidArg;
        const HRESULT hr = client_->SetEventHandle(static_cast<HANDLE>(event->NativeHandle()));
        // The system signals the handle until the client is released, so the event outlives it.
        if (SUCCEEDED(hr)) event_ = std::move(event);
        return ToHResult(hr);
    }
    HResult GetBufferSize(std::uint32_t* frames) override {
        if (frames == nullptr) return kEPointer;
        // Starts at 0 so that the caller's variable is defined even when the call fails. The
        // latency and padding getters below do the same.
        UINT32 value = 0;
        const HRESULT hr = client_->GetBufferSize(&value);
        *frames = value;
        return ToHResult(hr);
    }
    HResult GetStreamLatency(std::int64_t* latency) override {
        if (latency == nullptr) return kEPointer;
        // REFERENCE_TIME also counts hundred-nanosecond units, so 20 ms is 200000 on both sides
        // and no conversion is needed.
        REFERENCE_TIME value = 0;
        const HRESULT hr = client_->GetStreamLatency(&value);
        *latency = value;
        return ToHResult(hr);
    }
    HResult GetCurrentPadding(std::uint32_t* frames) override {
        if (frames == nullptr) return kEPointer;
        UINT32 value = 0;
        const HRESULT hr = client_->GetCurrentPadding(&value);
        *frames = value;
        return ToHResult(hr);
    }
    HResult Start() override { return ToHResult(client_->Start()); }
    HResult Stop() override { return ToHResult(client_->Stop()); }
    HResult Reset() override { return ToHResult(client_->Reset()); }

    HResult GetRenderClient(std::shared_ptr<AudioRenderClient>* client) override {
        return Service<IAudioRenderClient, CoreRenderClient>(client);
    }
    HResult GetSimpleAudioVolume(std::shared_ptr<SimpleAudioVolume>* volume) override {
        return Service<ISimpleAudioVolume, CoreSimpleAudioVolume>(volume);
    }
    HResult GetSessionControl(std::shared_ptr<AudioSessionControl>* control) override {
        return Service<IAudioSessionControl, CoreSessionControl>(control);
    }

  private:
    // Asks the client for the COM interface and wraps it. Interface and Wrapper are named by the
    // caller and Base follows from the argument. The interface's own id selects the service, so a
    // mismatched pair does not compile at the wrapper's constructor.
    template <typename Interface, typename Wrapper, typename Base>
    HResult Service(std::shared_ptr<Base>* out) {
        if (out == nullptr) return kEPointer;
        out->reset();
        ComPtr<Interface> service;
        const HRESULT hr = client_->GetService(__uuidof(Interface), service.ReceiveVoid());
        if (FAILED(hr)) return ToHResult(hr);
        // Keeps a wrapper from being built around a null interface, since its methods use the
        // pointer without checking.
        if (!service) return kEFail;
        *out = std::make_shared<Wrapper>(std::move(service));
        return kSOk;
    }

    ComPtr<IAudioClient> client_;
    std::shared_ptr<AudioEvent> event_;
};

// Wraps one endpoint. The property stores and audio clients it makes hold interfaces of their own,
// so they do not depend on this object staying alive.
class CoreAudioDevice final : public AudioDevice {
  public:
    explicit CoreAudioDevice(ComPtr<IMMDevice> device) : device_(std::move(device)) {}

    HResult GetId(std::u16string* id) override {
        if (id == nullptr) return kEPointer;
        // Null until the system fills it in, and CoTaskMemFree accepts null, so the free below
        // needs no check of the result.
        LPWSTR text = nullptr;
        const HRESULT hr = device_->GetId(&text);
        *id = SUCCEEDED(hr) ? FromWide(text) : std::u16string();
        CoTaskMemFree(text);
        return ToHResult(hr);
    }
    HResult GetState(std::uint32_t* state) override {
        if (state == nullptr) return kEPointer;
        DWORD value = 0;
        // The state bits have the same values in both interfaces, for example 0x1 for active, and
        // pass through unchanged.
        const HRESULT hr = device_->GetState(&value);
        *state = value;
        return ToHResult(hr);
    }
    HResult OpenPropertyStore(std::unique_ptr<PropertyStore>* store) override {
        if (store == nullptr) return kEPointer;
        store->reset();
        ComPtr<IPropertyStore> system_store;
        // Opened for reading, which is all that CorePropertyStore does with it.
        const HRESULT hr = device_->OpenPropertyStore(STGM_READ, system_store.Receive());
        if (FAILED(hr)) return ToHResult(hr);
        if (!system_store) return kEFail;
        *store = std::make_unique<CorePropertyStore>(std::move(system_store));
        return kSOk;
    }
    HResult ActivateAudioClient(std::unique_ptr<AudioClient>* client) override {
        if (client == nullptr) return kEPointer;
        client->reset();
        ComPtr<IAudioClient> system_client;
        // Activated anew on each call and not cached here, because an audio client can be
        // initialised just once.
        const HRESULT hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                             system_client.ReceiveVoid());
        if (FAILED(hr)) return ToHResult(hr);
        if (!system_client) return kEFail;
        *client = std::make_unique<CoreAudioClient>(std::move(system_client));
        return kSOk;
    }

  private:
    ComPtr<IMMDevice> device_;
};

// The COM object the enumerator calls; forwards to one NotificationClient until detached.
// Detach waits for a notification in progress, so none reaches the client after it returns.
class NotificationForwarder final : public IMMNotificationClient {
  public:
    explicit NotificationForwarder(NotificationClient* client) : client_(client) {}

    // Takes the mutex that Forward holds during a call, which is what makes it wait. Calling it
    // from inside a notification would therefore deadlock.
    void Detach() {
        std::lock_guard lock(mutex_);
        client_ = nullptr;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        // Both ids yield the same pointer, and the reference added here belongs to the caller, as
        // COM requires.
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
            *object = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The decision uses the value the decrement returned. Reading references_ again would be a
        // race, as another thread might have deleted the object by then.
        const ULONG left = InterlockedDecrement(&references_);
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
        // The client's result is dropped and the system is told S_OK. The converted id is a
        // temporary that lives until the client returns, so a client that needs it longer must
        // copy it.
        return Forward([&](NotificationClient& c) { c.OnDeviceStateChanged(FromWide(id), state); });
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override {
        return Forward([&](NotificationClient& c) { c.OnDeviceAdded(FromWide(id)); });
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override {
        return Forward([&](NotificationClient& c) { c.OnDeviceRemoved(FromWide(id)); });
    }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                     LPCWSTR id) override {
        return Forward([&](NotificationClient& c) {
            // The casts rely on DataFlow and Role having the system's numbering, such as 0 for
            // render and 0 for console. The id is null when no default device is left and reaches
            // the client as an empty string.
            c.OnDefaultDeviceChanged(static_cast<DataFlow>(flow), static_cast<Role>(role),
                                     FromWide(id));
        });
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override {
        // Only the two properties the seam names are passed on.
        if (key.fmtid != kDevicePropertySet) return S_OK;
        if (key.pid != kFriendlyNameId && key.pid != kEnumeratorNameId) return S_OK;
        // Id 14 becomes the friendly name and 24 the enumerator name; the checks above have
        // already dropped the rest.
        const PropertyKey which = key.pid == kFriendlyNameId ? PropertyKey::kDeviceFriendlyName
                                                             : PropertyKey::kDeviceEnumeratorName;
        return Forward(
            [&](NotificationClient& c) { c.OnPropertyValueChanged(FromWide(id), which); });
    }

  private:
    // Private so that the object can go away through Release alone, not by a delete elsewhere or
    // by living on the stack.
    ~NotificationForwarder() = default;

    // The one path by which a notification reaches the client. The mutex is held for the whole
    // call, so client_ cannot be cleared between the test and the use, and notifications arrive
    // one at a time.
    template <typename Call>
    HRESULT Forward(const Call& call) {
        std::lock_guard lock(mutex_);
        if (client_ != nullptr) call(*client_);
        return S_OK;
    }

    // Starts at 1 for the creator. That reference goes to the engine's map and is given up on
    // unregistering.
    LONG references_ = 1;
    std::mutex mutex_;
    // Not owned, and its reference count is left alone; the client must stay alive until Detach
    // has returned.
    NotificationClient* client_;
};

// Hands out devices by default role or by id, and keeps one forwarder for each registered client.
// The enumerator knows the forwarders, not the clients, so a client can be cut off reliably
// whatever references the system still holds.
class CoreAudioEngine final : public AudioEngine {
  public:
    CoreAudioEngine(std::unique_ptr<ComApartment> apartment, ComPtr<IMMDeviceEnumerator> enumerator)
        : apartment_(std::move(apartment)), enumerator_(std::move(enumerator)) {}

    // Runs before the members are destroyed, so the enumerator is still usable here. Detach
    // follows the unregistering to shut out a late notification, and Release comes last because
    // Detach still needs the object.
    ~CoreAudioEngine() override {
        for (auto& [client, forwarder] : forwarders_) {
            enumerator_->UnregisterEndpointNotificationCallback(forwarder);
            forwarder->Detach();
            forwarder->Release();
        }
    }

    HResult EnumAudioEndpoints(DataFlow flow, std::uint32_t state_mask,
                               std::vector<std::u16string>* ids) override {
        if (ids == nullptr) return kEPointer;
        // Cleared first, so the caller does not see ids from an earlier call when this one fails.
        ids->clear();
        ComPtr<IMMDeviceCollection> collection;
        HRESULT hr = enumerator_->EnumAudioEndpoints(static_cast<EDataFlow>(flow), state_mask,
                                                     collection.Receive());
        if (FAILED(hr)) return ToHResult(hr);
        UINT count = 0;
        hr = collection->GetCount(&count);
        if (FAILED(hr)) return ToHResult(hr);
        for (UINT i = 0; i < count; ++i) {
            ComPtr<IMMDevice> device;
            // A device that cannot be fetched is skipped and does not fail the whole list, so
            // there may be fewer ids than count.
            if (FAILED(collection->Item(i, device.Receive())) || !device) continue;
            std::u16string id;
            // A temporary wrapper is used for its GetId, which already handles the conversion and
            // the freeing of the system's string.
            if (Succeeded(CoreAudioDevice(device).GetId(&id))) ids->push_back(std::move(id));
        }
        return kSOk;
    }

    HResult GetDefaultAudioEndpoint(DataFlow flow, Role role,
                                    std::shared_ptr<AudioDevice>* device) override {
        if (device == nullptr) return kEPointer;
        device->reset();
        ComPtr<IMMDevice> system_device;
        const HRESULT hr = enumerator_->GetDefaultAudioEndpoint(
            static_cast<EDataFlow>(flow), static_cast<ERole>(role), system_device.Receive());
        return Wrap(hr, std::move(system_device), device);
    }

    HResult GetDevice(std::u16string_view id, std::shared_ptr<AudioDevice>* device) override {
        if (device == nullptr) return kEPointer;
        device->reset();
        // Copied to get a terminating zero, which the view does not promise.
        const std::u16string text(id);
        ComPtr<IMMDevice> system_device;
        const HRESULT hr = enumerator_->GetDevice(Wide(text), system_device.Receive());
        return Wrap(hr, std::move(system_device), device);
    }

    HResult RegisterEndpointNotificationCallback(NotificationClient* client) override {
        if (client == nullptr) return kEPointer;
        std::lock_guard lock(mutex_);
        // Registering a client again succeeds without a second forwarder. It gets each
        // notification once, and a single unregister is enough to end them.
        if (forwarders_.count(client) != 0) return kSOk;
        auto* forwarder = new NotificationForwarder(client);
        const HRESULT hr = enumerator_->RegisterEndpointNotificationCallback(forwarder);
        if (FAILED(hr)) {
            // Gives up the creator's reference, so the forwarder is deleted unless the system kept
            // one of its own.
            forwarder->Release();
            return ToHResult(hr);
        }
        // Entered after the system has accepted it, so the map holds registered forwarders and the
        // destructor can unregister them all.
        forwarders_.emplace(client, forwarder);
        return kSOk;
    }

    HResult UnregisterEndpointNotificationCallback(NotificationClient* client) override {
        if (client == nullptr) return kEPointer;
        // Held through the system call and Detach. A notification callback that registered or
        // unregistered could block here against a thread waiting for that same callback to finish.
        std::lock_guard lock(mutex_);
        const auto it = forwarders_.find(client);
        if (it == forwarders_.end()) return kENotFound;
        NotificationForwarder* forwarder = it->second;
        // Taken out before the system is asked. Even if that call fails, the client is detached
        // and forgotten, and the failure is still returned.
        forwarders_.erase(it);
        const HRESULT hr = enumerator_->UnregisterEndpointNotificationCallback(forwarder);
        forwarder->Detach();
        forwarder->Release();
        return ToHResult(hr);
    }

  private:
    // Common end of both device lookups. A failure code is passed on, success without a device
    // becomes kENotFound, and the output stays null in both cases because the callers have reset
    // it.
    static HResult Wrap(HRESULT hr, ComPtr<IMMDevice> system_device,
                        std::shared_ptr<AudioDevice>* device) {
        if (FAILED(hr)) return ToHResult(hr);
        if (!system_device) return kENotFound;
        *device = std::make_shared<CoreAudioDevice>(std::move(system_device));
        return kSOk;
    }

    // Declared first: the apartment is let go after the enumerator is released.
    std::unique_ptr<ComApartment> apartment_;
    ComPtr<IMMDeviceEnumerator> enumerator_;
    std::mutex mutex_;  // guards forwarders_
    // The keys are borrowed pointers used for lookup; each value carries one reference that this
    // engine must release.
    std::map<NotificationClient*, NotificationForwarder*> forwarders_;
};

}  // namespace

// Expects a valid, empty engine pointer, as CreateAudioEngine provides: it is not checked here and
// stays untouched on failure.
HResult CreateSystemAudioEngine(std::unique_ptr<AudioEngine>* engine) {
    auto apartment = std::make_unique<ComApartment>();
    // COM has to be available on this thread before an object can be created; if it is not, the
    // apartment's own result says why.
    if (!apartment->Usable()) return ToHResult(apartment->Result());
    // Declared after the apartment, so on an early return the enumerator is released while COM is
    // still up.
    ComPtr<IMMDeviceEnumerator> enumerator;
    const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                        __uuidof(IMMDeviceEnumerator), enumerator.ReceiveVoid());
    if (FAILED(hr)) return ToHResult(hr);
    if (!enumerator) return kEClassNotRegistered;
    *engine = std::make_unique<CoreAudioEngine>(std::move(apartment), std::move(enumerator));
    return kSOk;
}

}  // namespace talven::platform
