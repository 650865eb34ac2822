#include "platform/process_exit.h"

#include <atomic>

namespace talven::platform {
namespace {

std::atomic<bool> g_process_exiting{false};
std::atomic<bool> g_library_detaching{false};

}  // namespace

bool ProcessIsExiting() {
    return g_process_exiting.load(std::memory_order_acquire);
}

void MarkProcessExiting() {
    g_process_exiting.store(true, std::memory_order_release);
}

bool LibraryIsDetaching() {
    return g_library_detaching.load(std::memory_order_acquire);
}

void MarkLibraryDetaching() {
    g_library_detaching.store(true, std::memory_order_release);
}

}  // namespace talven::platform
