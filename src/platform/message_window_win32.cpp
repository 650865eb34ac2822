// Message-only windows of the system (HWND_MESSAGE): messages posted with PostMessageA wait in the
// owning thread's queue and reach the procedure from whatever loop that thread pumps (the
// host's GetMessage/DispatchMessage loop, or DispatchMessages below).
#include "platform/message_window.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace talven::platform {
namespace {

constexpr const char* kClassName = "TalvenMessageWindow";

struct Window {
    WindowProc procedure;
    DWORD owner_thread = 0;
    // Held while the procedure runs, so a destroy from another thread can wait it out.
    std::recursive_mutex call_mutex;
    bool destroyed = false;  // under call_mutex
};

// The procedures of the live windows, by handle. Entries leave when the window is destroyed.
// The window class lives while windows do: it is registered for the first one and unregistered
// once the last is gone, so that a later copy of the library, loaded after this one was
// unloaded, can register it again (the system keeps a library's classes past its unloading).
struct Registry {
    std::mutex mutex;
    std::unordered_map<HWND, std::shared_ptr<Window>> windows;
    bool class_registered = false;
    int creating = 0;  // windows being created, which need the class too
};

Registry& GetRegistry() {
    static Registry* registry = new Registry();  // outlives every window's thread
    return *registry;
}

std::shared_ptr<Window> FindWindowState(HWND handle) {
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.windows.find(handle);
    return it == registry.windows.end() ? nullptr : it->second;
}

std::shared_ptr<Window> TakeWindowState(HWND handle) {
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.windows.find(handle);
    if (it == registry.windows.end()) return nullptr;
    std::shared_ptr<Window> window = std::move(it->second);
    registry.windows.erase(it);
    return window;
}

thread_local int t_dispatched = 0;  // procedure calls made on this thread

LRESULT CALLBACK WindowProcedure(HWND handle, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCDESTROY) {
        TakeWindowState(handle);
        return 0;
    }
    // Only the messages posted to the window are the procedure's; the system's own ones (creation,
    // destruction, WM_CLOSE) get the default handling.
    if (message < WM_USER) return DefWindowProcA(handle, message, wparam, lparam);
    const std::shared_ptr<Window> window = FindWindowState(handle);
    if (!window) return 0;
    std::lock_guard call(window->call_mutex);
    if (window->destroyed) return 0;
    window->procedure(message, static_cast<std::uintptr_t>(wparam),
                      static_cast<std::intptr_t>(lparam));
    ++t_dispatched;
    return 0;
}

// The module that holds this code (the library itself, not the host's executable): the class
// belongs to it.
HINSTANCE OwnModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&WindowProcedure), &module);
    return module;
}

// Under the registry's mutex. The class may be left registered by an earlier copy of the
// library loaded at the same address (its last window was still closing when it was unloaded):
// that copy's class names code that is gone, so it is replaced.
bool EnsureWindowClass(Registry& registry) {
    if (registry.class_registered) return true;
    WNDCLASSEXA window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &WindowProcedure;
    window_class.hInstance = OwnModule();
    window_class.lpszClassName = kClassName;
    registry.class_registered = RegisterClassExA(&window_class) != 0;
    if (!registry.class_registered && GetLastError() == ERROR_CLASS_ALREADY_EXISTS &&
        UnregisterClassA(kClassName, window_class.hInstance)) {
        registry.class_registered = RegisterClassExA(&window_class) != 0;
    }
    return registry.class_registered;
}

// Under the registry's mutex. Fails, and is tried again later, while a window the system still
// counts (one closing on its owner's thread) exists.
void ReleaseWindowClassIfUnused(Registry& registry) {
    if (!registry.class_registered || registry.creating > 0) return;
    // Windows of threads that have ended are gone without a word to the procedure.
    std::erase_if(registry.windows, [](const auto& entry) { return !::IsWindow(entry.first); });
    if (!registry.windows.empty()) return;
    if (UnregisterClassA(kClassName, OwnModule())) registry.class_registered = false;
}

HWND ToHwnd(WindowHandle window) {
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
}

}  // namespace

WindowHandle CreateMessageWindow(WindowProc procedure) {
    if (!procedure) return 0;
    auto window = std::make_shared<Window>();
    window->procedure = std::move(procedure);
    window->owner_thread = GetCurrentThreadId();
    Registry& registry = GetRegistry();
    {
        std::lock_guard lock(registry.mutex);
        if (!EnsureWindowClass(registry)) return 0;
        ++registry.creating;
    }
    // Not under the mutex: creation calls the procedure at once.
    const HWND handle = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        OwnModule(), nullptr);
    std::lock_guard lock(registry.mutex);
    --registry.creating;
    if (handle == nullptr) {
        ReleaseWindowClassIfUnused(registry);
        return 0;
    }
    registry.windows[handle] = std::move(window);
    return reinterpret_cast<std::uintptr_t>(handle);
}

bool IsWindow(WindowHandle window) {
    return window != 0 && ::IsWindow(ToHwnd(window)) != FALSE;
}

bool DestroyMessageWindow(WindowHandle handle) {
    const HWND hwnd = ToHwnd(handle);
    const std::shared_ptr<Window> window = TakeWindowState(hwnd);
    if (!window) return false;
    if (window->owner_thread == GetCurrentThreadId()) {
        // A running procedure is further up this very stack. The system drops the messages still
        // queued for the window.
        window->destroyed = true;
        DestroyWindow(hwnd);
        Registry& registry = GetRegistry();
        std::lock_guard lock(registry.mutex);
        ReleaseWindowClassIfUnused(registry);
        return true;
    }
    // Only the owner may destroy the window itself: silence it now, waiting for a procedure call
    // in progress, and let the owner's next pump close it. Until then the window is handed to the
    // system's default procedure, so that neither the close nor a message still queued runs this
    // library's code, which the host may unload before its thread pumps again.
    {
        std::lock_guard call(window->call_mutex);
        window->destroyed = true;
        SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcA));
    }
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
    return true;
}

bool PostMessageToWindow(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                         std::intptr_t lparam, int* error) {
    if (PostMessageA(ToHwnd(window), message, static_cast<WPARAM>(wparam),
                     static_cast<LPARAM>(lparam))) {
        return true;
    }
    if (error) *error = static_cast<int>(GetLastError());
    return false;
}

int DispatchMessages(int timeout_ms) {
    const ULONGLONG deadline =
        GetTickCount64() + static_cast<ULONGLONG>(timeout_ms < 0 ? 0 : timeout_ms);
    const int before = t_dispatched;
    for (;;) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        if (t_dispatched != before || timeout_ms == 0) break;
        DWORD wait = INFINITE;
        if (timeout_ms > 0) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) break;
            wait = static_cast<DWORD>(deadline - now);
        }
        MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    return t_dispatched - before;
}

void ReleaseMessageWindowClass() {
    Registry& registry = GetRegistry();
    std::lock_guard lock(registry.mutex);
    if (registry.class_registered && UnregisterClassA(kClassName, OwnModule())) {
        registry.class_registered = false;
    }
}

// Windows hosts wait on their message queue itself; there is no descriptor to poll.
int MessageFd() {
    return -1;
}

}  // namespace talven::platform
