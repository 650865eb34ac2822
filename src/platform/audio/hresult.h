// Result codes of the audio and media stand-ins. They carry the values the platform interfaces
// they stand in for report, so that log lines print the same codes.
#pragma once

#include <cstdint>
#include <string>

namespace talven::platform {

using HResult = std::uint32_t;

constexpr HResult kSOk = 0;
constexpr HResult kSFalse = 1;
constexpr HResult kENotImpl = 0x80004001;
constexpr HResult kENoInterface = 0x80004002;
constexpr HResult kEPointer = 0x80004003;
constexpr HResult kEFail = 0x80004005;
constexpr HResult kEAccessDenied = 0x80070005;
constexpr HResult kEOutOfMemory = 0x8007000e;
constexpr HResult kEInvalidArg = 0x80070057;
constexpr HResult kEFileNotFound = 0x80070002;  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
constexpr HResult kEPathNotFound = 0x80070003;  // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)
constexpr HResult kENotFound = 0x80070490;      // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
constexpr HResult kEClassNotRegistered = 0x80040154;

// Audio client.
constexpr HResult kAudclntENotInitialized = 0x88890001;
constexpr HResult kAudclntEAlreadyInitialized = 0x88890002;
constexpr HResult kAudclntEDeviceInvalidated = 0x88890004;
constexpr HResult kAudclntENotStopped = 0x88890005;
constexpr HResult kAudclntEBufferTooLarge = 0x88890006;
constexpr HResult kAudclntEOutOfOrder = 0x88890007;
constexpr HResult kAudclntEUnsupportedFormat = 0x88890008;
constexpr HResult kAudclntEInvalidSize = 0x88890009;
constexpr HResult kAudclntEServiceNotRunning = 0x88890010;
constexpr HResult kAudclntEEventHandleNotSet = 0x88890014;

// Media source reader.
constexpr HResult kMfEInvalidMediaType = 0xc00d36b4;
constexpr HResult kMfEInvalidStreamNumber = 0xc00d36b3;
constexpr HResult kMfEUnsupportedByteStreamType = 0xc00d36c4;
constexpr HResult kMfEInvalidFileFormat = 0xc00d3e8c;
constexpr HResult kMfEInvalidStreamData = 0xc00d36cb;
constexpr HResult kMfENotInitialized = 0xc00d36b6;

constexpr bool Failed(HResult hr) {
    return (hr & 0x80000000u) != 0;
}
constexpr bool Succeeded(HResult hr) {
    return !Failed(hr);
}

// Lower-case hexadecimal without a prefix, as the log lines print codes.
inline std::string HexCode(HResult hr) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[hr & 0xf]);
        hr >>= 4;
    } while (hr != 0);
    return out;
}

}  // namespace talven::platform
