// Joins the calling thread to the multithreaded COM apartment for the object's lifetime. A thread
// already in a single-threaded apartment stays there (COM works for it, and it is not ours to
// leave); only a successful join is undone, on the same thread, by the destructor.
#pragma once

#include <windows.h>

#include <objbase.h>

namespace talven::platform {

class ComApartment {
  public:
    ComApartment() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComApartment() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    // COM is usable on this thread: joined now, or already initialized in another mode.
    bool Usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
    HRESULT Result() const { return result_; }

  private:
    HRESULT result_;
};

}  // namespace talven::platform
