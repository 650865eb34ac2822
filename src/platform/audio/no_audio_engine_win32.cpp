// The Windows audio engine until the Core Audio backend exists: an enumerator without endpoints,
// so the renderer reports no output device exactly as it does on a machine without one.
#include "platform/audio/engine_backends.h"

namespace talven::platform {
namespace {

class NoAudioEngine final : public AudioEngine {
  public:
    HResult EnumAudioEndpoints(DataFlow, std::uint32_t, std::vector<std::u16string>* ids) override {
        if (ids == nullptr) return kEPointer;
        ids->clear();
        return kSOk;
    }
    HResult GetDefaultAudioEndpoint(DataFlow, Role, std::shared_ptr<AudioDevice>* device) override {
        if (device == nullptr) return kEPointer;
        device->reset();
        return kENotFound;
    }
    HResult GetDevice(std::u16string_view, std::shared_ptr<AudioDevice>* device) override {
        if (device == nullptr) return kEPointer;
        device->reset();
        return kENotFound;
    }
    HResult RegisterEndpointNotificationCallback(NotificationClient* client) override {
        return client == nullptr ? kEPointer : kSOk;
    }
    HResult UnregisterEndpointNotificationCallback(NotificationClient* client) override {
        return client == nullptr ? kEPointer : kSOk;
    }
};

}  // namespace

HResult CreateSystemAudioEngine(std::unique_ptr<AudioEngine>* engine) {
    *engine = std::make_unique<NoAudioEngine>();
    return kSOk;
}

}  // namespace talven::platform
