// Windows: an event for wake-ups and the thread's message queue, waited on together with
// MsgWaitForMultipleObjects; the library's voice errors are messages to its message-only window
// and reach it through the dispatch here. Standard input may be a console or a pipe, neither of
// which waits well beside them, so a reader thread reads it and signals an event.
#include "event_loop.h"

#include <windows.h>

#include <mutex>
#include <thread>

namespace talven_chat {

struct EventLoop::Impl {
    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE input_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual: data or end
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);         // the reader should end
    std::thread reader;
    HANDLE reader_handle = nullptr;  // the reader's own thread handle, for cancelling its read
    std::mutex mutex;
    std::string input;         // under mutex
    bool input_ended = false;  // under mutex
    bool stopping = false;     // under mutex

    void ReadStandardInput() {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                            &reader_handle, 0, FALSE, DUPLICATE_SAME_ACCESS);
        }
        const HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
        const DWORD type = GetFileType(handle);
        const bool console = type == FILE_TYPE_CHAR;
        for (;;) {
            char chunk[4096];
            DWORD got = 0;
            DWORD size = sizeof chunk;
            if (type == FILE_TYPE_PIPE) {
                // A blocked pipe read cannot be cancelled everywhere: read only what is there,
                // and look again shortly unless the loop is ending. Where pipes cannot be
                // peeked (Wine's over a Unix pipe), the read blocks, and leaving waits for the
                // end of input.
                DWORD available = 0;
                if (PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) &&
                    available == 0) {
                    if (WaitForSingleObject(stop, 50) == WAIT_OBJECT_0) return;
                    continue;
                }
                if (available != 0 && available < size) size = available;
            }
            const BOOL ok = console ? ReadConsoleA(handle, chunk, size, &got, nullptr)
                                    : ReadFile(handle, chunk, size, &got, nullptr);
            std::lock_guard lock(mutex);
            if (stopping) return;
            if (!ok || (got == 0 && !console)) {
                input_ended = true;
            } else {
                input.append(chunk, got);
                // Ctrl+Z on a line of its own ends console input, as it does for other programs.
                if (console && input.find('\x1a') != std::string::npos) {
                    input.erase(input.find('\x1a'));
                    input_ended = true;
                }
            }
            SetEvent(input_ready);
            if (input_ended) return;
        }
    }
};

namespace {

void WakeConsoleRead() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (GetFileType(input) != FILE_TYPE_CHAR) return;
    INPUT_RECORD keys[2] = {};
    for (int i = 0; i < 2; ++i) {
        keys[i].EventType = KEY_EVENT;
        keys[i].Event.KeyEvent.bKeyDown = i == 0;
        keys[i].Event.KeyEvent.wRepeatCount = 1;
        keys[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
        keys[i].Event.KeyEvent.uChar.AsciiChar = '\r';
    }
    DWORD written = 0;
    WriteConsoleInputA(input, keys, 2, &written);
}

}  // namespace

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
    // The message queue exists from the first call that needs it; make it now so that nothing
    // posted before the first wait is lost.
    MSG message;
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

EventLoop::~EventLoop() {
    if (impl_->reader.joinable()) {
        HANDLE reader = nullptr;
        {
            std::lock_guard lock(impl_->mutex);
            impl_->stopping = true;
            reader = impl_->reader_handle;  // fixed from here on
        }
        SetEvent(impl_->stop);
        // A reader still blocked in its read is woken by cancelling that read; it may be just
        // about to start one, so again until it has gone. A console read that ignores the
        // cancel gets an Enter key.
        for (int attempt = 0;
             reader != nullptr && attempt < 50 && WaitForSingleObject(reader, 0) == WAIT_TIMEOUT;
             ++attempt) {
            CancelSynchronousIo(reader);
            if (attempt == 10) WakeConsoleRead();
            WaitForSingleObject(reader, 20);
        }
        impl_->reader.join();
        if (reader != nullptr) CloseHandle(reader);
    }
    if (impl_->wake) CloseHandle(impl_->wake);
    if (impl_->input_ready) CloseHandle(impl_->input_ready);
    if (impl_->stop) CloseHandle(impl_->stop);
}

bool EventLoop::ok() const {
    return impl_->wake != nullptr && impl_->input_ready != nullptr && impl_->stop != nullptr;
}

void EventLoop::Wake() {
    SetEvent(impl_->wake);
}

bool EventLoop::Wait(int timeout_ms, bool watch_input) {
    if (watch_input && !impl_->reader.joinable()) {
        impl_->reader = std::thread([impl = impl_.get()] { impl->ReadStandardInput(); });
    }
    const HANDLE handles[2] = {impl_->wake, impl_->input_ready};
    const DWORD count = watch_input ? 2 : 1;
    const DWORD timeout = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    const DWORD result = MsgWaitForMultipleObjects(count, handles, FALSE, timeout, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (!watch_input) return false;
    return result == WAIT_OBJECT_0 + 1 ||
           WaitForSingleObject(impl_->input_ready, 0) == WAIT_OBJECT_0;
}

bool EventLoop::ReadInput(std::string& out) {
    std::lock_guard lock(impl_->mutex);
    out += impl_->input;
    impl_->input.clear();
    const bool more = !impl_->input_ended;
    if (more) ResetEvent(impl_->input_ready);
    return more;
}

}  // namespace talven_chat
