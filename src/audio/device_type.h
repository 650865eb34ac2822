// What kind of output device an endpoint is, told from its enumerator's name (the bus it sits on)
// or, without one, from words in its friendly name.
#pragma once

#include "platform/audio/audio_engine.h"

namespace talven {

enum class DeviceType : int { Unknown = 0, Wired = 1, USB = 2, Bluetooth = 3, BluetoothLE = 4 };
const char* DeviceTypeName(DeviceType type);

// Logs the device's name and type.
DeviceType DetectDeviceType(platform::AudioDevice& device);

}  // namespace talven
