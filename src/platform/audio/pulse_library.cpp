/*
 * Keeps one process-wide table of libpulse function pointers, filled under a lock by the first
 * successful SystemPulseLibrary call and read without locking afterwards.
 */
#include "platform/audio/pulse_library.h"

#include "platform/audio/shared_library.h"

namespace talven::platform {
namespace {

LoadedOnce<PulseLibrary>& System() {
    static LoadedOnce<PulseLibrary> library;
    return library;
}

}  // namespace

bool OpenPulseLibrary(const char* file, PulseLibrary* out, std::string* error) {
    return OpenFunctionTable(file, out, error,
                             [](void* library, PulseLibrary& table, std::string* error) {
                                 // The leading true lets each entry append an && term: stream_cork
                                 // looks up pa_stream_cork, and the first missing symbol stops the
                                 // chain with its reason in error.
                                 return true
#define TALVEN_PULSE_RESOLVE(name) &&ResolveFunction(library, "pa_" #name, &table.name, error)
                                     TALVEN_PULSE_FUNCTIONS(TALVEN_PULSE_RESOLVE);
#undef TALVEN_PULSE_RESOLVE
                             });
}

const PulseLibrary* SystemPulseLibrary() {
    return System().Get(kPulseLibraryFile, &OpenPulseLibrary);
}

const PulseLibrary& LoadedPulseLibrary() {
    return System().Loaded();
}

}  // namespace talven::platform
