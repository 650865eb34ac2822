/*
 * Implements the event on an auto-reset kernel object that starts unsignalled, and falls back to
 * ignored signals and timed-out waits when that object could not be created.
 */
#include "platform/audio/audio_event.h"

#include <windows.h>

namespace talven::platform {

AudioEvent::AudioEvent() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

AudioEvent::~AudioEvent() {
    if (handle_ != nullptr) CloseHandle(handle_);
}

void AudioEvent::Set() {
    if (handle_ != nullptr) SetEvent(handle_);
}

bool AudioEvent::Wait(std::chrono::milliseconds timeout) {
    const DWORD ms = timeout.count() <= 0 ? 0 : static_cast<DWORD>(timeout.count());
    if (handle_ == nullptr) {
        // Still spends the timeout, so a loop around Wait does not spin.
        Sleep(ms);
        return false;
    }
    return WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0;
}

}  // namespace talven::platform
