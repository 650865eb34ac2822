// What the host hears, and when it is told it has heard it: on the virtual device's recording,
// every sample the speech service or the room sent is played, in order and without a gap, and
// TTSCompleteCallback comes after the last of them was played, promptly. Host callbacks never
// run on a thread with a raised priority.
#include "audio_support.h"
#include "core/ai_voice_helper.h"
#include "dev_service.h"
#include "log_capture.h"
#include "platform/audio/virtual_audio.h"
#include "pump_until.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/test_point.h"

#include <gtest/gtest.h>
#include <rtcsim/control.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

namespace talven::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
// How soon after the last sample was played (or, for room audio, after the bot's silence was
// decided) the host is told.
constexpr auto kCompletionWithin = 30ms;
// Room audio ends by the silence rule: this long after the last voiced pull.
constexpr auto kRoomSilence = 1500ms;

// The speech simulator's tone for a text: 20 ms per character, restarting its phase per request.
std::vector<std::int16_t> SimulatorTone(std::size_t chars) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(kRate / 50) *
                                  std::max<std::size_t>(chars, 1));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / kRate));
    }
    return out;
}

std::vector<std::int16_t> RoomVoice(std::size_t samples) {
    std::vector<std::int16_t> out(samples);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 300 * i / kRate));
    }
    return out;
}

// Where each host callback ran: scheduling policy and nice value against the process's.
struct CallbackThread {
    int policy = 0;
    int nice = 0;
};

CallbackThread ThisThread() {
    CallbackThread t;
#ifndef _WIN32
    t.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    t.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
#endif
    return t;
}

struct PlayedCase {
    const char* name;
    std::vector<std::string> speech_args;
    std::vector<std::size_t> piece_chars;  // text pieces of the reply, by length
    bool tail = false;                     // the simulator adds a 5-character tone after finish
    bool room = false;                     // the bot speaks in the room instead
    // The device's thread asks for the audio, as PulseAudio's does, instead of signalling.
    bool engine_thread_fills = false;
};

class PlayedAudioTest : public ::testing::TestWithParam<PlayedCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pki.ok());
        rtcsim::Reset();
        platform::VirtualAudio::Instance().Reset();
        platform::VirtualAudio::Instance().SetCaptureEnabled(true);
    }

    void UseEngineThread(bool fills) {
        platform::VirtualAudio::Instance().SetRenderCallbacks(fills);
    }

    void TearDown() override {
        helper.reset();
        rtcsim::Reset();
        platform::VirtualAudio::Instance().Reset();
    }

    void StartSpeech(const std::vector<std::string>& extra) {
        std::vector<std::string> args{"--cert", pki.File("server.pem"), "--key",
                                      pki.File("server.key")};
        args.insert(args.end(), extra.begin(), extra.end());
        speech.emplace("tts_service.py", args);
        ASSERT_NE(speech->port(), 0);
        tts_host.emplace("TALVEN_TTS_HOST", "localhost:" + std::to_string(speech->port()));
        CoreTimings timings;
        // The speech client gives a finishing session's audio this long; the late tail of the
        // reply comes within it.
        timings.tts_client.session_finished_wait = 10s;
        helper = std::make_unique<ai_voice_helper>(timings);
        helper->SetStateChangedCallback(&PlayedAudioTest::OnState, this);
        helper->SetTTSCompleteCallback(&PlayedAudioTest::OnTTSComplete, this);
        helper->SetLLMCallback(&PlayedAudioTest::OnAnswer, this);
        ASSERT_TRUE(helper->InitializeTTS("app-1", "speech-key", "voice-1"));
    }

    void JoinRoomAndAwaitAnswer() {
        ASSERT_NE(model.port(), 0);
        ASSERT_NE(stop_endpoint.port(), 0);
        const std::string stop_url =
            "http://127.0.0.1:" + std::to_string(stop_endpoint.port()) + "/voice/stop";
        const RTCConfig rtc{"app-1", nullptr, "room-0", "user-1",        nullptr,
                            "vek-1", "",      "",       stop_url.c_str()};
        ASSERT_TRUE(helper->InitializeRTC(&rtc));
        ASSERT_TRUE(helper->InitializeLLM("127.0.0.1", model.port(), "/ws", "sid=xyz", false));
        ASSERT_TRUE(PumpUntil([&] { return helper->llm_client->IsConnected(); }, 5s));
        helper->OnWakeEvent(false);
        ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
        const bytertc::SubtitleMessage heard[] = {{"user-1", "hello", true}};
        ASSERT_TRUE(rtcsim::InjectSubtitleMessages(heard, 1));
        ASSERT_TRUE(rtcsim::Flush());
        ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"hello","trace_id":"v1"})"));
        ASSERT_TRUE(PumpUntil([&] { return helper->GetState() == kTTSPlaying; }, 5s));
    }

    void Say(const std::string& text) {
        Json::Value request(Json::objectValue);
        request["text"] = text;
        helper->SendTextToTTS(WriteJson(request).c_str());
    }

    // Speaks a reply of pieces of these lengths; the audio the simulator sends for it.
    std::vector<std::int16_t> SpeakReply(const std::vector<std::size_t>& piece_chars, bool tail) {
        std::vector<std::int16_t> sent;
        for (std::size_t chars : piece_chars) {
            Say(std::string(chars, 'a'));
            const std::vector<std::int16_t> tone = SimulatorTone(chars);
            sent.insert(sent.end(), tone.begin(), tone.end());
        }
        Say("[done]");
        if (tail) {
            const std::vector<std::int16_t> tone = SimulatorTone(5);
            sent.insert(sent.end(), tone.begin(), tone.end());
        }
        return sent;
    }

    bool WaitForCompletions(int count, std::chrono::milliseconds timeout) {
        return PumpUntil([&] { return completions.load() >= count; }, timeout);
    }

    static void OnState(int state, int, void* user) {
        auto* self = static_cast<PlayedAudioTest*>(user);
        std::lock_guard lock(self->mutex);
        self->state_threads.push_back(ThisThread());
        self->states.push_back(state);
    }
    static void OnTTSComplete(void* user) {
        auto* self = static_cast<PlayedAudioTest*>(user);
        const auto now = Clock::now();
        {
            std::lock_guard lock(self->mutex);
            self->completion_times.push_back(now);
            self->complete_threads.push_back(ThisThread());
        }
        ++self->completions;
    }
    static void OnAnswer(const char*, void*) {}

    TestPki pki;
    ScopedEnv trust{"TALVEN_CA_FILE", pki.File("ca.pem")};
    ScopedEnv backend{"TALVEN_AUDIO_BACKEND", "virtual"};
    ScopedEnv format{"TALVEN_VIRTUAL_AUDIO_FORMAT", "48000:1:s16"};
    ScopedEnv no_wav{"TALVEN_VIRTUAL_AUDIO_WAV", std::nullopt};
    LogCapture log;
    DevService model{"model_service.py", {"--piece-ms", "2"}};
    DevService stop_endpoint{"http_peer.py", {"--reply", R"({"code":0,"message":"stopped"})"}};
    std::optional<DevService> speech;
    std::optional<ScopedEnv> tts_host;
    std::unique_ptr<ai_voice_helper> helper;

    std::mutex mutex;
    std::vector<int> states;
    std::vector<CallbackThread> state_threads;
    std::vector<CallbackThread> complete_threads;
    std::vector<Clock::time_point> completion_times;
    std::atomic<int> completions{0};
};

// The device's recording as 16-bit samples.
std::vector<std::int16_t> Recording() {
    const std::vector<float> played =
        platform::VirtualAudio::Instance().PlayedSamples(platform::VirtualAudio::kDefaultRenderId);
    std::vector<std::int16_t> out(played.size());
    for (std::size_t i = 0; i < played.size(); ++i) {
        out[i] = static_cast<std::int16_t>(std::lround(played[i] * 32768.0f));
    }
    return out;
}

TEST_P(PlayedAudioTest, EverySampleSentIsPlayedAndCompletionFollowsTheLastOne) {
    const PlayedCase& c = GetParam();
    UseEngineThread(c.engine_thread_fills);
    std::vector<std::int16_t> sent;
    if (c.room) {
        StartSpeech({});
        JoinRoomAndAwaitAnswer();
        if (HasFatalFailure()) return;
        sent = RoomVoice(kRate / 100 * 80);  // 800 ms, whole 10 ms pulls
        ASSERT_TRUE(rtcsim::FeedRemoteAudio(sent.data(), sent.size() * 2));
    } else {
        StartSpeech(c.speech_args);
        if (HasFatalFailure()) return;
        sent = SpeakReply(c.piece_chars, c.tail);
    }
    ASSERT_TRUE(WaitForCompletions(1, 20s));
    // Whatever the device would still play comes within this.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(completions.load(), 1);

    // The sounding samples, in order: what a pause in the sending leaves between them is
    // silence, and a zero sample of the tones cannot be told from it.
    const std::vector<std::int16_t> played = Recording();
    std::vector<std::int16_t> heard;
    std::size_t last_sound = 0;
    for (std::size_t i = 0; i < played.size(); ++i) {
        if (played[i] == 0) continue;
        heard.push_back(played[i]);
        last_sound = i;
    }
    std::vector<std::int16_t> expected;
    std::copy_if(sent.begin(), sent.end(), std::back_inserter(expected),
                 [](std::int16_t s) { return s != 0; });
    ASSERT_FALSE(heard.empty()) << "nothing was played";
    EXPECT_EQ(heard.size(), expected.size()) << "samples heard of those sent";
    std::size_t mismatches = 0;
    std::size_t first_mismatch = 0;
    for (std::size_t i = 0; i < std::min(heard.size(), expected.size()); ++i) {
        if (std::abs(heard[i] - expected[i]) > 1 && mismatches++ == 0) first_mismatch = i;
    }
    EXPECT_EQ(mismatches, 0u) << "first at sounding sample " << first_mismatch;

    // The last sample has been played once the next frame's time has come.
    const auto last_played = platform::VirtualAudio::Instance().PlayTimeOf(
        platform::VirtualAudio::kDefaultRenderId, last_sound + 1);
    ASSERT_TRUE(last_played);
    Clock::time_point completed;
    {
        std::lock_guard lock(mutex);
        completed = completion_times.front();
    }
    const auto late =
        std::chrono::duration_cast<std::chrono::microseconds>(completed - *last_played);
    EXPECT_GE(late.count(), 0) << "completion came before the last sample was played";
    const auto bound = c.room ? kRoomSilence + kCompletionWithin : kCompletionWithin;
    EXPECT_LE(late, bound) << "completion came " << late.count() << " us after the last sample";
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PlayedAudioTest,
    ::testing::Values(
        PlayedCase{"Fast", {}, {40, 40}},
        PlayedCase{"PacedAtRealTime", {"--audio-pace", "1"}, {50, 50}},
        PlayedCase{
            "LastAudio7sAfterFinishSession", {"--finish-audio-delay-ms", "7000"}, {20}, true},
        PlayedCase{"RoomAudio", {}, {}, false, true},
        PlayedCase{"FastFilledByTheEngineThread", {}, {40, 40}, false, false, true},
        PlayedCase{
            "PacedFilledByTheEngineThread", {"--audio-pace", "1"}, {50, 50}, false, false, true}),
    [](const ::testing::TestParamInfo<PlayedCase>& info) { return info.param.name; });

// The end of a room answer is acted on off the pull thread, a moment after the silence was
// decided: a round the host started in that moment is not ended by the earlier answer's silence.
TEST_F(PlayedAudioTest, RoomAnswerEndDoesNotEndARoundStartedAfterItsSilence) {
    StartSpeech({});
    JoinRoomAndAwaitAnswer();
    if (HasFatalFailure()) return;
    test_point::ParkAt due("rtc.answer_end_due");
    test_point::ParkAt done("rtc.answer_end_done");
    const std::vector<std::int16_t> voice = RoomVoice(kRate / 100 * 30);
    ASSERT_TRUE(rtcsim::FeedRemoteAudio(voice.data(), voice.size() * 2));
    ASSERT_TRUE(due.WaitUntilParked(10s));

    // A typed round whose answer has come and is still to be spoken.
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"again","trace_id":"t2"})"));
    ASSERT_TRUE(PumpUntil([&] { return helper->GetState() == kTTSPlaying; }, 5s));
    due.Release();
    ASSERT_TRUE(done.WaitUntilParked(5s));
    EXPECT_EQ(helper->GetState(), kTTSPlaying);
    EXPECT_FALSE(helper->tts_done.load());
    EXPECT_EQ(completions.load(), 0);
    done.Release();
}

// A cue still decoding is audio still to come: a reply's completion waits until it is queued and
// played, also when the speech client (and with it the player) was replaced meanwhile.
TEST_F(PlayedAudioTest, CompletionWaitsForACueStillDecodingAcrossAReplacedSpeechClient) {
    const AudioTempDir scratch;
    const std::string cue = MakeToneMp3(scratch, "cue.mp3", 48000, 1, 0.3);
    ASSERT_FALSE(cue.empty());
    StartSpeech({});
    if (HasFatalFailure()) return;
    test_point::ParkAt decoded("mp3.decoded");
    ASSERT_TRUE(helper->PlayMp3File(cue.c_str()));
    ASSERT_TRUE(decoded.WaitUntilParked(5s));
    ASSERT_TRUE(helper->InitializeTTS("app-1", "speech-key", "voice-1"));
    const std::vector<std::int16_t> reply = SpeakReply({10}, false);
    // The reply has been played, and half a second has passed since its wait was armed.
    auto& device = platform::VirtualAudio::Instance();
    const std::uint64_t frames = device.PlayedFrames(platform::VirtualAudio::kDefaultRenderId);
    ASSERT_TRUE(device.WaitForPlayedFrames(platform::VirtualAudio::kDefaultRenderId,
                                           frames + reply.size() + kRate, 10s));
    EXPECT_EQ(completions.load(), 0) << "completed while the cue was still decoding";
    decoded.Release();
    ASSERT_TRUE(WaitForCompletions(1, 10s));
    EXPECT_TRUE(
        log.WaitFor("[ai_voice_helper] PlayMp3File: enqueued 28800 bytes, path=" + cue, 1s));
}

#ifndef _WIN32
// Where the library may raise its audio threads (root, or RLIMIT_RTPRIO), a state change and
// the TTS completion of a room answer and of a spoken reply still run at the process's ordinary
// priority.
TEST_F(PlayedAudioTest, HostCallbacksNeverRunOnARaisedThread) {
    rlimit rtprio{};
    getrlimit(RLIMIT_RTPRIO, &rtprio);
    if (geteuid() != 0 && rtprio.rlim_cur == 0) {
        GTEST_SKIP() << "the audio threads cannot be raised here (needs root or RLIMIT_RTPRIO), "
                        "so the test would prove nothing";
    }
    StartSpeech({});
    JoinRoomAndAwaitAnswer();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(log.WaitFor("[ai_voice_helper] RTC audio pull thread priority: real-time", 5s));
    const std::vector<std::int16_t> voice = RoomVoice(kRate / 100 * 30);
    ASSERT_TRUE(rtcsim::FeedRemoteAudio(voice.data(), voice.size() * 2));
    ASSERT_TRUE(WaitForCompletions(1, 10s));
    ASSERT_TRUE(PumpUntil([&] { return helper->GetState() == kWaitingForInput; }, 5s));

    // A spoken reply of a typed round: its completion comes through the player.
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"hello","trace_id":"t2"})"));
    ASSERT_TRUE(PumpUntil([&] { return helper->GetState() == kTTSPlaying; }, 5s));
    SpeakReply({20}, false);
    ASSERT_TRUE(WaitForCompletions(2, 10s));
    ASSERT_TRUE(PumpUntil([&] { return helper->GetState() == kWaitingForInput; }, 5s));
    EXPECT_TRUE(log.Contains(LogLevel::INFO, "[WASAPIRenderer] 渲染线程优先级: 实时"));

    errno = 0;
    const int process_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    std::lock_guard lock(mutex);
    ASSERT_EQ(complete_threads.size(), 2u);
    std::vector<CallbackThread> all = state_threads;
    all.insert(all.end(), complete_threads.begin(), complete_threads.end());
    for (const CallbackThread& t : all) {
        EXPECT_NE(t.policy, SCHED_FIFO);
        EXPECT_NE(t.policy, SCHED_RR);
        EXPECT_GE(t.nice, process_nice);
    }
}
#endif

}  // namespace
}  // namespace talven::testing
