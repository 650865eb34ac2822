#include "platform/audio/thread_priority.h"

#include <windows.h>

#include <avrt.h>

namespace talven::platform {

AudioThreadPriority::AudioThreadPriority() {
    DWORD task_index = 0;
    if (HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index)) {
        restore_ = reinterpret_cast<std::intptr_t>(task);
    }
}

AudioThreadPriority::~AudioThreadPriority() {
    if (restore_) AvRevertMmThreadCharacteristics(reinterpret_cast<HANDLE>(*restore_));
}

}  // namespace talven::platform
