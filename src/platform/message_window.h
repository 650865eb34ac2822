// Message-only windows: a handle, a message queue per owning thread and a window procedure that
// runs on that thread when the host pumps its messages (TalvenDispatchMessages).
//
// - A window belongs to the thread that created it; messages posted from any thread are queued
//   on that thread and dispatched there, oldest first.
// - Destroying a window drops its queued messages, and after DestroyMessageWindow returns its
//   procedure never runs again, even when another thread is dispatching to it at that moment.
// - A window whose owning thread has exited no longer exists.
#pragma once

#include <cstdint>
#include <functional>

namespace talven::platform {

using WindowHandle = std::uint64_t;  // 0 names no window
using WindowProc =
    std::function<void(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam)>;

constexpr std::uint32_t kWmUser = 0x0400;
// Error numbers of PostMessageToWindow, as the system reports them.
constexpr int kErrorInvalidWindowHandle = 1400;
constexpr int kErrorNotEnoughQuota = 1816;
// Messages a thread's queue holds before posting fails with kErrorNotEnoughQuota.
constexpr std::size_t kMaxQueuedMessages = 10000;

// Creates a window owned by the calling thread; 0 when it cannot be created.
WindowHandle CreateMessageWindow(WindowProc procedure);
bool IsWindow(WindowHandle window);
// False when the window does not exist. Callable from any thread; waits for a procedure call of
// this window running on another thread to finish.
bool DestroyMessageWindow(WindowHandle window);
// Queues a message for the window's owner; false with the error number in *error on failure.
bool PostMessageToWindow(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                         std::intptr_t lparam, int* error = nullptr);

// Dispatches the calling thread's messages: 0 polls, -1 waits for at least one, a positive value
// waits at most that many milliseconds. Returns the number of procedure calls made.
int DispatchMessages(int timeout_ms);
// Readable while the calling thread has messages queued; -1 when it cannot be created.
int MessageFd();

#if defined(_WIN32)
// Unregisters the window class when no window of it is left; for the library's unloading (the
// system keeps a library's window classes after it is gone).
void ReleaseMessageWindowClass();
#endif

}  // namespace talven::platform
