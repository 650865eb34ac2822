/*
 * Sorts an output endpoint into a broad connection type by looking for keywords in its property
 * strings. The enumerator name decides whenever it can be read as text, and the friendly name is
 * consulted only when it cannot. Both are upper-cased first, so the keywords must be written in
 * upper case.
 */
#include "audio/device_type.h"

#include "util/logger.h"
#include "util/text.h"

#include <cwctype>
#include <string>
#include <variant>

namespace talven {
namespace {

std::u16string UpperCase(std::u16string text) {
    for (char16_t& c : text) {
        // Surrogate halves are left as they are, since towupper sees one code unit at a time and
        // half a pair is no character.
        if (c < 0xd800 || c > 0xdfff) c = static_cast<char16_t>(std::towupper(c));
    }
    return text;
}

bool Contains(const std::u16string& text, std::u16string_view part) {
    return text.find(part) != std::u16string::npos;
}

}  // namespace

const char* DeviceTypeName(DeviceType type) {
    switch (type) {
        case DeviceType::Wired:
            return "Wired";
        case DeviceType::USB:
            return "USB";
        case DeviceType::Bluetooth:
            return "Bluetooth";
        case DeviceType::BluetoothLE:
            return "BluetoothLE";
        case DeviceType::Unknown:
            break;
    }
    return "Unknown";
}

DeviceType DetectDeviceType(platform::AudioDevice& device) {
    std::unique_ptr<platform::PropertyStore> store;
    // Without a property store nothing can be told, and this return skips the log line too.
    if (platform::Failed(device.OpenPropertyStore(&store)) || !store) return DeviceType::Unknown;

    std::string name = "Unknown";
    platform::PropVariant friendly;
    const bool has_friendly = platform::Succeeded(store->GetValue(
                                  platform::PropertyKey::kDeviceFriendlyName, &friendly)) &&
                              std::holds_alternative<std::u16string>(friendly);
    if (has_friendly) name = WideToUtf8(std::get<std::u16string>(friendly));

    DeviceType type = DeviceType::Unknown;
    platform::PropVariant enumerator;
    if (platform::Succeeded(
            store->GetValue(platform::PropertyKey::kDeviceEnumeratorName, &enumerator)) &&
        std::holds_alternative<std::u16string>(enumerator)) {
        const std::u16string upper = UpperCase(std::get<std::u16string>(enumerator));
        if (Contains(upper, u"BTHENUM") || Contains(upper, u"BTH")) {
            type = DeviceType::Bluetooth;
        } else if (Contains(upper, u"USB")) {
            type = DeviceType::USB;
        } else {
            // Any other readable enumerator counts as Wired, with no second look at the friendly
            // name.
            type = DeviceType::Wired;
        }
    } else if (has_friendly) {
        const std::u16string upper = UpperCase(std::get<std::u16string>(friendly));
        // The order settles names that match twice: "USB Wireless Headset" is Bluetooth, because
        // WIRELESS is tested before USB.
        if (Contains(upper, u"BLUETOOTH") || Contains(upper, u"蓝牙") ||
            Contains(upper, u"AIRPODS") || Contains(upper, u"WIRELESS")) {
            type = DeviceType::Bluetooth;
        } else if (Contains(upper, u"USB")) {
            type = DeviceType::USB;
        } else {
            type = DeviceType::Wired;
        }
    }
    Log(LogLevel::INFO, "[WASAPIRenderer] 输出设备: \"", name, "\", 类型: ", DeviceTypeName(type));
    return type;
}

}  // namespace talven
