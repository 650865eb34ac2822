// On Windows an audio thread also joins the multithreaded COM apartment, as the Core Audio
// objects it drives expect, and leaves it after the scheduler registration is undone.
#include "platform/audio/thread_priority.h"

#include <windows.h>

#include <avrt.h>
#include <objbase.h>

namespace talven::platform {

bool RealtimeKitAllowed() {
    return false;
}

void UseOrdinaryPriority() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
}

AudioThreadPriority::AudioThreadPriority()
    : com_joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    DWORD task_index = 0;
    if (HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index)) {
        restore_ = reinterpret_cast<std::intptr_t>(task);
    }
}

AudioThreadPriority::~AudioThreadPriority() {
    if (keep_) return;
    if (restore_) AvRevertMmThreadCharacteristics(reinterpret_cast<HANDLE>(*restore_));
    if (com_joined_) CoUninitialize();
}

}  // namespace talven::platform
