// Makes COM usable on the calling thread without changing that thread's apartment, which belongs
// to whoever made the thread (a host's UI thread must stay free to become single-threaded, or
// stay single-threaded). A thread already in an apartment uses it; any other thread works in the
// process's multithreaded apartment, which this object keeps alive (CoIncrementMTAUsage) and which
// such a thread belongs to implicitly without joining it. Nothing is undone on the thread itself,
// so the object may be destroyed on any thread.
#pragma once

#include <windows.h>

#include <objbase.h>

namespace talven::platform {

class ComApartment {
  public:
    ComApartment() : result_(CoIncrementMTAUsage(&cookie_)) {}
    ~ComApartment() {
        if (SUCCEEDED(result_)) CoDecrementMTAUsage(cookie_);
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    bool Usable() const { return SUCCEEDED(result_); }
    HRESULT Result() const { return result_; }

  private:
    CO_MTA_USAGE_COOKIE cookie_ = nullptr;
    HRESULT result_;
};

}  // namespace talven::platform
