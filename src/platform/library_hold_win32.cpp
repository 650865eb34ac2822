#include "platform/library_hold.h"

#include <windows.h>

namespace talven::platform {
namespace {

const char kInsideThisModule = 0;

}  // namespace

LibraryHold::LibraryHold() {
    HMODULE module = nullptr;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, &kInsideThisModule, &module)) {
        module_ = module;
    }
}

LibraryHold::~LibraryHold() {
    if (module_) FreeLibrary(static_cast<HMODULE>(module_));
}

}  // namespace talven::platform
