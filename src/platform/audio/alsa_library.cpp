/*
 * Fills a table of libasound function pointers by name at run time and keeps one shared table for
 * the process.
 */
#include "platform/audio/alsa_library.h"

#include "platform/audio/shared_library.h"

namespace talven::platform {

bool OpenAlsaLibrary(const char* file, AlsaLibrary* out, std::string* error) {
    return OpenFunctionTable(file, out, error,
                             [](void* library, AlsaLibrary& table, std::string* error) {
                                 // The leading true lets each expanded name append its own &&
                                 // term, so resolving stops at the first missing function.
                                 return true
#define TALVEN_ALSA_RESOLVE(name) &&ResolveFunction(library, "snd_" #name, &table.name, error)
                                     TALVEN_ALSA_FUNCTIONS(TALVEN_ALSA_RESOLVE);
#undef TALVEN_ALSA_RESOLVE
                             });
}

const AlsaLibrary* SystemAlsaLibrary() {
    static LoadedOnce<AlsaLibrary> library;
    return library.Get(kAlsaLibraryFile, &OpenAlsaLibrary);
}

}  // namespace talven::platform
