// The assistant's message-only window: messages posted from any thread reach its procedure from
// the owning thread's own message loop, as a Windows host pumps it.
#include "platform/message_window.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <thread>
#include <vector>

namespace talven::platform {
namespace {

// The two vectors grow in step, one entry per procedure call, and have no lock: the tests read
// them on the thread that pumps.
struct Recorder {
    std::vector<std::uint32_t> messages;
    std::vector<std::thread::id> threads;
    // The returned procedure holds a pointer to this Recorder, so the Recorder must stay in place
    // for as long as a window can still call it.
    WindowProc Proc() {
        return [this](std::uint32_t m, std::uintptr_t, std::intptr_t) {
            messages.push_back(m);
            threads.push_back(std::this_thread::get_id());
        };
    }
};

// What a host's loop does between frames.
void PumpLikeAHost() {
    MSG message;
    // The null window filter takes messages for every window of this thread. PeekMessageA returns
    // at once when the queue is empty, so the loop ends instead of waiting for more.
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

constexpr std::uint32_t kFirst = kWmUser + 1;

TEST(MessageWindow, IsARealMessageOnlyWindow) {
    Recorder recorder;
    const WindowHandle window = CreateMessageWindow(recorder.Proc());
    ASSERT_NE(window, 0u);
    const HWND hwnd = reinterpret_cast<HWND>(window);
    // The leading :: asks Windows itself; the unqualified IsWindow used further down takes a
    // WindowHandle and is the platform layer's own.
    EXPECT_TRUE(::IsWindow(hwnd));
    // Message-only windows are found only below HWND_MESSAGE.
    EXPECT_EQ(FindWindowExA(HWND_MESSAGE, nullptr, "TalvenMessageWindow", nullptr), hwnd);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    EXPECT_TRUE(DestroyMessageWindow(window));
}

TEST(MessageWindow, MessagesFromOtherThreadsRunOnTheOwnerInOrder) {
    Recorder recorder;
    const WindowHandle window = CreateMessageWindow(recorder.Proc());
    ASSERT_NE(window, 0u);
    std::thread poster([&] {
        for (std::uint32_t m = kFirst; m < kFirst + 3; ++m) {
            EXPECT_TRUE(PostMessageToWindow(window, m, 0, 0));
        }
    });
    // Joining first puts all three messages in the queue before the checks. Otherwise the pump
    // could find the queue empty for a moment and return early.
    poster.join();
    EXPECT_TRUE(recorder.messages.empty()) << "nothing runs before the owner pumps";
    PumpLikeAHost();
    EXPECT_EQ(recorder.messages, (std::vector<std::uint32_t>{kFirst, kFirst + 1, kFirst + 2}));
    // Passes trivially on an empty list; the comparison above has already established that three
    // calls were recorded.
    for (const std::thread::id& thread : recorder.threads) {
        EXPECT_EQ(thread, std::this_thread::get_id());
    }
    EXPECT_TRUE(DestroyMessageWindow(window));
}

TEST(MessageWindow, DispatchMessagesCountsProcedureCallsAndHonoursItsTimeout) {
    Recorder recorder;
    const WindowHandle window = CreateMessageWindow(recorder.Proc());
    ASSERT_NE(window, 0u);
    // With nothing posted, neither a zero nor a 50 ms timeout may count a call. The elapsed time
    // itself is not measured.
    EXPECT_EQ(DispatchMessages(0), 0);
    EXPECT_EQ(DispatchMessages(50), 0);
    std::thread poster([&] {
        Sleep(20);
        PostMessageToWindow(window, kFirst, 0, 0);
    });
    // The message comes about 20 ms later, so -1 has to wait for it: returning at once would give
    // 0, not 1.
    EXPECT_EQ(DispatchMessages(-1), 1);
    poster.join();
    EXPECT_EQ(recorder.messages, (std::vector<std::uint32_t>{kFirst}));
    EXPECT_TRUE(DestroyMessageWindow(window));
}

TEST(MessageWindow, DestroyedWindowNeverSeesItsQueuedMessages) {
    Recorder recorder;
    const WindowHandle window = CreateMessageWindow(recorder.Proc());
    ASSERT_TRUE(PostMessageToWindow(window, kFirst, 0, 0));
    EXPECT_TRUE(DestroyMessageWindow(window));
    PumpLikeAHost();
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_FALSE(IsWindow(window));
    // Starts at 0 so that the comparison below proves the failed post stored the code.
    int error = 0;
    EXPECT_FALSE(PostMessageToWindow(window, kFirst, 0, 0, &error));
    EXPECT_EQ(error, kErrorInvalidWindowHandle);
    EXPECT_FALSE(DestroyMessageWindow(window));
}

TEST(MessageWindow, DestroyFromAnotherThreadSilencesItAndTheOwnerClosesIt) {
    Recorder recorder;
    const WindowHandle window = CreateMessageWindow(recorder.Proc());
    ASSERT_TRUE(PostMessageToWindow(window, kFirst, 0, 0));
    bool destroyed = false;
    // Windows lets only the creating thread destroy a window, so the handle is checked as gone
    // only after the owner has pumped.
    std::thread([&] { destroyed = DestroyMessageWindow(window); }).join();
    EXPECT_TRUE(destroyed);
    PumpLikeAHost();
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_FALSE(IsWindow(window));
}

TEST(MessageWindow, WindowOfAnExitedThreadNoLongerExists) {
    Recorder recorder;
    WindowHandle window = 0;
    // No destroy call is needed: Windows destroys a thread's windows when the thread ends, while
    // the numeric handle kept here stays nonzero.
    std::thread([&] { window = CreateMessageWindow(recorder.Proc()); }).join();
    ASSERT_NE(window, 0u);
    EXPECT_FALSE(IsWindow(window));
    int error = 0;
    EXPECT_FALSE(PostMessageToWindow(window, kFirst, 0, 0, &error));
    EXPECT_EQ(error, kErrorInvalidWindowHandle);
}

// The class belongs to the module that holds the window code and lives only while windows do:
// a library unloaded and loaded again (at the same address, possibly) must be able to register it
// anew, and the system keeps a library's classes past its unloading.
TEST(MessageWindow, ClassIsTheModulesOwnAndGoesWithTheLastWindow) {
    HMODULE module = nullptr;
    // Looks the module up by the address of the window code, so it holds whether that code sits in
    // the executable or a library. The reference count is unchanged, so nothing has to be
    // released.
    ASSERT_TRUE(GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&CreateMessageWindow), &module));
    WNDCLASSEXA info{};
    info.cbSize = sizeof info;
    // The second round starts with the class gone, so its windows exist only if the class can be
    // registered again. In each round the window count goes 2, 1, 0, and the class may vanish only
    // at 0.
    for (int round = 0; round < 2; ++round) {
        const WindowHandle first =
            CreateMessageWindow([](std::uint32_t, std::uintptr_t, std::intptr_t) {});
        const WindowHandle second =
            CreateMessageWindow([](std::uint32_t, std::uintptr_t, std::intptr_t) {});
        ASSERT_NE(first, 0u);
        ASSERT_NE(second, 0u);
        EXPECT_TRUE(GetClassInfoExA(module, "TalvenMessageWindow", &info));
        EXPECT_TRUE(DestroyMessageWindow(first));
        EXPECT_TRUE(GetClassInfoExA(module, "TalvenMessageWindow", &info)) << "one window is left";
        EXPECT_TRUE(DestroyMessageWindow(second));
        EXPECT_FALSE(GetClassInfoExA(module, "TalvenMessageWindow", &info));
    }
}

}  // namespace
}  // namespace talven::platform
