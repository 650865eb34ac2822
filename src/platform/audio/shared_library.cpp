/*
 * Wraps the dl* calls, turning a null result into a readable reason.
 */
#include "platform/audio/shared_library.h"

#include <dlfcn.h>

namespace talven::platform {
namespace {

std::string LoaderError(const char* fallback) {
    const char* reason = dlerror();
    return reason != nullptr ? reason : fallback;
}

}  // namespace

void* OpenSharedLibrary(const char* file, std::string* error) {
    // RTLD_NOW makes unresolved functions fail here instead of at their first call.
    void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) *error = LoaderError("not found");
    return library;
}

void* SharedLibrarySymbol(void* library, const char* symbol, std::string* error) {
    // Drops any older loader error, so a later dlerror describes this lookup.
    dlerror();
    void* address = dlsym(library, symbol);
    if (address == nullptr) *error = LoaderError((std::string(symbol) + " missing").c_str());
    return address;
}

void CloseSharedLibrary(void* library) {
    dlclose(library);
}

}  // namespace talven::platform
