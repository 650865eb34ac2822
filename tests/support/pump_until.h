// Waiting on the thread that created an assistant: its messages (voice errors) are dispatched
// while the condition is checked, as a host's own loop would.
#pragma once

#include "platform/message_window.h"

#include <chrono>

namespace talven::testing {

template <typename Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::DispatchMessages(10);
    }
    return true;
}

}  // namespace talven::testing
