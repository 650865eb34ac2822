// The flat C interface: null handles fail cleanly, and a typed round driven only through it is
// answered, spoken and measured.
#include "core/ai_voice_helper.h"
#include "dev_service.h"
#include "log_capture.h"
#include "platform/message_window.h"
#include "pump_until.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/test_point.h"

#include <gtest/gtest.h>
#include <rtcsim/control.h>
#include <talven/talven_c.h>

#include <functional>

namespace talven::testing {
namespace {

using namespace std::chrono_literals;

// One C function bound to a null helper, with the result that means failure. Results are widened
// to double so that int, float and void calls fit one table; the values used, 0 and -1, are exact
// in double, so comparing with == is sound.
struct NullCall {
    const char* name;
    std::function<double()> call;  // the call's result; 0 for calls without one
    double failed;
};

// The closures outlive this function, so each captures by value: `&rtc` inside a lambda is the
// address of the closure's own copy, and the texts in it are string literals. Capturing by
// reference would leave dangling pointers once the table is returned.
std::vector<NullCall> NullCalls() {
    TalvenHelper* const h = nullptr;
    const TalvenRTCConfig rtc{"app", nullptr, "room", "user", nullptr, "vek", "", "", ""};
    const TalvenAIConfig ai{nullptr, "endpoint", nullptr, 0.5f, 10, "voice", 1.0f};
    const TalvenOpenAPIAuth auth{"one", "two"};
    // Adapts a call without a result: the comma runs it first and then yields 0.0. For these
    // entries the result check cannot fail, so only the logged warning shows that the null helper
    // was noticed.
    auto none = [](auto call) { return [call] { return call(), 0.0; }; };
    return {
        {"talven_get_state", [=] { return talven_get_state(h); }, -1},
        {"talven_set_state_changed_callback",
         none([=] { talven_set_state_changed_callback(h, nullptr, nullptr); }), 0},
        {"talven_set_tts_complete_callback",
         none([=] { talven_set_tts_complete_callback(h, nullptr, nullptr); }), 0},
        {"talven_initialize_rtc", [=] { return talven_initialize_rtc(h, &rtc); }, 0},
        {"talven_set_ai_config", none([=] { talven_set_ai_config(h, &ai); }), 0},
        {"talven_set_openapi_auth", none([=] { talven_set_openapi_auth(h, &auth); }), 0},
        {"talven_update_auth_token", none([=] { talven_update_auth_token(h, "token"); }), 0},
        {"talven_initialize_tts", [=] { return talven_initialize_tts(h, "app", "key", "v"); }, 0},
        {"talven_send_text_to_tts", none([=] { talven_send_text_to_tts(h, "{}"); }), 0},
        {"talven_play_mp3_file", [=] { return talven_play_mp3_file(h, "a.mp3"); }, 0},
        {"talven_initialize_llm",
         [=] { return talven_initialize_llm(h, "127.0.0.1", 1, "/ws", "", 0); }, 0},
        {"talven_send_query_to_llm", [=] { return talven_send_query_to_llm(h, "{}"); }, 0},
        {"talven_send_query_with_image_to_llm",
         [=] { return talven_send_query_with_image_to_llm(h, "q", "", "f.png", ""); }, 0},
        {"talven_on_wake_event", none([=] { talven_on_wake_event(h, 1); }), 0},
        {"talven_on_manual_close", none([=] { talven_on_manual_close(h); }), 0},
        {"talven_set_asr_callback", none([=] { talven_set_asr_callback(h, nullptr, nullptr); }), 0},
        {"talven_set_llm_callback", none([=] { talven_set_llm_callback(h, nullptr, nullptr); }), 0},
        {"talven_stop_tts", none([=] { talven_stop_tts(h); }), 0},
        {"talven_set_microphone_muted", none([=] { talven_set_microphone_muted(h, 1); }), 0},
        {"talven_is_microphone_muted", [=] { return talven_is_microphone_muted(h); }, 0},
        {"talven_get_microphone_state", [=] { return talven_get_microphone_state(h); }, -1},
        {"talven_set_vad_timeout_suppressed",
         none([=] { talven_set_vad_timeout_suppressed(h, 1); }), 0},
        {"talven_set_signal_suppressed", none([=] { talven_set_signal_suppressed(h, "stop", 1); }),
         0},
        {"talven_cancel_pending_asr_merge", none([=] { talven_cancel_pending_asr_merge(h); }), 0},
        {"talven_set_remote_audio_muted", none([=] { talven_set_remote_audio_muted(h, 1); }), 0},
        {"talven_set_log_callback", none([=] { talven_set_log_callback(h, nullptr, nullptr); }), 0},
        {"talven_set_voice_error_callback",
         none([=] { talven_set_voice_error_callback(h, nullptr, nullptr); }), 0},
        {"talven_set_tts_playback_done", none([=] { talven_set_tts_playback_done(h, 1); }), 0},
        {"talven_set_output_volume", [=] { return talven_set_output_volume(h, 0.5f); }, 0},
        {"talven_get_output_volume", [=] { return talven_get_output_volume(h); }, -1},
        {"talven_set_output_mute", [=] { return talven_set_output_mute(h, 1); }, 0},
        {"talven_get_output_mute", [=] { return talven_get_output_mute(h); }, 0},
        {"talven_set_session_display_name",
         none([=] { talven_set_session_display_name(h, "name"); }), 0},
        {"talven_set_session_icon_path", none([=] { talven_set_session_icon_path(h, "icon"); }), 0},
        {"talven_get_connection_state",
         [=] { return talven_get_connection_state(h, TALVEN_CONNECTION_MODEL); }, -1},
        {"talven_set_connection_callback",
         none([=] { talven_set_connection_callback(h, nullptr, nullptr); }), 0},
        {"talven_get_round_latency",
         [=] {
             // A real output struct, so that the null helper is the only thing wrong with this
             // call; the null output has a test of its own.
             TalvenRoundLatency latency{};
             return talven_get_round_latency(h, &latency);
         },
         0},
    };
}

TEST(CApiNullHandleTest, EveryCallFailsWithItsDocumentedResultAndSaysSo) {
    LogCapture log;
    for (const NullCall& entry : NullCalls()) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.call(), entry.failed);
        // The capture spans the whole loop, but the expected line carries the function's name, so
        // a warning from an earlier entry cannot satisfy a later one. An entry's name must
        // therefore match its function exactly.
        EXPECT_TRUE(log.Contains(LogLevel::WARN,
                                 std::string("[talven_c] ") + entry.name + ": null helper"));
    }
}

TEST(CApiNullHandleTest, LatencyWithoutAnOutputFails) {
    LogCapture log;
    // A real helper gets the call past the null-helper check to the output check. The handle only
    // refers to this local object, so the test does not call talven_destroy on it.
    ai_voice_helper assistant;
    EXPECT_EQ(talven_get_round_latency(talven_from_voice_helper(&assistant), nullptr), 0);
    EXPECT_TRUE(log.Contains(LogLevel::WARN, "[talven_c] talven_get_round_latency: null output"));
}

// A field dropped or swapped while copying a C struct would reach the assistant unnoticed.
// Destruction would free the object whose call is still on the stack below the callback.
TEST(CApiDestroyTest, DestroyFromInsideACallbackIsRefused) {
    LogCapture log;
    TalvenHelper* h = talven_create();
    ASSERT_NE(h, nullptr);
    // The callback is a plain function pointer and its lambda can capture nothing, so the helper
    // to destroy and the call count travel through the user pointer.
    struct Host {
        TalvenHelper* helper;
        int calls = 0;
    } host{h};
    talven_set_state_changed_callback(
        h,
        [](int, int, void* user) {
            auto* self = static_cast<Host*>(user);
            ++self->calls;
            talven_destroy(self->helper);
        },
        &host);
    // Without RTC settings a silent wake stays open: the state callback runs inside the wake.
    talven_on_wake_event(h, 1);
    // Shows that the wake ran the callback, and so the destroy attempt, exactly once. With 0 calls
    // the checks below would say nothing about a nested destroy.
    ASSERT_EQ(host.calls, 1);
    EXPECT_TRUE(log.Contains(LogLevel::ERROR,
                             "[voice_api] DestroyVoiceHelper refused: called from inside a "
                             "callback or on a library thread, nothing destroyed"));
    // The helper still answers, in the state the wake brought it to, so the refused call left it
    // usable.
    EXPECT_EQ(talven_get_state(h), kWaitingForInput);
    // Unhooked first, so that a state change during the real destroy cannot enter the callback,
    // which would ask for another destroy.
    talven_set_state_changed_callback(h, nullptr, nullptr);
    talven_destroy(h);
    EXPECT_TRUE(log.Contains(LogLevel::INFO, "[voice_api] Voice helper instance destroyed"));
}

TEST(CApiConfigTest, ConfigStructsReachTheAssistantFieldByField) {
    LogCapture log;
    rtcsim::Reset();
    {
        // Lives in an inner block so that it is destroyed before the closing Reset of the
        // simulator.
        ai_voice_helper assistant;
        TalvenHelper* h = talven_from_voice_helper(&assistant);
        const TalvenAIConfig ai{"en-US", "endpoint", "option", 0.25f, 77, "voice", 1.5f};
        talven_set_ai_config(h, &ai);
        EXPECT_EQ(assistant.language, "en-US");
        EXPECT_EQ(assistant.llm_endpoint, "endpoint");
        EXPECT_EQ(assistant.llm_option_text, "option");
        EXPECT_EQ(assistant.llm_option_real, 0.25f);
        EXPECT_EQ(assistant.llm_option_int, 77);
        EXPECT_EQ(assistant.tts_voice, "voice");
        EXPECT_EQ(assistant.tts_option_real, 1.5f);

        const TalvenOpenAPIAuth auth{"first", "second"};
        talven_set_openapi_auth(h, &auth);
        EXPECT_EQ(assistant.openapi_credential1, "first");
        EXPECT_EQ(assistant.openapi_credential2, "second");

        // The second value, "reserved", has no expectation below. The stop URL points at the
        // loopback address, so a request to it stays on this machine.
        const TalvenRTCConfig rtc{"app",  "reserved", "room",
                                  "user", "token",    "vek",
                                  "game", "acct",     "http://127.0.0.1:1/stop"};
        ASSERT_EQ(talven_initialize_rtc(h, &rtc), 1);
        // The RTC texts are read under their own mutex, since the helper is already initialized
        // here. The lock is declared after the assistant and so is released before the assistant,
        // which owns the mutex, is destroyed.
        std::lock_guard lock(assistant.rtc_texts_mutex);
        EXPECT_EQ(assistant.app_id, "app");
        EXPECT_EQ(assistant.room_id, "room");
        EXPECT_EQ(assistant.uid, "user");
        EXPECT_EQ(assistant.token, "token");
        EXPECT_EQ(assistant.vek_id, "vek");
        EXPECT_EQ(assistant.game_id, "game");
        EXPECT_EQ(assistant.account_type, "acct");
        EXPECT_EQ(assistant.stop_voice_chat_url, "http://127.0.0.1:1/stop");
    }
    rtcsim::Reset();
}

// Runs an assistant against local model and speech services. Answers arrive through OnAnswer into
// `answers`, TypedRound takes them from there and sends them to speech, and OnState marks the
// round's end in `back_to_waiting`. `mutex` guards both fields.
class CApiRoundTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body but still run TearDown, where
        // resetting an empty pointer does nothing.
        ASSERT_TRUE(pki.ok());
        ASSERT_NE(model.port(), 0);
        ASSERT_NE(speech.port(), 0);
        // Set before the assistant is constructed, from the port of the speech service that is
        // already running.
        tts_host.emplace("TALVEN_TTS_HOST", "localhost:" + std::to_string(speech.port()));
        assistant = std::make_unique<ai_voice_helper>();
        h = talven_from_voice_helper(assistant.get());
        talven_set_state_changed_callback(h, &CApiRoundTest::OnState, this);
        talven_set_llm_callback(h, &CApiRoundTest::OnAnswer, this);
        talven_set_tts_complete_callback(h, &CApiRoundTest::OnTTSComplete, this);
    }

    // The assistant must go first, while everything its callbacks touch is alive. Left to member
    // destruction, which runs in reverse order, `mutex`, `changed` and `answers` would be gone
    // before it.
    void TearDown() override { assistant.reset(); }

    template <typename Pred>
    bool Until(Pred pred, std::chrono::milliseconds timeout) {
        return PumpUntil(pred, timeout);
    }

    // Sends one query and speaks every answer piece until "[done]", as a host does; true once
    // the round is back in WaitingForInput.
    bool TypedRound(const std::string& trace_id) {
        {
            // Cleared before the query goes out: clearing later could drop an early piece, and
            // keeping old data would let round two replay the answers of round one.
            std::lock_guard lock(mutex);
            answers.clear();
            back_to_waiting = false;
        }
        // The trace id is pasted in without escaping, so callers must pass text free of quotes and
        // backslashes, such as "c1".
        const std::string query =
            R"({"type":"text","query":"hello","trace_id":")" + trace_id + R"("})";
        if (talven_send_query_to_llm(h, query.c_str()) != 1) return false;
        // `next` counts the pieces already taken. With 3 stored and `next` at 1 the wait returns
        // at once; with `next` at 3 it blocks for a fourth. The 10 s limit applies to each piece,
        // not to the whole answer.
        for (std::size_t next = 0;;) {
            std::string piece;
            {
                std::unique_lock lock(mutex);
                if (!changed.wait_for(lock, 10s, [&] { return answers.size() > next; })) {
                    return false;
                }
                // Copied out under the lock, because a new answer may reallocate the vector while
                // this piece is parsed and spoken.
                piece = answers[next++];
            }
            Json::Value value;
            if (!ParseJson(piece, value)) return false;
            const bool done = value["is_done"].asBool();
            Json::Value request(Json::objectValue);
            // The final piece sends "[done]" in place of its own content, which ends the spoken
            // text.
            request["text"] = done ? "[done]" : value["content"].asString();
            talven_send_text_to_tts(h, WriteJson(request).c_str());
            if (done) break;
        }
        return Until(
            [&] {
                // Locked afresh for each check and released in between, so that OnState can get in
                // to set the flag.
                std::lock_guard lock(mutex);
                return back_to_waiting;
            },
            15s);
    }

    static void OnState(int state, int reason, void* user) {
        auto* self = static_cast<CApiRoundTest*>(user);
        std::lock_guard lock(self->mutex);
        // Both must match: reaching the waiting state for another reason does not count as the end
        // of a round.
        if (state == kWaitingForInput && reason == kQuiet) self->back_to_waiting = true;
    }
    static void OnAnswer(const char* json, void* user) {
        auto* self = static_cast<CApiRoundTest*>(user);
        {
            std::lock_guard lock(self->mutex);
            // Stores a copy of the text, so nothing here depends on how long the caller keeps its
            // buffer.
            self->answers.emplace_back(json);
        }
        self->changed.notify_all();
    }
    // Not covered by `mutex`, hence the atomic counter.
    static void OnTTSComplete(void* user) { ++static_cast<CApiRoundTest*>(user)->completions; }

    // Declaration order matters from here on: the certificate files must exist before `trust` and
    // `speech` take their paths.
    TestPki pki;
    ScopedEnv trust{"TALVEN_CA_FILE", pki.File("ca.pem")};
    ScopedEnv backend{"TALVEN_AUDIO_BACKEND", "virtual"};
    DevService model{"model_service.py", {"--piece-ms", "2"}};
    DevService speech{"tts_service.py",
                      {"--cert", pki.File("server.pem"), "--key", pki.File("server.key")}};
    std::optional<ScopedEnv> tts_host;
    std::unique_ptr<ai_voice_helper> assistant;
    TalvenHelper* h = nullptr;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> answers;
    bool back_to_waiting = false;
    std::atomic<int> completions{0};
};

TEST_F(CApiRoundTest, TypedRoundIsAnsweredSpokenAndMeasured) {
    // Before any round the count is 0 and each time is -1, meaning not measured.
    TalvenRoundLatency latency{};
    ASSERT_EQ(talven_get_round_latency(h, &latency), 1);
    EXPECT_EQ(latency.round, 0u);
    EXPECT_EQ(latency.first_token_ms, -1);
    EXPECT_EQ(latency.first_audio_ms, -1);
    EXPECT_EQ(latency.round_ms, -1);

    ASSERT_EQ(talven_initialize_llm(h, "127.0.0.1", model.port(), "/ws", "sid=xyz", 0), 1);
    // A successful initialize does not yet mean connected, so the query has to wait for this.
    ASSERT_TRUE(Until([&] { return assistant->llm_client->IsConnected(); }, 5s));
    ASSERT_EQ(talven_initialize_tts(h, "app-1", "speech-key", "voice-1"), 1);
    talven_on_wake_event(h, 1);
    ASSERT_EQ(talven_get_state(h), kWaitingForInput);

    {
        // The round ends before the host hears that playback completed, which the host waits
        // for: held back here until the round has ended.
        test_point::ParkAt notifying("speech.playback_complete.notify");
        ASSERT_TRUE(TypedRound("c1"));
        // TypedRound has returned while the notification is still parked, so a count of 0 proves
        // the order. Leaving the block releases it, and the count then reaches 1.
        ASSERT_TRUE(notifying.WaitUntilParked(5s));
        EXPECT_EQ(completions.load(), 0);
    }
    EXPECT_TRUE(Until([&] { return completions.load() == 1; }, 5s));
    EXPECT_EQ(completions.load(), 1);
    ASSERT_EQ(talven_get_round_latency(h, &latency), 1);
    EXPECT_EQ(latency.round, 1u);
    // The answer is spoken only after its first piece arrived, and both happen within the round.
    EXPECT_GE(latency.first_token_ms, 0);
    // Times must not decrease: 5, 40 and 900 ms would pass, while an unmeasured -1 for audio would
    // fail against a first token of 0 or more.
    EXPECT_GE(latency.first_audio_ms, latency.first_token_ms);
    EXPECT_GE(latency.round_ms, latency.first_audio_ms);
    std::printf("round 1: first token %lld ms, first audio %lld ms, round %lld ms\n",
                latency.first_token_ms, latency.first_audio_ms, latency.round_ms);

    // No new wake is needed: the first round left the helper waiting for input. The round number
    // must go from 1 to 2.
    ASSERT_TRUE(TypedRound("c2"));
    ASSERT_EQ(talven_get_round_latency(h, &latency), 1);
    EXPECT_EQ(latency.round, 2u);
    EXPECT_GE(latency.first_audio_ms, latency.first_token_ms);
    EXPECT_GE(latency.round_ms, latency.first_audio_ms);
}

// Speech is never initialized and no piece is sent to it, so the first-audio time has to stay at
// -1.
TEST_F(CApiRoundTest, ClosingMidRoundEndsItWithoutAudio) {
    ASSERT_EQ(talven_initialize_llm(h, "127.0.0.1", model.port(), "/ws", "", 0), 1);
    ASSERT_TRUE(Until([&] { return assistant->llm_client->IsConnected(); }, 5s));
    talven_on_wake_event(h, 1);
    ASSERT_EQ(talven_send_query_to_llm(h, R"({"type":"text","query":"hello","trace_id":"x1"})"), 1);
    {
        // Closing only after a piece has arrived ensures that the first-token time is already
        // measured.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !answers.empty(); }));
    }
    TalvenRoundLatency latency{};
    ASSERT_EQ(talven_get_round_latency(h, &latency), 1);
    EXPECT_EQ(latency.round, 1u);
    EXPECT_GE(latency.first_token_ms, 0);
    talven_on_manual_close(h);
    ASSERT_EQ(talven_get_state(h), kClosed);
    ASSERT_EQ(talven_get_round_latency(h, &latency), 1);
    EXPECT_EQ(latency.first_audio_ms, -1);
    // The first-token time is at least 0 here, so a round time still at -1 would fail: the close
    // itself must have ended the measurement.
    EXPECT_GE(latency.round_ms, latency.first_token_ms);
}

}  // namespace
}  // namespace talven::testing
