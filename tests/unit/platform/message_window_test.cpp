/*
 * Exercises a message queue with window handles: a window belongs to the thread that created it,
 * other threads post to it, and its procedure runs when the owner calls DispatchMessages. That
 * call returns the number of messages it ran. A descriptor from MessageFd shows through poll
 * whether messages wait, so the queue can join an event loop. Destroying a window drops its queued
 * messages, and a destroy from another thread waits for a procedure that is still running.
 */
#include "platform/message_window.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace talven::platform {
namespace {

using namespace std::chrono_literals;

// The zero timeout makes this a snapshot of the descriptor that never blocks.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

struct Recorder {
    std::vector<std::uint32_t> messages;
    std::thread::id thread;
    // The procedure captures this, so the recorder must outlive the window and must not be moved.
    WindowProc Proc() {
        return [this](std::uint32_t m, std::uintptr_t, std::intptr_t) {
            messages.push_back(m);
            thread = std::this_thread::get_id();
        };
    }
};

TEST(MessageWindow, MessagesFromOtherThreadsRunOnTheOwnerInOrder) {
    Recorder recorder;
    const WindowHandle window = CreateMessageWindow(recorder.Proc());
    ASSERT_NE(window, 0u);
    std::thread poster([&] {
        for (std::uint32_t m = 1; m <= 3; ++m) ASSERT_TRUE(PostMessageToWindow(window, m, 0, 0));
    });
    // Joining first puts all three messages in the queue, so one dispatch with a zero timeout must
    // find exactly 3.
    poster.join();
    EXPECT_EQ(DispatchMessages(0), 3);
    EXPECT_EQ(recorder.messages, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(recorder.thread, std::this_thread::get_id());
    EXPECT_TRUE(DestroyMessageWindow(window));
}

TEST(MessageWindow, DestroyedWindowNeverSeesItsQueuedMessages) {
    Recorder recorder;
    const WindowHandle window = CreateMessageWindow(recorder.Proc());
    ASSERT_TRUE(PostMessageToWindow(window, 7, 0, 0));
    EXPECT_TRUE(Readable(MessageFd()));
    EXPECT_TRUE(DestroyMessageWindow(window));
    // Destroying must also clear the readiness of the descriptor; otherwise an event loop would
    // keep waking for a message that no longer exists.
    EXPECT_FALSE(Readable(MessageFd()));
    EXPECT_EQ(DispatchMessages(0), 0);
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_FALSE(IsWindow(window));
    int error = 0;
    EXPECT_FALSE(PostMessageToWindow(window, 7, 0, 0, &error));
    EXPECT_EQ(error, kErrorInvalidWindowHandle);
    EXPECT_FALSE(DestroyMessageWindow(window));
}

TEST(MessageWindow, ProcedureMayDestroyItsOwnWindow) {
    WindowHandle window = 0;
    int calls = 0;
    // The handle is known only after creation, so the lambda captures the variable by reference
    // and reads it at dispatch time.
    window = CreateMessageWindow([&](std::uint32_t, std::uintptr_t, std::intptr_t) {
        ++calls;
        DestroyMessageWindow(window);
    });
    PostMessageToWindow(window, 1, 0, 0);
    PostMessageToWindow(window, 2, 0, 0);
    // The first call destroys the window, so the second message is dropped in the middle of the
    // dispatch and not counted.
    EXPECT_EQ(DispatchMessages(0), 1);
    EXPECT_EQ(calls, 1);
}

TEST(MessageWindow, DispatchTimeouts) {
    Recorder recorder;
    const WindowHandle window = CreateMessageWindow(recorder.Proc());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DispatchMessages(0), 0);
    // With an empty queue the full 50 ms must pass before 0 is returned.
    EXPECT_EQ(DispatchMessages(50), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // -1 waits for a message that another thread posts later.
    std::thread late([&] {
        std::this_thread::sleep_for(20ms);
        PostMessageToWindow(window, 9, 0, 0);
    });
    EXPECT_EQ(DispatchMessages(-1), 1);
    late.join();

    // A positive timeout returns as soon as something was dispatched.
    std::thread later([&] { PostMessageToWindow(window, 10, 0, 0); });
    // The ten seconds are only an upper limit; the poster may run before or during the wait.
    EXPECT_EQ(DispatchMessages(10'000), 1);
    later.join();
    EXPECT_EQ(recorder.messages, (std::vector<std::uint32_t>{9, 10}));
    DestroyMessageWindow(window);
}

TEST(MessageWindow, FdIsReadableExactlyWhileMessagesWait) {
    Recorder recorder;
    const WindowHandle window = CreateMessageWindow(recorder.Proc());
    const int fd = MessageFd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Readable(fd));
    PostMessageToWindow(window, 1, 0, 0);
    PostMessageToWindow(window, 2, 0, 0);
    EXPECT_TRUE(Readable(fd));
    // Readiness covers the queue as a whole: two messages are taken by one dispatch, and the
    // descriptor is quiet again.
    EXPECT_EQ(DispatchMessages(0), 2);
    EXPECT_FALSE(Readable(fd));
    DestroyMessageWindow(window);
}

TEST(MessageWindow, FullQueueRefusesWithQuotaError) {
    Recorder recorder;
    const WindowHandle window = CreateMessageWindow(recorder.Proc());
    for (std::size_t i = 0; i < kMaxQueuedMessages; ++i) {
        ASSERT_TRUE(PostMessageToWindow(window, 1, 0, 0));
    }
    int error = 0;
    EXPECT_FALSE(PostMessageToWindow(window, 1, 0, 0, &error));
    EXPECT_EQ(error, kErrorNotEnoughQuota);
    // The refused post must leave the earlier messages intact, so exactly the limit is dispatched.
    EXPECT_EQ(DispatchMessages(0), static_cast<int>(kMaxQueuedMessages));
    DestroyMessageWindow(window);
}

TEST(MessageWindow, WindowDiesWithItsThread) {
    WindowHandle window = 0;
    std::thread owner([&] { window = CreateMessageWindow([](auto, auto, auto) {}); });
    // After the join the owner has exited without destroying its window, so thread exit has to do
    // it.
    owner.join();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessageToWindow(window, 1, 0, 0));
}

TEST(MessageWindow, DestroyFromAnotherThreadWaitsForRunningProcedure) {
    std::promise<void> entered;
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    WindowHandle window = 0;
    std::thread owner([&] {
        window = CreateMessageWindow([&](auto, auto, auto) {
            entered.set_value();
            while (!release.load()) std::this_thread::yield();
            returned.store(true);
        });
        PostMessageToWindow(window, 1, 0, 0);
        DispatchMessages(0);
    });
    // Waiting here ensures that the procedure is running and that the owner's write to window is
    // visible to this thread.
    entered.get_future().wait();
    std::thread destroyer([&] {
        DestroyMessageWindow(window);
        // The procedure sets returned as its last act, so a destroy that came back early would
        // find false here.
        EXPECT_TRUE(returned.load());
    });
    std::this_thread::sleep_for(20ms);  // give the destroyer time to block
    // The release must come before both joins, since the procedure spins until then and the
    // destroyer waits for it.
    release.store(true);
    destroyer.join();
    owner.join();
}

}  // namespace
}  // namespace talven::platform
