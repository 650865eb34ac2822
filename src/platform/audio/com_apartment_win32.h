// Joins the calling thread to the multithreaded COM apartment for the object's lifetime. A thread
// already in a single-threaded apartment stays there (COM works for it, and it is not ours to
// leave). Only a successful join is undone, and only when the object dies on the thread that
// made it: leaving from another thread would take that thread's own membership instead.
#pragma once

#include <windows.h>

#include <objbase.h>

namespace talven::platform {

class ComApartment {
  public:
    ComApartment()
        : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)), thread_(GetCurrentThreadId()) {}
    ~ComApartment() {
        if (SUCCEEDED(result_) && GetCurrentThreadId() == thread_) CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    // COM is usable on this thread: joined now, or already initialized in another mode.
    bool Usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
    HRESULT Result() const { return result_; }

  private:
    HRESULT result_;
    DWORD thread_;
};

}  // namespace talven::platform
