// talven.dll's entry point. It only notes an unload at process exit, which the runtime reports
// before it runs the library's static destructors.
#include "platform/process_exit.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // A detach with `reserved` set comes from ExitProcess, not from FreeLibrary.
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        talven::platform::MarkProcessExiting();
    }
    return TRUE;
}
