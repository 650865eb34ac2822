// Whether the process is ending under the library. On Windows, ExitProcess ends every other
// thread before it unloads the DLL and runs its static destructors, so a destructor that joins
// one of its threads then waits for a thread that no longer runs, possibly forever. Such
// destructors leave their threads alone when this is true. Elsewhere it stays false.
#pragma once

namespace talven::platform {

bool ProcessIsExiting();

// Called by the DLL's entry point when the system unloads it because the process ends.
void MarkProcessExiting();

// Whether the DLL is being unloaded (FreeLibrary or process exit): its static destructors then
// run under the system's loader lock, and a thread that ends needs that lock, so they must not
// join one. Always false outside the DLL's unloading.
bool LibraryIsDetaching();
void MarkLibraryDetaching();

}  // namespace talven::platform
