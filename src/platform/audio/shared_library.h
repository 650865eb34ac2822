// Client libraries of the sound system, opened at run time on first use: a process that never
// opens audio does not map them, nor the libraries they pull in, and a machine without them still
// runs with the backend reported as unavailable.
#pragma once

#include "util/logger.h"

#include <atomic>
#include <mutex>
#include <string>

namespace talven::platform {

// Opens `file` for the rest of the process; nullptr and the loader's reason in `error` when it
// cannot be opened.
void* OpenSharedLibrary(const char* file, std::string* error);
// The address of `symbol` in `library`; nullptr and the reason in `error` when it lacks it.
void* SharedLibrarySymbol(void* library, const char* symbol, std::string* error);
// Gives back a library whose symbols were not all found.
void CloseSharedLibrary(void* library);

// Resolves `symbol` into the function pointer `out`.
template <typename Function>
bool ResolveFunction(void* library, const char* symbol, Function* out, std::string* error) {
    void* address = SharedLibrarySymbol(library, symbol, error);
    *out = reinterpret_cast<Function>(address);
    return address != nullptr;
}

// Opens `file` and fills `out` through `resolve(library, table, error)`, which resolves every
// entry point; a library lacking one is given back and `out` left as it was.
template <typename Table, typename Resolve>
bool OpenFunctionTable(const char* file, Table* out, std::string* error, Resolve resolve) {
    void* library = OpenSharedLibrary(file, error);
    if (library == nullptr) return false;
    Table table;
    if (!resolve(library, table, error)) {
        CloseSharedLibrary(library);
        return false;
    }
    *out = table;
    return true;
}

// A function table loaded on the first successful call and kept for the life of the process
// (the libraries start threads of their own, so they are never unloaded). A failure is logged
// once, as a WARN line naming the library and the reason, and tried again on the next call.
template <typename Table>
class LoadedOnce {
  public:
    using Opener = bool (*)(const char* file, Table* out, std::string* error);

    const Table* Get(const char* file, Opener open) {
        if (const Table* table = loaded_.load(std::memory_order_acquire)) return table;
        std::lock_guard lock(mutex_);
        if (const Table* table = loaded_.load(std::memory_order_relaxed)) return table;
        std::string error;
        if (!open(file, &table_, &error)) {
            if (!failure_logged_) {
                failure_logged_ = true;
                Log(LogLevel::WARN, "[audio] ", file, " could not be loaded: ", error);
            }
            return nullptr;
        }
        loaded_.store(&table_, std::memory_order_release);
        return &table_;
    }

    // The table once Get has succeeded; for code that only runs after that.
    const Table& Loaded() const { return *loaded_.load(std::memory_order_acquire); }

  private:
    std::mutex mutex_;
    Table table_{};
    bool failure_logged_ = false;
    std::atomic<const Table*> loaded_{nullptr};
};

}  // namespace talven::platform
