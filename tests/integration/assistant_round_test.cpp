// Whole rounds through the assistant, with every peer real or stood in: the model and speech
// simulators, the stop endpoint, the RTC stand-in and the virtual audio device.
#include "audio_support.h"
#include "core/ai_voice_helper.h"
#include "dev_service.h"
#include "log_capture.h"
#include "platform/audio/virtual_audio.h"
#include "platform/message_window.h"
#include "pump_until.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/test_point.h"

#include <gtest/gtest.h>
#include <rtcsim/control.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

namespace talven::testing {
namespace {

using namespace std::chrono_literals;

// Samples of a 16-bit mono WAV written by the virtual device (44-byte header).
std::vector<std::int16_t> ReadWavSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples;
    // A missing file, or one with a header and no audio, gives an empty vector, which callers test
    // for before measuring.
    if (bytes.size() <= 44) return samples;
    // Two bytes make one sample, so 96044 bytes give 48000 samples; an odd last byte is dropped.
    samples.resize((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

class AssistantRoundTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pki.ok());
        ASSERT_NE(model.port(), 0);
        ASSERT_NE(speech.port(), 0);
        ASSERT_NE(stop_endpoint.port(), 0);
        rtcsim::Reset();
        // The device reads its recording path as it resets: a test of another suite that ran
        // first in this process left it reset without one.
        platform::VirtualAudio::Instance().Reset();
        tts_host.emplace("TALVEN_TTS_HOST", "localhost:" + std::to_string(speech.port()));
        helper = std::make_unique<ai_voice_helper>();
        helper->SetStateChangedCallback(&AssistantRoundTest::OnState, this);
        helper->SetLLMCallback(&AssistantRoundTest::OnAnswer, this);
        helper->SetASRCallback(&AssistantRoundTest::OnAsr, this);
        helper->SetTTSCompleteCallback(&AssistantRoundTest::OnTTSComplete, this);
        helper->SetVoiceErrorCallback(&AssistantRoundTest::OnVoiceError, this);
    }

    void TearDown() override {
        // The assistant must go first: the mutex and the recorded results are declared after it,
        // so default destruction would remove them while its callbacks could still run.
        helper.reset();
        rtcsim::Reset();
    }

    void InitializeAll() {
        const std::string stop_url =
            "http://127.0.0.1:" + std::to_string(stop_endpoint.port()) + "/voice/stop";
        const RTCConfig rtc{"app-1", nullptr, "room-0", "user-1",        nullptr,
                            "vek-1", "",      "",       stop_url.c_str()};
        ASSERT_TRUE(helper->InitializeRTC(&rtc));
        ASSERT_TRUE(helper->InitializeLLM("127.0.0.1", model.port(), "/ws", "sid=xyz", false));
        // The connection completes in the background; waiting here means the tests can send a
        // query right after setup.
        ASSERT_TRUE(Until([&] { return helper->llm_client->IsConnected(); }, 5s));
        ASSERT_TRUE(helper->InitializeTTS("app-1", "speech-key", "voice-1"));
    }

    template <typename Pred>
    bool Until(Pred pred, std::chrono::milliseconds timeout) {
        return PumpUntil(pred, timeout);
    }

    // Plays the host's part: every answer piece goes to speech, in order, until "[done]".
    void SpeakAnswer() {
        // Index of the first answer not yet spoken. Pieces that arrived before the wait satisfy
        // its predicate at once, so none is missed.
        std::size_t next = 0;
        for (;;) {
            std::string piece;
            {
                std::unique_lock lock(mutex);
                ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return answers.size() > next; }));
                // Copied under the lock, since a later callback may reallocate the vector while
                // this piece is being parsed.
                piece = answers[next++];
            }
            Json::Value value;
            ASSERT_TRUE(ParseJson(piece, value));
            Json::Value request(Json::objectValue);
            // The final piece sends only the end marker; any content it carried would not be
            // spoken.
            request["text"] = value["is_done"].asBool() ? "[done]" : value["content"].asString();
            helper->SendTextToTTS(WriteJson(request).c_str());
            if (value["is_done"].asBool()) return;
        }
    }

    // Searches the whole history, so a state that was reached and left again still counts, as does
    // one from before the call. Clear the states first to wait for a new occurrence.
    bool WaitForState(int state, int reason, std::chrono::milliseconds timeout) {
        return Until(
            [&] {
                // Locked afresh for each poll and released in between, so a state callback run by
                // the pump can take the same mutex.
                std::lock_guard lock(mutex);
                return std::find(states.begin(), states.end(), std::make_pair(state, reason)) !=
                       states.end();
            },
            timeout);
    }

    static void OnState(int state, int reason, void* user) {
        auto* self = static_cast<AssistantRoundTest*>(user);
        std::lock_guard lock(self->mutex);
        self->states.emplace_back(state, reason);
    }
    static void OnAnswer(const char* json, void* user) {
        auto* self = static_cast<AssistantRoundTest*>(user);
        {
            std::lock_guard lock(self->mutex);
            self->answers.emplace_back(json);
        }
        // Notifies after the lock is released, so the woken waiter does not block on it straight
        // away.
        self->changed.notify_all();
    }
    static void OnAsr(const char* json, void* user) {
        auto* self = static_cast<AssistantRoundTest*>(user);
        std::lock_guard lock(self->mutex);
        self->asr.emplace_back(json);
    }
    static void OnTTSComplete(void* user) { ++static_cast<AssistantRoundTest*>(user)->completions; }
    static void OnVoiceError(const char* json, void* user) {
        static_cast<AssistantRoundTest*>(user)->voice_errors.emplace_back(json);
    }

    // Members are built in this order and destroyed in reverse: the certificates must exist before
    // the settings and services that name their files.
    TestPki pki;
    AudioTempDir scratch;
    ScopedEnv trust{"TALVEN_CA_FILE", pki.File("ca.pem")};
    ScopedEnv backend{"TALVEN_AUDIO_BACKEND", "virtual"};
    // The tests' numbers depend on this format: 48000 mono samples of two bytes are 96000 bytes a
    // second.
    ScopedEnv format{"TALVEN_VIRTUAL_AUDIO_FORMAT", "48000:1:s16"};
    ScopedEnv recording{"TALVEN_VIRTUAL_AUDIO_WAV", scratch.File("rendered.wav")};
    LogCapture log;
    DevService model{"model_service.py", {"--piece-ms", "2"}};
    DevService speech{"tts_service.py",
                      {"--cert", pki.File("server.pem"), "--key", pki.File("server.key")}};
    DevService stop_endpoint{"http_peer.py", {"--reply", R"({"code":0,"message":"stopped"})"}};
    std::optional<ScopedEnv> tts_host;
    std::unique_ptr<ai_voice_helper> helper;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, int>> states;
    std::vector<std::string> answers;
    std::vector<std::string> asr;
    std::atomic<int> completions{0};
    std::vector<std::string> voice_errors;
};

TEST_F(AssistantRoundTest, TypedRoundIsSpokenThroughTheDeviceAndEndsQuietly) {
    InitializeAll();
    helper->OnWakeEvent(true);
    ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
    {
        std::lock_guard lock(mutex);
        states.clear();
    }
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"hello","trace_id":"r1"})"));
    SpeakAnswer();
    ASSERT_TRUE(WaitForState(kWaitingForInput, kQuiet, 15s));
    // The round ends before the host hears that playback completed.
    EXPECT_TRUE(PumpUntil([&] { return completions.load() == 1; }, 5s));
    EXPECT_EQ(completions.load(), 1);
    EXPECT_TRUE(log.Contains(LogLevel::INFO, "[ai_voice_helper] Triggering TTS complete callback"));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(states.front(), std::make_pair(int(kModelResponse), int(kNormal)));
    }
    helper.reset();  // closes the device and its recording
    const std::vector<std::int16_t> rendered = ReadWavSamples(scratch.File("rendered.wav"));
    ASSERT_FALSE(rendered.empty());
    EXPECT_GT(Rms(rendered, 0, rendered.size()), 300.0);  // the simulator's tone, not silence
}

// The host speaks each answer piece from its model callback, on the model connection's thread,
// and the speech service never starts the session: that thread waits for SessionStarted when the
// host destroys the assistant, and the teardown, which waits for the callback, must not wait
// that out.
TEST_F(AssistantRoundTest, DestroyDoesNotWaitForASpeechSessionThatNeverStarts) {
    DevService silent_speech{"tts_service.py",
                             {"--cert", pki.File("server.pem"), "--key", pki.File("server.key"),
                              "--drop-session-started", "1"}};
    ASSERT_NE(silent_speech.port(), 0);
    tts_host.reset();
    tts_host.emplace("TALVEN_TTS_HOST", "localhost:" + std::to_string(silent_speech.port()));
    InitializeAll();
    helper->SetLLMCallback(
        [](const char* json, void* user) {
            Json::Value value;
            if (!ParseJson(json, value)) return;
            Json::Value request(Json::objectValue);
            request["text"] = value["is_done"].asBool() ? "[done]" : value["content"].asString();
            static_cast<ai_voice_helper*>(user)->SendTextToTTS(WriteJson(request).c_str());
        },
        helper.get());
    helper->OnWakeEvent(true);
    ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"hello","trace_id":"r1"})"));
    ASSERT_TRUE(silent_speech.WaitForLineContaining("\"event_no\": 100", 5s));

    const auto start = std::chrono::steady_clock::now();
    helper.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// The voice does not belong to the service's resource: the session fails as it starts. The round
// ends at once, completion included, and the rest of the answer is not spoken in another session.
TEST_F(AssistantRoundTest, FailedSpeechSessionEndsTheRoundAtOnce) {
    DevService refusing_speech{"tts_service.py",
                               {"--cert", pki.File("server.pem"), "--key", pki.File("server.key"),
                                "--session-failed", "1"}};
    ASSERT_NE(refusing_speech.port(), 0);
    tts_host.reset();
    tts_host.emplace("TALVEN_TTS_HOST", "localhost:" + std::to_string(refusing_speech.port()));
    InitializeAll();
    helper->OnWakeEvent(true);
    ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"hello","trace_id":"r1"})"));
    SpeakAnswer();
    ASSERT_TRUE(WaitForState(kWaitingForInput, kQuiet, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(PumpUntil([&] { return completions.load() == 1; }, 5s));
    EXPECT_TRUE(log.Contains(LogLevel::WARN,
                             "[TTS ByteDance] SessionFailed: status_code=55000000, "
                             "message=55000000 resource ID is mismatched"));
    std::size_t starts = 0;
    for (const std::string& line : refusing_speech.Lines()) {
        starts += line.find("\"event_no\": 100,") != std::string::npos;
    }
    EXPECT_EQ(starts, 1u);
}

// The host asks its next question while the last reply's completion is on its way (it stopped
// that reply, or it just ended): the completion is the old reply's, and the new round stays in
// TTSPlaying after its answer until its own reply has been heard.
TEST_F(AssistantRoundTest, CompletionOfTheLastReplyDoesNotEndTheNextRound) {
    InitializeAll();
    helper->OnWakeEvent(true);
    test_point::ParkAt completing("speech.playback_complete");
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"hello","trace_id":"a1"})"));
    SpeakAnswer();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(completing.WaitUntilParked(10s));
    {
        std::lock_guard lock(mutex);
        answers.clear();
    }
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"hello","trace_id":"b1"})"));
    completing.Release();
    // The new answer complete, and the old completion delivered, in whichever order.
    ASSERT_TRUE(Until(
        [&] {
            std::lock_guard lock(mutex);
            return completions.load() == 1 && !answers.empty() &&
                   answers.back().find(R"("is_done":true)") != std::string::npos;
        },
        10s));
    EXPECT_EQ(helper->GetState(), kTTSPlaying);

    SpeakAnswer();
    ASSERT_TRUE(Until([&] { return completions.load() == 2; }, 10s));
    EXPECT_TRUE(Until([&] { return helper->GetState() == kWaitingForInput; }, 2s));
}

TEST_F(AssistantRoundTest, Mp3PlaysBehindQueuedSpeech) {
    InitializeAll();
    // Half a second of 44.1 kHz stereo, so both the resampling and the downmix to the device
    // format are exercised.
    const std::string mp3 = MakeToneMp3(scratch, "cue.mp3", 44100, 2, 0.5);
    ASSERT_FALSE(mp3.empty());
    EXPECT_TRUE(helper->PlayMp3File(mp3.c_str()));
    // 0.5 s at 48000 samples a second and two bytes a sample is 48000 bytes.
    EXPECT_TRUE(
        log.WaitFor("[ai_voice_helper] PlayMp3File: enqueued 48000 bytes, path=" + mp3, 5s));
    // A missing file is still accepted: the return value does not cover decoding, whose failure
    // shows only in the log.
    EXPECT_TRUE(helper->PlayMp3File((mp3 + ".missing").c_str()));
    EXPECT_TRUE(
        log.WaitFor("[ai_voice_helper] PlayMp3File: decode failed, path=" + mp3 + ".missing", 5s));
}

TEST_F(AssistantRoundTest, VoiceRoundFromWakeToStop) {
    InitializeAll();
    helper->OnWakeEvent(false);
    ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
    EXPECT_EQ(rtcsim::Observe().join_token, "sim-room-token");

    // The user speaks; the host turns the final result into a query.
    const bytertc::SubtitleMessage heard[] = {{"user-1", "hello", false},
                                              {"user-1", "hello", true}};
    ASSERT_TRUE(rtcsim::InjectSubtitleMessages(heard, 2));
    ASSERT_TRUE(rtcsim::Flush());
    EXPECT_EQ(helper->GetState(), kModelResponse);
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"hello","trace_id":"v1"})"));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] {
            return !answers.empty() && answers.back().find("\"is_done\":true") != std::string::npos;
        }));
        EXPECT_EQ(asr.size(), 2u);
    }
    EXPECT_EQ(helper->GetState(), kTTSPlaying);

    // The bot answers in the room; its audio is pulled, played, and its end closes the round.
    std::vector<std::int16_t> voice(48 * 400);
    for (std::size_t i = 0; i < voice.size(); ++i) {
        voice[i] =
            static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 300 * i / 48000.0));
    }
    ASSERT_TRUE(rtcsim::FeedRemoteAudio(voice.data(), voice.size() * 2));
    ASSERT_TRUE(WaitForState(kWaitingForInput, kQuiet, 5s));
    EXPECT_TRUE(PumpUntil([&] { return completions.load() >= 1; }, 5s));
    EXPECT_TRUE(log.Contains(LogLevel::INFO,
                             "[ai_voice_helper] RTC first audio frame played, state=TTSPlaying"));

    // Closing stops the voice chat over HTTP, with the auth token as the cookie.
    helper->OnManualClose();
    const auto request = stop_endpoint.WaitForLineContaining("\"request\"", 5s);
    ASSERT_TRUE(request);
    Json::Value event;
    ASSERT_TRUE(ParseJson(*request, event));
    EXPECT_EQ(event["method"].asString(), "POST");
    EXPECT_EQ(event["path"].asString(), "/voice/stop");
    bool cookie = false;
    for (const Json::Value& header : event["headers"]) {
        cookie = cookie || (header[0].asString() == "Cookie" && header[1].asString() == "sid=xyz");
    }
    EXPECT_TRUE(cookie);
    Json::Value body;
    ASSERT_TRUE(ParseJson(event["body"].asString(), body));
    EXPECT_EQ(body["head"]["vek_id"].asString(), "vek-1");
    EXPECT_FALSE(body["task_id"].asString().empty());
    EXPECT_TRUE(
        log.WaitFor(R"([main] CallStopVoiceChat response:{"code":0,"message":"stopped"})", 5s));
    for (const LogLine& line : log.Lines()) {
        for (const char* secret : {"sim-room-token", "speech-key", "sid=xyz"}) {
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
        }
    }
}

}  // namespace
}  // namespace talven::testing
