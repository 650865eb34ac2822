#include "platform/audio/media_foundation_library_win32.h"

#include <mutex>

namespace talven::platform {
namespace {

// The library holds a reference of its own on each DLL, kept for the process: Media Foundation's
// own threads may still be ending after MFShutdown, a system DLL kept loaded costs nothing, and
// one the host loaded first stays when the host unloads it, since the functions found here are
// called later. A DLL loaded already is taken as it is.
HMODULE SystemModule(const wchar_t* name) {
    HMODULE module = nullptr;
    if (GetModuleHandleExW(0, name, &module)) return module;
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Function>
bool Find(HMODULE module, const char* name, Function* function) {
    *function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return *function != nullptr;
}

HRESULT LastError() {
    const DWORD error = GetLastError();
    return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace

const MediaFoundationLibrary* LoadMediaFoundation(HRESULT* failure) {
    static std::mutex mutex;
    static MediaFoundationLibrary library;
    static bool loaded = false;
    std::lock_guard lock(mutex);
    if (loaded) return &library;
    const HMODULE platform = SystemModule(L"mfplat.dll");
    const HMODULE reader = platform ? SystemModule(L"mfreadwrite.dll") : nullptr;
    MediaFoundationLibrary found{};
    if (!platform || !reader || !Find(platform, "MFStartup", &found.MFStartup) ||
        !Find(platform, "MFShutdown", &found.MFShutdown) ||
        !Find(platform, "MFCreateMediaType", &found.MFCreateMediaType) ||
        !Find(platform, "MFCreateMemoryBuffer", &found.MFCreateMemoryBuffer) ||
        !Find(platform, "MFCreateSample", &found.MFCreateSample) ||
        !Find(reader, "MFCreateSourceReaderFromURL", &found.MFCreateSourceReaderFromURL)) {
        if (failure) *failure = LastError();
        return nullptr;
    }
    library = found;
    loaded = true;
    return &library;
}

}  // namespace talven::platform
