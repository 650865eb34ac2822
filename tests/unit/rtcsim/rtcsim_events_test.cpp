// Delivery of notifications: on the stand-in's threads, in order, never after a destroy.
#include <atomic>
#include <climits>
#include <future>
#include <numeric>

#include "rtcsim_fixture.h"

namespace rtcsim_test {
namespace {

// Blocks the delivering thread inside a notification until released.
class Gate {
  public:
    // Marks the entry before waiting, so that WaitEntered can tell that a notification is in
    // progress. Since open_ is never set back, calls made after Open pass straight through.
    void Block() {
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        // Waiting releases mu_, which lets WaitEntered and Open take it. The predicate covers
        // spurious wakeups and an Open that came first. There is no time limit, so only Open ends
        // the wait.
        cv_.wait(lock, [&] { return open_; });
    }
    // Gives false after 5 s, so a notification that never arrives fails the test instead of
    // hanging it.
    bool WaitEntered() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 5s, [&] { return entered_; });
    }
    // Changing the flag under mu_ keeps the wakeup from slipping in between the waiter's check of
    // open_ and its going to sleep.
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    // Serves both waits, for entered_ and for open_, hence notify_all on either change.
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

using RoomEvents = RtcSimTest;

// Four kinds of notification are interleaved for 50 users, so the comparison of all 200 texts
// checks order across kinds and not just within one.
TEST_F(RoomEvents, RunOnTheRoomsOwnThreadInInjectionOrder) {
    ASSERT_NE(CreateRoom(), nullptr);
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) {
        // Lives for one iteration only, while delivery may come later, so the injected texts must
        // have been copied by the time the inject call returns.
        const std::string id = "u" + std::to_string(i);
        ASSERT_TRUE(rtcsim::InjectUserJoined(id.c_str()));
        ASSERT_TRUE(rtcsim::InjectUserAudio(id.c_str(), i % 2 == 0));
        ASSERT_TRUE(rtcsim::InjectBinaryMessage(id.c_str(), "abc", 3));
        ASSERT_TRUE(rtcsim::InjectUserLeft(id.c_str(), bytertc::UserOfflineReason::Dropped));
        expected.push_back("joined " + id + "|");
        // Even numbers are injected as true: u0 gives "audio u0|1" and u1 gives "audio u1|0".
        expected.push_back("audio " + id + "|" + (i % 2 == 0 ? "1" : "0"));
        expected.push_back("binary " + id + "|3");
        expected.push_back("left " + id + "|1");
    }
    ASSERT_TRUE(rtcsim::Flush());

    const auto deliveries = room_handler.Deliveries();
    // Must be fatal: front() below needs at least one delivery, and a match with expected
    // guarantees it.
    ASSERT_EQ(room_handler.Texts(), expected);
    const auto thread = deliveries.front().thread;
    EXPECT_NE(thread, std::this_thread::get_id());
    for (const auto& d : deliveries) EXPECT_EQ(d.thread, thread) << d.text;
}

// Engine and room deliver on separate threads, so order is checked only among the engine's two
// events. The room's event is compared by thread alone.
TEST_F(RoomEvents, EngineNotificationsRunOnTheEnginesThreadInOrder) {
    ASSERT_NE(CreateRoom(), nullptr);
    ASSERT_TRUE(rtcsim::InjectEngineError(1002));
    ASSERT_TRUE(rtcsim::InjectConnectionState(bytertc::ConnectionState::Connected));
    ASSERT_TRUE(rtcsim::InjectUserJoined("bot"));
    ASSERT_TRUE(rtcsim::Flush());

    const auto engine_events = engine_handler.Deliveries();
    ASSERT_EQ(engine_handler.Texts(), (std::vector<std::string>{"error 1002", "connection 3"}));
    EXPECT_NE(engine_events[0].thread, std::this_thread::get_id());
    EXPECT_EQ(engine_events[0].thread, engine_events[1].thread);
    ASSERT_EQ(room_handler.Count(), 1u);
    EXPECT_NE(room_handler.Deliveries()[0].thread, engine_events[0].thread);
}

// The bars in the expected texts mark where the empty strings sit: "room_state ||5|" is two empty
// texts, the state 5 and another empty text.
TEST_F(RoomEvents, NullTextsArriveAsEmptyStrings) {
    ASSERT_NE(CreateRoom(), nullptr);
    // Value initialization gives null texts and a false flag, which the recorder prints as "::0".
    const bytertc::SubtitleMessage null_message{};
    struct Case {
        std::function<bool()> inject;
        std::string delivered;
    };
    const Case cases[] = {
        {[] { return rtcsim::InjectRoomState(nullptr, nullptr, 5, nullptr); }, "room_state ||5|"},
        {[] { return rtcsim::InjectUserJoined(nullptr); }, "joined |"},
        {[] { return rtcsim::InjectUserLeft(nullptr, bytertc::UserOfflineReason::Quit); },
         "left |0"},
        {[] { return rtcsim::InjectUserAudio(nullptr, true); }, "audio |1"},
        {[] { return rtcsim::InjectBinaryMessage(nullptr, nullptr, 0); }, "binary |0"},
        {[] {
             return rtcsim::InjectSubtitleState(bytertc::SubtitleState::Error,
                                                bytertc::SubtitleErrorCode::Unknown, nullptr);
         },
         "subtitle_state 2|-1|"},
        {[&] { return rtcsim::InjectSubtitleMessages(&null_message, 1); }, "subtitles 1|::0"},
    };
    for (const auto& c : cases) {
        // The recorder keeps its texts from row to row, so each row is measured from here. Exactly
        // one more delivery rules out both a lost and a doubled one, and makes back() the text of
        // this row.
        const std::size_t before = room_handler.Count();
        ASSERT_TRUE(c.inject()) << c.delivered;
        ASSERT_TRUE(rtcsim::Flush());
        ASSERT_EQ(room_handler.Count(), before + 1) << c.delivered;
        EXPECT_EQ(room_handler.Texts().back(), c.delivered);
    }
}

TEST_F(RoomEvents, SubtitleMessagesArriveAsCopiesOfTheInjectedArray) {
    ASSERT_NE(CreateRoom(), nullptr);
    {
        std::string user = "me", first = "hello", second = "world";
        const bytertc::SubtitleMessage messages[] = {{user.c_str(), first.c_str(), false},
                                                     {user.c_str(), second.c_str(), true}};
        ASSERT_TRUE(rtcsim::InjectSubtitleMessages(messages, 2));
        // The caller's strings are changed at once and freed at the end of the block, possibly
        // before delivery. Only copies made during the injection can still read hello and world.
        user.assign("overwritten");
        first.assign("overwritten");
    }
    // A null array is fine with a count of 0 and still produces a delivery; with a count of 2 it
    // is refused, as UnusableInjectionsAreRefused checks.
    ASSERT_TRUE(rtcsim::InjectSubtitleMessages(nullptr, 0));
    ASSERT_TRUE(rtcsim::Flush());
    EXPECT_EQ(room_handler.Texts(),
              (std::vector<std::string>{"subtitles 2|me:hello:0|me:world:1", "subtitles 0"}));
}

TEST_F(RoomEvents, BinaryMessagesOfAnySizeArriveIntact) {
    ASSERT_NE(CreateRoom(), nullptr);
    // The largest size is 16 << 20, that is 16777216 bytes. For size 0 the vector's data() may be
    // null, which must be accepted as well.
    for (std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{16} << 20}) {
        std::vector<std::uint8_t> bytes(size);
        // Counts up from 1 and wraps from 255 to 0, so neighbouring bytes differ and a shifted
        // copy would not compare equal.
        std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
        ASSERT_TRUE(rtcsim::InjectBinaryMessage("bot", bytes.data(), bytes.size())) << size;
        ASSERT_TRUE(rtcsim::Flush());
        EXPECT_EQ(room_handler.Texts().back(), "binary bot|" + std::to_string(size));
        EXPECT_EQ(room_handler.last_binary, bytes) << size;
    }
}

// The first group has usable arguments but no engine or room to receive them. The second has a
// room in place, so there only the arguments can cause the refusal.
TEST_F(RoomEvents, UnusableInjectionsAreRefused) {
    const bytertc::SubtitleMessage message{"u", "t", true};
    struct Case {
        const char* name;
        std::function<bool()> inject;
    };
    const Case without_target[] = {
        {"engine error", [] { return rtcsim::InjectEngineError(1); }},
        {"connection",
         [] { return rtcsim::InjectConnectionState(bytertc::ConnectionState::Lost); }},
        {"room state", [] { return rtcsim::InjectRoomState("r", "u", 0, ""); }},
        {"user joined", [] { return rtcsim::InjectUserJoined("u"); }},
        {"subtitles", [&] { return rtcsim::InjectSubtitleMessages(&message, 1); }},
    };
    for (const auto& c : without_target) EXPECT_FALSE(c.inject()) << c.name;

    ASSERT_NE(CreateRoom(), nullptr);
    // Backs a claimed size of INT_MAX + 1 with a single byte, so the refusal has to come before
    // anything is read. The sum is done in std::size_t and does not overflow an int.
    const char byte = 'x';
    const Case malformed[] = {
        {"binary null data", [] { return rtcsim::InjectBinaryMessage("u", nullptr, 4); }},
        {"binary above INT_MAX",
         [&] { return rtcsim::InjectBinaryMessage("u", &byte, std::size_t{INT_MAX} + 1); }},
        {"subtitles null array", [] { return rtcsim::InjectSubtitleMessages(nullptr, 2); }},
        {"subtitles negative count", [&] { return rtcsim::InjectSubtitleMessages(&message, -1); }},
    };
    for (const auto& c : malformed) EXPECT_FALSE(c.inject()) << c.name;
    ASSERT_TRUE(rtcsim::Flush());
    // A refused injection must leave nothing behind in the queue either.
    EXPECT_EQ(room_handler.Count(), 0u);
}

TEST_F(RoomEvents, NotificationsWithoutAHandlerAreDropped) {
    ASSERT_NE(CreateRoom(), nullptr);
    auto* room = engine->createRTCRoom("room-2");
    ASSERT_NE(room, nullptr);
    ASSERT_TRUE(rtcsim::InjectUserJoined("early"));
    // Lets "early" be handled while room-2 has no handler. The handler is chosen at delivery, not
    // at injection, so without this flush "early" could still reach the one set next.
    ASSERT_TRUE(rtcsim::Flush());
    room->setRTCRoomEventHandler(&room_handler);
    ASSERT_TRUE(rtcsim::InjectUserJoined("late"));
    ASSERT_TRUE(rtcsim::Flush());
    EXPECT_EQ(room_handler.Texts(), (std::vector<std::string>{"joined late|"}));
}

// One notification is held inside the handler while the rest queue up behind it. A destroy from a
// second thread then has to wait for the one in progress and discard the others.
TEST_F(RoomEvents, NoneRunsAfterRoomDestroyReturns) {
    auto* room = CreateRoom();
    ASSERT_NE(room, nullptr);
    auto handler = std::make_unique<RoomRecorder>();
    room->setRTCRoomEventHandler(handler.get());
    Gate gate;
    handler->SetHook([&] { gate.Block(); });
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(rtcsim::InjectUserJoined("u"));
    ASSERT_TRUE(gate.WaitEntered());

    std::atomic<bool> destroyed{false};
    auto destroying = std::async(std::launch::async, [&] {
        room->destroy();
        destroyed = true;
    });
    // destroy must wait for the notification in progress.
    EXPECT_EQ(destroying.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(destroyed);
    // Must precede get(): the destroy waits for the held notification, and get() waits for the
    // destroy.
    gate.Open();
    destroying.get();

    EXPECT_EQ(handler->Count(), 1u);  // the other 99 were dropped
    handler.reset();                  // a later notification would touch freed memory
    // With its only room gone the injection has no target, while Flush still succeeds because
    // nothing is pending.
    EXPECT_FALSE(rtcsim::InjectUserJoined("u"));
    EXPECT_TRUE(rtcsim::Flush());
    EXPECT_EQ(rtcsim::Observe().rooms_alive, 0);
}

// Destroying the engine must stop its own deliveries and those of its rooms. The held notification
// belongs to room-2, so the engine's errors may be delivered freely in the meantime.
TEST_F(RoomEvents, NoneRunsAfterEngineDestroyReturns) {
    ASSERT_NE(CreateRoom(), nullptr);
    auto room_handler2 = std::make_unique<RoomRecorder>();
    auto* room2 = engine->createRTCRoom("room-2");
    ASSERT_NE(room2, nullptr);
    room2->setRTCRoomEventHandler(room_handler2.get());
    Gate gate;
    room_handler2->SetHook([&] { gate.Block(); });
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(rtcsim::InjectUserJoined("u"));
        ASSERT_TRUE(rtcsim::InjectEngineError(i));
    }
    ASSERT_TRUE(gate.WaitEntered());

    auto destroying = std::async(std::launch::async, [] { bytertc::destroyRTCEngine(); });
    EXPECT_EQ(destroying.wait_for(100ms), std::future_status::timeout);
    gate.Open();
    destroying.get();

    // How many of the 100 errors got through before the destroy depends on timing, so the count is
    // taken now and only checked for not growing.
    const std::size_t engine_count = engine_handler.Count();
    EXPECT_EQ(room_handler2->Count(), 1u);
    room_handler2.reset();
    EXPECT_FALSE(rtcsim::InjectEngineError(1));
    EXPECT_TRUE(rtcsim::Flush());
    EXPECT_EQ(engine_handler.Count(), engine_count);
    const auto observed = rtcsim::Observe();
    EXPECT_FALSE(observed.engine_alive);
    // Neither room was destroyed by the test; both went down with the engine.
    EXPECT_EQ(observed.rooms_destroyed, 2);
}

TEST_F(RoomEvents, ARoomCanBeDestroyedFromItsOwnNotification) {
    auto* room = CreateRoom();
    ASSERT_NE(room, nullptr);
    // Runs destroy on the very thread that delivers the notification. Waiting for the notification
    // in progress, as a destroy from another thread does, would never end here.
    room_handler.SetHook([room] { room->destroy(); });
    ASSERT_TRUE(rtcsim::InjectUserJoined("first"));
    // Refused when the first notification has already destroyed the room; never delivered.
    rtcsim::InjectUserJoined("second");
    // The destroy happens on the room's thread, so the test has to wait for it before looking at
    // the results.
    ASSERT_TRUE(rtcsim::WaitFor([](const auto& o) { return o.rooms_destroyed == 1; }, 5s));
    ASSERT_TRUE(rtcsim::Flush());
    EXPECT_EQ(room_handler.Texts(), (std::vector<std::string>{"joined first|"}));
    bytertc::destroyRTCEngine();  // joins the room's thread, which could not join itself
    // Still 1: the engine does not count the room that was already destroyed.
    EXPECT_EQ(rtcsim::Observe().rooms_destroyed, 1);
}

TEST_F(RoomEvents, TheEngineCanBeDestroyedFromItsOwnNotification) {
    ASSERT_NE(CreateRoom(), nullptr);
    // The same situation one level up: the engine is destroyed from within its own delivery, with
    // a room still alive.
    engine_handler.SetHook([] { bytertc::destroyRTCEngine(); });
    ASSERT_TRUE(rtcsim::InjectEngineError(1));
    rtcsim::InjectEngineError(2);  // refused once the engine is gone; never delivered
    ASSERT_TRUE(rtcsim::WaitFor([](const auto& o) { return !o.engine_alive; }, 5s));
    ASSERT_TRUE(rtcsim::Flush());
    EXPECT_EQ(engine_handler.Texts(), (std::vector<std::string>{"error 1"}));
    // A new engine can be made once the old one is gone.
    EXPECT_NE(CreateEngine(), nullptr);
}

// "a" is already running in the old handler when the set begins, while "b" is still queued. The
// set must wait for "a" to finish, and "b" then goes to the handler in place at its delivery.
TEST_F(RoomEvents, AReplacedHandlerIsNotCalledOnceTheSetReturns) {
    auto* room = CreateRoom();
    ASSERT_NE(room, nullptr);
    Gate gate;
    room_handler.SetHook([&] { gate.Block(); });
    ASSERT_TRUE(rtcsim::InjectUserJoined("a"));
    ASSERT_TRUE(rtcsim::InjectUserJoined("b"));
    ASSERT_TRUE(gate.WaitEntered());

    RoomRecorder replacement;
    auto setting =
        std::async(std::launch::async, [&] { return room->setRTCRoomEventHandler(&replacement); });
    EXPECT_EQ(setting.wait_for(100ms), std::future_status::timeout);
    gate.Open();
    EXPECT_EQ(setting.get(), 0);
    ASSERT_TRUE(rtcsim::Flush());
    EXPECT_EQ(room_handler.Texts(), (std::vector<std::string>{"joined a|"}));
    EXPECT_EQ(replacement.Texts(), (std::vector<std::string>{"joined b|"}));
    // The replacement is local to this test, so it is detached before it goes out of scope.
    room->setRTCRoomEventHandler(nullptr);
}

TEST_F(RoomEvents, FlushFromANotificationSkipsItsOwnQueue) {
    ASSERT_NE(CreateRoom(), nullptr);
    // Starts at -1 to tell a hook that never ran from a Flush that returned false.
    std::atomic<int> flushed{-1};
    // The notification calling Flush is itself unfinished, so waiting for its own queue could only
    // time out. Success within 2 s shows that this queue is left out.
    room_handler.SetHook([&] { flushed = rtcsim::Flush(2s) ? 1 : 0; });
    ASSERT_TRUE(rtcsim::InjectUserJoined("u"));
    // Called from the test's thread, so it does wait for the hook, and flushed is set before it is
    // read.
    ASSERT_TRUE(rtcsim::Flush());
    EXPECT_EQ(flushed, 1);
}

// Four threads pull, feed, control and observe at the same time. The totals at the end show that
// no call and no notification was lost or counted twice.
TEST_F(RoomEvents, SurviveConcurrentCallsFromSeveralThreads) {
    auto* room = CreateRoom();
    ASSERT_NE(room, nullptr);
    ASSERT_EQ(engine->setAudioRenderType(bytertc::AudioRenderType::External), 0);
    std::vector<std::uint8_t> buffer(rtcsim::kFrameBytes);
    bytertc::AudioFrameBuilder builder;
    builder.sample_rate = bytertc::AudioSampleRate::Rate48000;
    builder.channel = bytertc::AudioChannel::Mono;
    builder.data = buffer.data();
    builder.data_size = static_cast<std::int64_t>(buffer.size());
    builder.deep_copy = true;
    auto* frame = bytertc::buildAudioFrame(builder);
    ASSERT_NE(frame, nullptr);

    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) engine->pullExternalAudioFrame(frame);
    });
    threads.emplace_back([&] {
        const std::vector<std::uint8_t> pcm(rtcsim::kFrameBytes, 1);
        for (int i = 0; i < kRounds; ++i) rtcsim::FeedRemoteAudio(pcm.data(), pcm.size());
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            engine->muteAudioCapture(bytertc::StreamIndex::Main, i % 2 == 0);
            room->pauseAllRemoteAudio();
            // A null array with count 0 is a valid injection, so each round adds exactly one
            // delivery to the room.
            rtcsim::InjectSubtitleMessages(nullptr, 0);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            rtcsim::InjectEngineError(i);
            (void)rtcsim::Observe();
            (void)rtcsim::PendingRemoteAudioBytes();
        }
    });
    // Joining first means that no injection can follow the flush, which then covers all 600
    // notifications: 300 for the room and 300 for the engine.
    for (auto& t : threads) t.join();
    ASSERT_TRUE(rtcsim::Flush());
    // Released only now, because the pulling thread uses the frame until it is joined.
    frame->release();

    const auto observed = rtcsim::Observe();
    // Pulling and feeding run unsynchronized, so the number of pulls must not depend on whether
    // fed audio was available.
    EXPECT_EQ(observed.pulls, static_cast<std::uint64_t>(kRounds));
    EXPECT_EQ(observed.mute_calls, kRounds);
    EXPECT_EQ(room_handler.Count(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(engine_handler.Count(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace rtcsim_test
