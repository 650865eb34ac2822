#include "platform/audio/alsa_library.h"

#include "platform/audio/shared_library.h"

namespace talven::platform {

bool OpenAlsaLibrary(const char* file, AlsaLibrary* out, std::string* error) {
    void* library = OpenSharedLibrary(file, error);
    if (library == nullptr) return false;
    AlsaLibrary table;
    const bool ok = true
#define TALVEN_ALSA_RESOLVE(name) &&ResolveFunction(library, "snd_" #name, &table.name, error)
        TALVEN_ALSA_FUNCTIONS(TALVEN_ALSA_RESOLVE);
#undef TALVEN_ALSA_RESOLVE
    if (!ok) {
        CloseSharedLibrary(library);
        return false;
    }
    *out = table;
    return true;
}

const AlsaLibrary* SystemAlsaLibrary() {
    static LoadedOnce<AlsaLibrary> library;
    return library.Get(kAlsaLibraryFile, &OpenAlsaLibrary);
}

}  // namespace talven::platform
