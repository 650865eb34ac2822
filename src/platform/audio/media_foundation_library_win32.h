// Media Foundation, loaded on first use instead of imported: Windows editions without the Media
// Feature Pack have no mfplat.dll or mfreadwrite.dll, and a library that imported them would not
// load there at all. Without them only MP3 decoding is unavailable.
#pragma once

#undef NOGDI
// clang-format off
#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
// clang-format on
#undef ERROR

namespace talven::platform {

// The Media Foundation functions the source reader calls.
struct MediaFoundationLibrary {
    HRESULT(WINAPI* MFStartup)(ULONG version, DWORD flags);
    HRESULT(WINAPI* MFShutdown)();
    HRESULT(WINAPI* MFCreateMediaType)(IMFMediaType** type);
    HRESULT(WINAPI* MFCreateMemoryBuffer)(DWORD max_length, IMFMediaBuffer** buffer);
    HRESULT(WINAPI* MFCreateSample)(IMFSample** sample);
    HRESULT(WINAPI* MFCreateSourceReaderFromURL)
    (LPCWSTR url, IMFAttributes* attributes, IMFSourceReader** reader);
};

// Loads the DLLs from the system folder and finds the functions; the result stays valid for the
// library's lifetime. Null with the failure (the system error as an HRESULT) in *failure when a
// DLL or a function is missing; a later call tries again.
const MediaFoundationLibrary* LoadMediaFoundation(HRESULT* failure);

}  // namespace talven::platform
