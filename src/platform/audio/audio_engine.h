// The audio engine stand-in: endpoints, their properties, shared-mode event-driven audio clients
// with the padding / GetBuffer / ReleaseBuffer render model, session volume and control, and
// endpoint notifications.
//
// Backends (one file each): pulse (a PulseAudio server through libpulse) and virtual (a device
// paced by the steady clock, scripted by tests through VirtualAudio). CreateAudioEngine picks one
// from TALVEN_AUDIO_BACKEND (see backend.h).
//
// Threads
// - Every object may be used from any thread, but one audio client and its services are meant to
//   be driven by one thread at a time (the renderer's render thread, or its owner while that
//   thread does not run).
// - Notification callbacks run on a thread of the backend. They must return quickly and must not
//   call Register/UnregisterEndpointNotificationCallback. Once Unregister returns, the client is
//   never called again.
// - An audio client signals its event handle when buffer space frees up and when the stream
//   breaks, so a thread waiting on the event learns of the failure from the next call.
#pragma once

#include "platform/audio/audio_event.h"
#include "platform/audio/hresult.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talven::platform {

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::array<std::uint8_t, 8> data4;
    bool operator==(const Guid&) const = default;
};

constexpr Guid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr Guid kIidNotificationClient{
    0x7991eec9, 0x7e89, 0x4d85, {0x83, 0x90, 0x6c, 0x70, 0x3c, 0xec, 0x60, 0xc0}};
// Sub-formats of an extensible wave format.
constexpr Guid kSubFormatPcm{
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr Guid kSubFormatIeeeFloat{
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

constexpr std::uint16_t kWaveFormatPcm = 1;
constexpr std::uint16_t kWaveFormatIeeeFloat = 3;
constexpr std::uint16_t kWaveFormatExtensible = 0xfffe;
constexpr std::uint16_t kWaveFormatExtensionSize = 22;

struct WaveFormatEx {
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_sec = 0;
    std::uint32_t avg_bytes_per_sec = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t cb_size = 0;  // bytes of extension that follow; 22 for the extensible form
};

struct WaveFormatExtensible {
    WaveFormatEx format;
    std::uint16_t valid_bits_per_sample = 0;
    std::uint32_t channel_mask = 0;
    Guid sub_format{};
};

// The mix formats the backends use: float as the extensible form, 16-bit as plain PCM.
WaveFormatExtensible MakeMixFormat(std::uint32_t rate, std::uint16_t channels, bool is_float);
bool IsFloatFormat(const WaveFormatExtensible& format);

enum class DataFlow : int { kRender = 0, kCapture = 1, kAll = 2 };
enum class Role : int { kConsole = 0, kMultimedia = 1, kCommunications = 2 };

constexpr std::uint32_t kDeviceStateActive = 0x1;
constexpr std::uint32_t kDeviceStateDisabled = 0x2;
constexpr std::uint32_t kDeviceStateNotPresent = 0x4;
constexpr std::uint32_t kDeviceStateUnplugged = 0x8;
constexpr std::uint32_t kDeviceStateMaskAll = 0xf;

enum class PropertyKey : int { kDeviceFriendlyName, kDeviceEnumeratorName };
// Empty, a wide string, or a number.
using PropVariant = std::variant<std::monostate, std::u16string, std::uint32_t>;

constexpr std::uint32_t kStreamFlagsEventCallback = 0x00040000;
constexpr std::uint32_t kBufferFlagsSilent = 0x2;
enum class ShareMode : int { kShared = 0, kExclusive = 1 };

// Receives endpoint notifications (reference counted, but the backends never release it).
class NotificationClient {
  public:
    virtual HResult QueryInterface(const Guid& iid, void** object) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;
    virtual HResult OnDeviceStateChanged(std::u16string_view device_id, std::uint32_t state) = 0;
    virtual HResult OnDeviceAdded(std::u16string_view device_id) = 0;
    virtual HResult OnDeviceRemoved(std::u16string_view device_id) = 0;
    // An empty id means there is no default device any more.
    virtual HResult OnDefaultDeviceChanged(DataFlow flow, Role role,
                                           std::u16string_view default_device_id) = 0;
    virtual HResult OnPropertyValueChanged(std::u16string_view device_id, PropertyKey key) = 0;

  protected:
    ~NotificationClient() = default;
};

class PropertyStore {
  public:
    virtual ~PropertyStore() = default;
    // A missing property yields kSOk and an empty value.
    virtual HResult GetValue(PropertyKey key, PropVariant* value) = 0;
};

class SimpleAudioVolume {
  public:
    virtual ~SimpleAudioVolume() = default;
    virtual HResult SetMasterVolume(float level) = 0;  // 0..1, linear
    virtual HResult GetMasterVolume(float* level) = 0;
    virtual HResult SetMute(bool mute) = 0;
    virtual HResult GetMute(bool* mute) = 0;
};

class AudioSessionControl {
  public:
    virtual ~AudioSessionControl() = default;
    virtual HResult SetDisplayName(std::u16string_view name) = 0;
    virtual HResult SetIconPath(std::u16string_view path) = 0;
};

class AudioRenderClient {
  public:
    virtual ~AudioRenderClient() = default;
    // Room for `frames` frames in the mix format, valid until ReleaseBuffer.
    virtual HResult GetBuffer(std::uint32_t frames, std::uint8_t** data) = 0;
    virtual HResult ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

class AudioClient {
  public:
    virtual ~AudioClient() = default;
    virtual HResult GetMixFormat(std::unique_ptr<WaveFormatExtensible>* format) = 0;
    // Durations in hundred-nanosecond units. Only shared, event-driven streams in the mix
    // format are supported.
    virtual HResult Initialize(ShareMode mode, std::uint32_t stream_flags,
                               std::int64_t buffer_duration, std::int64_t periodicity,
                               const WaveFormatExtensible& format, const Guid* session) = 0;
    virtual HResult SetEventHandle(std::shared_ptr<AudioEvent> event) = 0;
    virtual HResult GetBufferSize(std::uint32_t* frames) = 0;
    virtual HResult GetStreamLatency(std::int64_t* latency) = 0;
    virtual HResult GetCurrentPadding(std::uint32_t* frames) = 0;
    virtual HResult Start() = 0;
    virtual HResult Stop() = 0;
    virtual HResult Reset() = 0;
    // Optional. A backend that can fill the buffer on its own thread calls `render` there where
    // it would signal the event, and signals the event only when `render` returns false. Inside
    // `render` only GetCurrentPadding and the render client's GetBuffer and ReleaseBuffer may be
    // called. An empty function ends the calls: once that returns, `render` is not running and
    // is not called again. kENotImpl where the backend only signals the event.
    virtual HResult SetRenderCallback(std::function<bool()> render) {
        (void)render;
        return kENotImpl;
    }
    // The services of an initialized client.
    virtual HResult GetRenderClient(std::shared_ptr<AudioRenderClient>* client) = 0;
    virtual HResult GetSimpleAudioVolume(std::shared_ptr<SimpleAudioVolume>* volume) = 0;
    virtual HResult GetSessionControl(std::shared_ptr<AudioSessionControl>* control) = 0;
};

class AudioDevice {
  public:
    virtual ~AudioDevice() = default;
    virtual HResult GetId(std::u16string* id) = 0;
    virtual HResult GetState(std::uint32_t* state) = 0;
    virtual HResult OpenPropertyStore(std::unique_ptr<PropertyStore>* store) = 0;
    virtual HResult ActivateAudioClient(std::unique_ptr<AudioClient>* client) = 0;
};

// The device enumerator.
class AudioEngine {
  public:
    virtual ~AudioEngine() = default;
    virtual HResult EnumAudioEndpoints(DataFlow flow, std::uint32_t state_mask,
                                       std::vector<std::u16string>* ids) = 0;
    // kENotFound when the flow has no default device.
    virtual HResult GetDefaultAudioEndpoint(DataFlow flow, Role role,
                                            std::shared_ptr<AudioDevice>* device) = 0;
    virtual HResult GetDevice(std::u16string_view id, std::shared_ptr<AudioDevice>* device) = 0;
    virtual HResult RegisterEndpointNotificationCallback(NotificationClient* client) = 0;
    virtual HResult UnregisterEndpointNotificationCallback(NotificationClient* client) = 0;
};

// Creates the enumerator of the selected backend: kEClassNotRegistered when the selection has no
// audio engine (alsa, none), kAudclntEServiceNotRunning when the PulseAudio server does not
// answer.
HResult CreateAudioEngine(std::unique_ptr<AudioEngine>* engine);

}  // namespace talven::platform
