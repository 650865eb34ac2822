// talven.dll's entry point. It does nothing but note an unload, which the runtime reports before
// it runs the library's static destructors: those then run under the loader lock and join no
// thread (every thread was joined at the last DestroyVoiceHelper; at process exit the others are
// gone already).
#include "platform/message_window.h"
#include "platform/process_exit.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason != DLL_PROCESS_DETACH) return TRUE;
    talven::platform::MarkLibraryDetaching();
    // A detach with `reserved` set comes from ExitProcess, not from FreeLibrary.
    if (reserved != nullptr) {
        talven::platform::MarkProcessExiting();
        return TRUE;
    }
    // The system keeps a library's window classes after it is gone; a later load registers the
    // class again.
    talven::platform::ReleaseMessageWindowClass();
    return TRUE;
}
