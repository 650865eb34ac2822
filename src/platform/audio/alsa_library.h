// libasound's entry points used by the WaveOut stand-in, resolved from the library at run time.
#pragma once

#include <alsa/asoundlib.h>

#include <string>

namespace talven::platform {

inline constexpr const char kAlsaLibraryFile[] = "libasound.so.2";

// X(name) for each snd_<name> the WaveOut stand-in calls.
#define TALVEN_ALSA_FUNCTIONS(X) \
    X(lib_error_set_handler)     \
    X(pcm_close)                 \
    X(pcm_delay)                 \
    X(pcm_drop)                  \
    X(pcm_open)                  \
    X(pcm_prepare)               \
    X(pcm_recover)               \
    X(pcm_set_params)            \
    X(pcm_state)                 \
    X(pcm_wait)                  \
    X(pcm_writei)

struct AlsaLibrary {
#define TALVEN_ALSA_MEMBER(name) decltype(&::snd_##name) name = nullptr;
    TALVEN_ALSA_FUNCTIONS(TALVEN_ALSA_MEMBER)
#undef TALVEN_ALSA_MEMBER
};

// Opens `file` and resolves every entry point; false with the reason in `error` when the file
// cannot be opened or lacks one of them.
bool OpenAlsaLibrary(const char* file, AlsaLibrary* out, std::string* error);

// libasound, loaded on the first call; nullptr when it cannot be loaded (logged once).
const AlsaLibrary* SystemAlsaLibrary();

}  // namespace talven::platform
