// What the application calls: observed as made, answered as scripted.
#include <future>

#include "rtcsim_fixture.h"

namespace rtcsim_test {
namespace {

using bytertc::kReturnInvalidArgument;
using bytertc::kReturnWrongState;

// Sets only uid and leaves the other members at their defaults, which is why the session test can
// expect join_user_extra_null. A null uid is allowed here, and JoinOutcomes uses it to reach the
// refusal in joinRoom.
bytertc::UserInfo User(const char* uid) {
    bytertc::UserInfo info;
    info.uid = uid;
    return info;
}

// The auto video flags are not touched, so the session test's check that both are false covers the
// defaults of RTCRoomConfig, while its audio checks cover the values set here.
bytertc::RTCRoomConfig SessionRoomConfig() {
    bytertc::RTCRoomConfig config;
    config.room_profile_type = bytertc::RoomProfileType::VoiceChat;
    config.is_auto_publish_audio = true;
    config.is_auto_subscribe_audio = true;
    return config;
}

using SdkCalls = RtcSimTest;

// Runs one whole session and takes two snapshots: one while everything is up, for arguments and
// state, and one after the teardown, for the cleared state and the complete call log. The log is
// compared as a whole, so a call added or moved anywhere in the sequence must be changed in
// expected too.
TEST_F(SdkCalls, ASessionStartAndStopAreObservedInOrder) {
    bytertc::EngineConfig engine_config;
    engine_config.app_id = "app-7";
    engine = bytertc::createRTCEngine(engine_config, &engine_handler);
    ASSERT_NE(engine, nullptr);
    engine->startAudioCapture();
    EXPECT_EQ(engine->startScreenAudioCapture(), 0);
    auto* room = engine->createRTCRoom("2002052_room_1_v_0a1b2c3d");
    ASSERT_NE(room, nullptr);
    room->setRTCRoomEventHandler(&room_handler);
    // Every non-negative result counts as success here, the same threshold JoinOutcomes uses to
    // derive the expected joined flag.
    EXPECT_GE(room->joinRoom("secret-token", User("user-9"), true, SessionRoomConfig()), 0);
    // Left at its defaults; the snapshot expects these to come through as Recognition mode with an
    // empty language.
    bytertc::SubtitleConfig subtitles;
    EXPECT_EQ(room->startSubtitle(subtitles), 0);
    EXPECT_EQ(engine->setAudioRenderType(bytertc::AudioRenderType::External), 0);
    engine->muteAudioCapture(bytertc::StreamIndex::Main, true);

    auto o = rtcsim::Observe();
    EXPECT_EQ(o.app_id, "app-7");
    EXPECT_TRUE(o.engine_alive);
    EXPECT_TRUE(o.audio_capturing);
    EXPECT_TRUE(o.screen_capturing);
    EXPECT_EQ(o.room_id, "2002052_room_1_v_0a1b2c3d");
    EXPECT_EQ(o.join_token, "secret-token");
    EXPECT_EQ(o.join_user_id, "user-9");
    EXPECT_TRUE(o.join_user_extra_null);
    EXPECT_TRUE(o.join_visibility);
    EXPECT_EQ(o.join_config.room_profile_type, bytertc::RoomProfileType::VoiceChat);
    // Pins the number behind the enumerator as well: if the enum were renumbered, the comparison
    // by name would still pass and this one would fail.
    EXPECT_EQ(static_cast<int>(o.join_config.room_profile_type), 19);
    EXPECT_TRUE(o.join_config.is_auto_publish_audio);
    EXPECT_FALSE(o.join_config.is_auto_publish_video);
    EXPECT_TRUE(o.join_config.is_auto_subscribe_audio);
    EXPECT_FALSE(o.join_config.is_auto_subscribe_video);
    EXPECT_TRUE(o.joined);
    EXPECT_EQ(o.subtitle_mode, bytertc::SubtitleMode::Recognition);
    EXPECT_EQ(o.subtitle_language, "");
    EXPECT_EQ(o.render_type, bytertc::AudioRenderType::External);
    EXPECT_EQ(o.mute_calls, 1);
    EXPECT_TRUE(o.capture_muted);
    EXPECT_EQ(o.mute_index, bytertc::StreamIndex::Main);

    room->stopSubtitle();
    room->leaveRoom();
    room->destroy();
    engine->stopAudioCapture();
    engine->stopScreenAudioCapture();
    bytertc::destroyRTCEngine();

    o = rtcsim::Observe();
    EXPECT_FALSE(o.engine_alive);
    EXPECT_FALSE(o.joined);
    EXPECT_FALSE(o.audio_capturing);
    EXPECT_FALSE(o.screen_capturing);
    EXPECT_EQ(o.rooms_alive, 0);
    // Entries carry the method names, except that room->destroy() is logged as destroyRoom. The
    // Observe call made between muting and stopSubtitle adds no entry.
    const std::vector<std::string> expected = {"createRTCEngine",
                                               "startAudioCapture",
                                               "startScreenAudioCapture",
                                               "createRTCRoom",
                                               "setRTCRoomEventHandler",
                                               "joinRoom",
                                               "startSubtitle",
                                               "setAudioRenderType",
                                               "muteAudioCapture",
                                               "stopSubtitle",
                                               "leaveRoom",
                                               "destroyRoom",
                                               "stopAudioCapture",
                                               "stopScreenAudioCapture",
                                               "destroyRTCEngine"};
    EXPECT_EQ(o.calls, expected);
    // Checks that nothing is counted twice. For example, destroying the room after leaveRoom must
    // not add a second leave, and destroying the engine must not count the room again.
    for (auto count : {o.engines_created, o.engines_destroyed, o.rooms_created, o.rooms_destroyed,
                       o.joins, o.leaves, o.subtitle_starts, o.subtitle_stops}) {
        EXPECT_EQ(count, 1);
    }
}

// Each row joins once on a fresh simulator, then checks the return value, the texts that reached
// the handler and the joined flag. Refused or failed joins must deliver nothing at all.
TEST_F(SdkCalls, JoinOutcomes) {
    struct Case {
        const char* name;
        const char* token;
        const char* uid;
        rtcsim::Script script;
        int result;
        std::vector<std::string> delivered;
    };
    rtcsim::Script failing_join;
    // Comes back from joinRoom itself although the token and uid of that row are valid.
    failing_join.join_result = -7;
    rtcsim::Script refused_state;
    // Leaves the return value at 0, so the join counts as made; the code shows up only in the
    // notification, as room_state r|me|-1001|{}.
    refused_state.join_room_state = -1001;
    const Case cases[] = {
        {"token joins with state 0", "tok", "me", {}, 0, {"room_state r|me|0|{}"}},
        {"empty token", "", "me", {}, kReturnInvalidArgument, {}},
        {"null token", nullptr, "me", {}, kReturnInvalidArgument, {}},
        {"null uid", "tok", nullptr, {}, kReturnInvalidArgument, {}},
        {"scripted failure", "tok", "me", failing_join, -7, {}},
        {"scripted room state", "tok", "me", refused_state, 0, {"room_state r|me|-1001|{}"}},
    };
    for (const auto& c : cases) {
        // Must come before SetScript, because a reset also puts the script back to its defaults.
        rtcsim::Reset();
        // Made anew for each row so that Texts holds only this row's deliveries. It dies at the
        // end of the iteration, so the engine has to be destroyed before that; no notification
        // runs once destroyRTCEngine has returned.
        RoomRecorder handler;
        engine = CreateEngine();
        ASSERT_NE(engine, nullptr);
        auto* room = engine->createRTCRoom("r");
        ASSERT_NE(room, nullptr);
        room->setRTCRoomEventHandler(&handler);
        rtcsim::SetScript(c.script);
        EXPECT_EQ(room->joinRoom(c.token, User(c.uid), true, SessionRoomConfig()), c.result)
            << c.name;
        // Notifications arrive on another thread. Without draining the queue, a successful row
        // could read the handler too early and a failing row could miss an unwanted delivery.
        ASSERT_TRUE(rtcsim::Flush());
        EXPECT_EQ(handler.Texts(), c.delivered) << c.name;
        EXPECT_EQ(rtcsim::Observe().joined, c.result >= 0) << c.name;
        bytertc::destroyRTCEngine();
    }
}

// The refusal depends on the room being joined, not on the arguments, which are the same in both
// calls. After leaveRoom the same room object accepts a new join, and the observed token is then
// the newer one.
TEST_F(SdkCalls, ASecondJoinIsRefusedUntilTheRoomIsLeft) {
    auto* room = CreateRoom();
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->joinRoom("tok", User("me"), true, SessionRoomConfig()), 0);
    EXPECT_EQ(room->joinRoom("tok", User("me"), true, SessionRoomConfig()), kReturnWrongState);
    room->leaveRoom();
    EXPECT_FALSE(rtcsim::Observe().joined);
    EXPECT_EQ(room->joinRoom("tok2", User("me"), true, SessionRoomConfig()), 0);
    EXPECT_EQ(rtcsim::Observe().join_token, "tok2");
}

// The scripted failures strike at different calls: in engine creation, in createRTCRoom or in
// startScreenAudioCapture. Each row therefore brings its own check, which receives whatever
// CreateEngine returned, null included.
TEST_F(SdkCalls, ScriptedFailures) {
    struct Case {
        const char* name;
        rtcsim::Script script;
        std::function<void(bytertc::IRTCEngine*)> check;
    };
    const Case cases[] = {
        {"engine creation",
         {.create_engine_fails = true},
         [](bytertc::IRTCEngine* e) {
             EXPECT_EQ(e, nullptr);
             EXPECT_FALSE(rtcsim::Observe().engine_alive);
         }},
        {"room creation",
         {.create_room_fails = true},
         [](bytertc::IRTCEngine* e) {
             // A failed ASSERT returns from the lambda only, so the loop still goes on to the
             // remaining rows.
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->createRTCRoom("r"), nullptr);
             EXPECT_EQ(rtcsim::Observe().rooms_alive, 0);
         }},
        {"screen audio capture",
         {.screen_audio_capture_result = 7},
         [](bytertc::IRTCEngine* e) {
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->startScreenAudioCapture(), 7);
             const auto o = rtcsim::Observe();
             // The attempt is counted even though it returned 7, while the capturing flag stays
             // false.
             EXPECT_EQ(o.screen_capture_starts, 1);
             EXPECT_FALSE(o.screen_capturing);
         }},
    };
    for (const auto& c : cases) {
        // Adds the row's name to failures raised inside the lambda, which has no access to it.
        SCOPED_TRACE(c.name);
        rtcsim::Reset();
        // Has to be in place before CreateEngine, since the first row fails in the creation
        // itself.
        rtcsim::SetScript(c.script);
        c.check(CreateEngine());
    }
}

// A missing app id is refused, while an empty string is accepted. A second engine is refused as
// long as the first one lives.
TEST_F(SdkCalls, OneEngineAtATimeAndOnlyWithAnAppId) {
    bytertc::EngineConfig no_app_id;
    EXPECT_EQ(bytertc::createRTCEngine(no_app_id, nullptr), nullptr);
    bytertc::EngineConfig empty_app_id;
    empty_app_id.app_id = "";
    auto* first = bytertc::createRTCEngine(empty_app_id, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CreateEngine(), nullptr);
    bytertc::destroyRTCEngine();
    bytertc::destroyRTCEngine();  // without an engine: nothing
    EXPECT_NE(CreateEngine(), nullptr);
    // Of the four attempts only two made an engine, and refused ones are not counted. One
    // destruction is counted, because the second destroy found no engine and the last engine is
    // still alive.
    const auto o = rtcsim::Observe();
    EXPECT_EQ(o.engines_created, 2);
    EXPECT_EQ(o.engines_destroyed, 1);
}

// An id is taken only while its room lives: "r" is refused a second time, then accepted again
// after the destroy.
TEST_F(SdkCalls, RoomIdsMustBeGivenAndUnique) {
    engine = CreateEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->createRTCRoom(nullptr), nullptr);
    EXPECT_EQ(engine->createRTCRoom(""), nullptr);
    auto* room = engine->createRTCRoom("r");
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(engine->createRTCRoom("r"), nullptr);
    room->destroy();
    EXPECT_NE(engine->createRTCRoom("r"), nullptr);
}

// The counters track calls, not changes of state: two pauses in a row give 2. In contrast,
// capture_muted keeps only the latest value, so muting and then unmuting ends at false.
TEST_F(SdkCalls, MutePauseAndResumeAreCounted) {
    auto* room = CreateRoom();
    ASSERT_NE(room, nullptr);
    engine->muteAudioCapture(bytertc::StreamIndex::Main, true);
    engine->muteAudioCapture(bytertc::StreamIndex::Main, false);
    room->pauseAllRemoteAudio();
    room->pauseAllRemoteAudio();
    room->resumeAllRemoteAudio();
    const auto o = rtcsim::Observe();
    EXPECT_EQ(o.mute_calls, 2);
    EXPECT_FALSE(o.capture_muted);
    EXPECT_EQ(o.remote_audio_pauses, 2);
    EXPECT_EQ(o.remote_audio_resumes, 1);
}

TEST_F(SdkCalls, WaitForWakesOnACallFromAnotherThread) {
    auto* room = CreateRoom();
    ASSERT_NE(room, nullptr);
    // Nothing has joined yet, so this wait has to run out its 20 ms and return false.
    EXPECT_FALSE(rtcsim::WaitFor([](const auto& o) { return o.joins > 0; }, 20ms));
    auto joining = std::async(std::launch::async, [room] {
        return room->joinRoom("tok", User("me"), true, SessionRoomConfig());
    });
    // The join may happen before this wait begins or during it; both must end in true. The 5 s are
    // only an upper limit.
    EXPECT_TRUE(rtcsim::WaitFor([](const auto& o) { return o.joined; }, 5s));
    EXPECT_EQ(joining.get(), 0);
}

// Reset returns false when it found something alive and true when there was nothing to destroy.
// The first call finds the room and engine, the second the engine made just before it, and the
// third nothing.
TEST_F(SdkCalls, ResetDestroysWhatWasLeftAliveAndReportsIt) {
    ASSERT_NE(CreateRoom(), nullptr);
    rtcsim::SetScript({.create_engine_fails = true});
    ASSERT_TRUE(rtcsim::InjectUserJoined("queued"));
    EXPECT_FALSE(rtcsim::Reset());
    const auto o = rtcsim::Observe();
    EXPECT_FALSE(o.engine_alive);
    // The log is empty even though Reset has just torn down a room and an engine, so its own
    // cleanup does not appear as application calls.
    EXPECT_TRUE(o.calls.empty());
    EXPECT_NE(CreateEngine(), nullptr);  // the script is back to its defaults
    EXPECT_FALSE(rtcsim::Reset());
    EXPECT_TRUE(rtcsim::Reset());
}

}  // namespace
}  // namespace rtcsim_test
