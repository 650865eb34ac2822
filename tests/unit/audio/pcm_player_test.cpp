/*
 * Plays audio through PCMPlayer into virtual devices and checks what came out, on both the WASAPI
 * renderer and the WaveOut fallback. A test chooses the output before Init by making the audio
 * engine available or not, and reads the outcome from Mode, the log and the played samples.
 * Playback and completion callbacks run beside the test, so results are mostly polled with
 * Eventually instead of read once. The last suite records the virtual output to a WAV file and
 * compares its header with the frames played.
 */
#include "audio/pcm_player.h"
#include "audio_support.h"
#include "dev_service.h"
#include "virtual_audio_fixture.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace talven::testing {
namespace {

class PCMPlayerTest : public VirtualAudioTest {
  protected:
    // The byte buffer lives only for this call, so tests that use Play depend on Enqueue not
    // keeping the pointer.
    bool Play(const std::vector<std::int16_t>& samples) {
        const std::vector<char> bytes = Bytes(samples);
        return player.Enqueue(bytes.data(), bytes.size());
    }

    // Forces the WaveOut path: the audio engine is missing.
    bool InitWaveOut() {
        // Has to happen before Init, which is where the player chooses its output.
        virtual_audio().SetEngineAvailable(false);
        return player.Init(48000, 1, 16);
    }

    // As a member of the derived fixture it is destroyed before the base fixture's own members.
    PCMPlayer player;
};

TEST_F(PCMPlayerTest, PlaysThroughRendererWhenItOpens) {
    ASSERT_TRUE(player.Init(48000, 1, 16));
    EXPECT_TRUE(
        LogHas(LogLevel::INFO, "[PCMPlayer] WASAPI 模式初始化成功: 48000 Hz, 1 ch, 16 bit"));
    EXPECT_EQ(player.Mode(), PlaybackMode::WASAPI);
    // The line count is kept so that the second Init can be shown to log nothing.
    const std::size_t lines = log.Lines().size();
    EXPECT_TRUE(player.Init(48000, 1, 16));  // changes nothing
    EXPECT_EQ(log.Lines().size(), lines);

    ASSERT_TRUE(Play(Ramp(4800)));
    // An exact count, so lost or repeated audio would fail as well as silence.
    ASSERT_TRUE(Eventually(
        [&] { return Sounding(virtual_audio().PlayedSamples(speakers()), 2).size() == 4800; }));
    EXPECT_TRUE(virtual_audio().WaveOutPlayed().empty());
}

struct FallbackCase {
    const char* name;
    bool engine_available;  // false: the renderer's Init fails; true with no device: its Start
    const char* fallback_line;
};

class FallbackTest : public PCMPlayerTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTest, FallsBackToWaveOutForGood) {
    virtual_audio().SetEngineAvailable(GetParam().engine_available);
    if (GetParam().engine_available) virtual_audio().RemoveDevice(speakers());
    ASSERT_TRUE(player.Init(48000, 1, 16));
    EXPECT_TRUE(LogHas(LogLevel::ERROR, GetParam().fallback_line));
    EXPECT_TRUE(
        LogHas(LogLevel::INFO, "[PCMPlayer] WaveOut 模式初始化成功: 48000 Hz, 1 ch, 16 bit"));
    EXPECT_EQ(player.Mode(), PlaybackMode::WaveOut);

    // Without a renderer there is no session to control: the setters refuse, and the getters
    // report full volume and not muted.
    EXPECT_FALSE(player.SetAppVolume(0.5f));
    EXPECT_TRUE(LogHas(LogLevel::WARN, "[PCMPlayer] SetAppVolume: 当前不在 WASAPI 模式，忽略"));
    EXPECT_FALSE(player.SetAppMute(true));
    EXPECT_TRUE(LogHas(LogLevel::WARN, "[PCMPlayer] SetAppMute: 当前不在 WASAPI 模式，忽略"));
    EXPECT_EQ(player.GetAppVolume(), 1.0f);
    EXPECT_FALSE(player.GetAppMute());

    const std::vector<std::int16_t> samples = Ramp(2400);
    ASSERT_TRUE(Play(samples));
    ASSERT_TRUE(Eventually([&] { return virtual_audio().WaveOutPlayed().size() == 2400; }));
    // The samples come back unchanged, so this compares values and order, not just the amount.
    EXPECT_EQ(virtual_audio().WaveOutPlayed(), samples);

    // Closing and opening again stays on WaveOut.
    player.Close();
    // The engine is available again, so only the player's memory of the earlier failure can keep
    // it on WaveOut.
    virtual_audio().SetEngineAvailable(true);
    ASSERT_TRUE(player.Init(48000, 1, 16));
    EXPECT_EQ(player.Mode(), PlaybackMode::WaveOut);
}

INSTANTIATE_TEST_SUITE_P(
    RendererFailure, FallbackTest,
    ::testing::Values(
        FallbackCase{"InitFails", false, "[PCMPlayer] WASAPI 初始化失败，回退到 WaveOut 模式"},
        FallbackCase{"StartFails", true, "[PCMPlayer] WASAPI 启动失败，回退到 WaveOut 模式"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PCMPlayerTest, InitFailsWhenNoOutputOpens) {
    // With no backend at all, the renderer fails first and the WaveOut fallback then fails too,
    // which is why both lines are expected.
    platform::SetAudioBackendOverride(platform::AudioBackend::kNone);
    EXPECT_FALSE(player.Init(48000, 1, 16));
    EXPECT_TRUE(LogHas(LogLevel::ERROR, "[PCMPlayer] WASAPI 初始化失败，回退到 WaveOut 模式"));
    EXPECT_TRUE(LogHas(LogLevel::ERROR, "ERROR: Failed to open audio device, code: 6"));
    EXPECT_FALSE(player.IsInitialized());
    EXPECT_FALSE(Play(Ramp(480)));
    // Both calls only have to return on a player that did not open.
    player.StartWaitingForCompletion();
    player.Stop();
}

TEST_F(PCMPlayerTest, RefusesAudioBeforeInitAndEmptyBuffers) {
    EXPECT_FALSE(Play(Ramp(480)));
    player.Stop();  // nothing to stop, nothing logged
    // Lowered so that even a debug line from Stop would be captured and fail the check below.
    Logger::Instance().SetMinLevel(LogLevel::DEBUG);
    player.Stop();
    EXPECT_TRUE(log.Lines().empty());
    Logger::Instance().SetMinLevel(LogLevel::INFO);
    // WASAPI has to go first: a player that has fallen back stays on WaveOut, so the reverse order
    // would run WaveOut twice.
    for (bool wave_out : {false, true}) {
        SCOPED_TRACE(wave_out ? "WaveOut" : "WASAPI");
        player.Close();
        virtual_audio().SetEngineAvailable(!wave_out);
        ASSERT_TRUE(player.Init(48000, 1, 16));
        const char byte = 1;
        // The two faults are tried apart: a valid pointer with no bytes, then a null pointer with
        // the size of one sample.
        EXPECT_FALSE(player.Enqueue(&byte, 0));
        EXPECT_FALSE(player.Enqueue(nullptr, 2));
    }
}

// --- completion ---

struct StopCase {
    const char* name;
    bool wave_out;
    bool fires_after_stop;  // WASAPI keeps the wait armed across Stop; WaveOut disarms it
};

class StopTest : public PCMPlayerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, StopSilencesAndKeepsOrDisarmsTheWait) {
    virtual_audio().SetEngineAvailable(!GetParam().wave_out);
    ASSERT_TRUE(player.Init(48000, 1, 16));
    std::atomic<int> calls{0};
    player.SetCompletionCallback([&] { ++calls; });
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(Play(Ramp(4800)));  // two seconds, all positive
    player.StartWaitingForCompletion();
    // Samples played so far: positive ones from the ramp, negative ones from the marker below.
    const auto played = [&](bool positive) {
        // The two outputs use different sample scales, int16 and float, but only the sign is
        // looked at, so they can share one vector.
        std::vector<float> all;
        if (GetParam().wave_out) {
            for (std::int16_t s : virtual_audio().WaveOutPlayed()) all.push_back(s);
        } else {
            all = Sounding(virtual_audio().PlayedSamples(speakers()), 2);
        }
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](float v) { return positive ? v > 0 : v < 0; }));
    };
    // Waits for 50 ms of sound, so Stop interrupts audio that is really playing with most of the
    // two seconds still queued.
    ASSERT_TRUE(Eventually([&] { return played(true) >= 2400; }));
    player.Stop();
    const std::size_t at_stop = played(true);

    // 300 ms of a marker after the Stop; once it has played, an armed WaveOut wait would have
    // been seen by several 50 ms polls.
    ASSERT_TRUE(Play(std::vector<std::int16_t>(14400, -1234)));
    ASSERT_TRUE(Eventually([&] { return played(false) == 14400; }));
    // 960 samples are 20 ms at 48000 Hz, far less than the audio still waiting when Stop was
    // called.
    EXPECT_LE(played(true), at_stop + 960);  // silenced at once, less what the device held
    if (GetParam().fires_after_stop) {
        EXPECT_TRUE(Eventually([&] { return calls.load() == 1; }));
    } else {
        EXPECT_EQ(calls.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Mode, StopTest,
                         ::testing::Values(StopCase{"WASAPI", false, true},
                                           StopCase{"WaveOut", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PCMPlayerTest, WaveOutCompletionFiresOnceEverythingPlayed) {
    ASSERT_TRUE(InitWaveOut());
    std::atomic<int> calls{0};
    // Stored before the call count goes up, so a test that has seen the new count also reads the
    // matching amount.
    std::atomic<std::size_t> played_at_call{0};
    player.SetCompletionCallback([&] {
        played_at_call = virtual_audio().WaveOutPlayed().size();
        ++calls;
    });
    // Nothing queued: fires on the monitor's first look.
    player.StartWaitingForCompletion();
    ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Play(Ramp(4800)));
    player.StartWaitingForCompletion();
    ASSERT_TRUE(Eventually([&] { return calls.load() == 2; }));
    // All 14400 samples had been played when the callback ran, so it did not fire after the first
    // or second buffer.
    EXPECT_EQ(played_at_call.load(), 3u * 4800u);

    // More audio does not re-arm it.
    ASSERT_TRUE(Play(Ramp(2400)));
    ASSERT_TRUE(
        Eventually([&] { return virtual_audio().WaveOutPlayed().size() == 3 * 4800 + 2400; }));
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(PCMPlayerTest, WaveOutFreesPlayedBuffersWithoutACompletionWait) {
    ASSERT_TRUE(InitWaveOut());
    // A long stream of 10 ms buffers, as the room audio delivers them, never armed.
    for (int round = 1; round <= 6; ++round) {
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(Play(Ramp(480)));
        ASSERT_TRUE(Eventually(
            [&] { return virtual_audio().WaveOutPlayed().size() == std::size_t(round) * 2400; }));
    }
    ASSERT_TRUE(Play(Ramp(480)));
    // At most the five buffers of the last round and the one just queued may still be prepared.
    // Without release of the older ones, the count would have reached 31.
    EXPECT_LE(virtual_audio().WaveOutPreparedHeaders(), 6);
}

// --- nothing can be heard ---

struct SilentOutputCase {
    const char* name;
    bool endpoint_removed_after_init;  // else no output opens at all
};

class SilentOutputTest : public PCMPlayerTest,
                         public ::testing::WithParamInterface<SilentOutputCase> {};

TEST_P(SilentOutputTest, ArmedWaitStillEndsWhileRoomAudioKeepsComing) {
    const bool removed = GetParam().endpoint_removed_after_init;
    if (!removed) platform::SetAudioBackendOverride(platform::AudioBackend::kNone);
    // Init succeeds only in the case where the speakers exist and are removed later.
    EXPECT_EQ(player.Init(48000, 1, 16), removed);
    std::atomic<int> calls{0};
    player.SetCompletionCallback([&] { ++calls; });
    // Taken before the device is removed, so the time measured below cannot come out shorter than
    // the wait that begins with the loss.
    const auto start = std::chrono::steady_clock::now();
    if (removed) virtual_audio().RemoveDevice(speakers());
    player.StartWaitingForCompletion();
    // Room audio: 10 ms every 10 ms, as the RTC pull delivers it.
    const std::vector<char> ten_ms = Bytes(Ramp(480));
    auto next = start;
    while (calls.load() == 0 && std::chrono::steady_clock::now() - start < kTimeout) {
        // The result is ignored on purpose: a player with no open output refuses audio, and the
        // armed wait has to end all the same.
        player.Enqueue(ten_ms.data(), ten_ms.size());
        // Advancing a fixed schedule keeps the pace at 10 ms even when Enqueue itself takes time.
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    ASSERT_EQ(calls.load(), 1);
    if (removed) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, WASAPIRenderer::kEndpointLossGrace);
        // Audio keeps arriving after the queue is full, yet the warning may appear only once.
        EXPECT_EQ(log.Count("[WASAPIRenderer] 输出端点缺失，队列上限 1000 ms，丢弃最旧的音频"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Output, SilentOutputTest,
                         ::testing::Values(SilentOutputCase{"NoneOpens", false},
                                           SilentOutputCase{"EndpointRemoved", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the completion callback uses the player ---

struct ReentryCase {
    const char* name;
    bool wave_out;
    // Runs inside the completion callback, so it calls the player while the player is still in the
    // middle of notifying.
    std::function<void(PCMPlayer&)> action;
    bool plays_afterwards;  // the player was opened again and plays
};

class ReentryTest : public PCMPlayerTest, public ::testing::WithParamInterface<ReentryCase> {};

TEST_P(ReentryTest, CompletionCallbackMayCloseReopenAndReplaceItself) {
    const ReentryCase& c = GetParam();
    virtual_audio().SetEngineAvailable(!c.wave_out);
    ASSERT_TRUE(player.Init(48000, 1, 16));
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    player.SetCompletionCallback([&] {
        c.action(player);
        // Reached only after the action has returned, so an action that blocks forever shows up as
        // a timeout in the test. Notifying under the lock keeps the test from waking and
        // destroying the condition variable during the call.
        std::lock_guard lock(mutex);
        returned = true;
        changed.notify_all();
    });
    // Nothing is queued, so the wait can end without any audio being played.
    player.StartWaitingForCompletion();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kTimeout, [&] { return returned; }));
    }
    if (c.plays_afterwards) {
        ASSERT_TRUE(Play(Ramp(2400)));
        ASSERT_TRUE(Eventually([&] {
            return c.wave_out
                       ? virtual_audio().WaveOutPlayed().size() == 2400
                       : Sounding(virtual_audio().PlayedSamples(speakers()), 2).size() == 2400;
        }));
    }
    // The callback refers to locals of this test, so the player is closed while they still exist.
    player.Close();
}

// Init's result is not checked here; if it failed, the test's later Play would be refused.
void CloseAndReopen(PCMPlayer& player) {
    player.Close();
    player.Init(48000, 1, 16);
}

INSTANTIATE_TEST_SUITE_P(
    Action, ReentryTest,
    ::testing::Values(ReentryCase{"WASAPIClose", false, [](PCMPlayer& p) { p.Close(); }, false},
                      ReentryCase{"WASAPICloseAndReopen", false, CloseAndReopen, true},
                      ReentryCase{"WASAPIReplaceCallback", false,
                                  [](PCMPlayer& p) { p.SetCompletionCallback([] {}); }, true},
                      ReentryCase{"WaveOutCloseAndReopen", true, CloseAndReopen, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PCMPlayerTest, CarriesVolumeMuteNameAndIconToTheSession) {
    ASSERT_TRUE(player.Init(48000, 1, 16));
    EXPECT_TRUE(player.SetAppVolume(0.5f));
    EXPECT_TRUE(player.SetAppMute(true));
    player.SetSessionDisplayName(u"Assistant");
    player.SetSessionIconPath(u"assistant-icon");
    const auto session = virtual_audio().Session(speakers());
    ASSERT_TRUE(session.has_value());
    // 0.5 is exact in binary floating point, so plain equality is enough.
    EXPECT_EQ(session->volume, 0.5f);
    EXPECT_TRUE(session->mute);
    EXPECT_EQ(session->display_name, u"Assistant");
    EXPECT_EQ(session->icon_path, u"assistant-icon");
    EXPECT_EQ(player.GetAppVolume(), 0.5f);
    EXPECT_TRUE(player.GetAppMute());
}

TEST_F(PCMPlayerTest, CloseWhileTheDeviceIsGoneIsBounded) {
    ASSERT_TRUE(player.Init(48000, 1, 16));
    // A full second is queued, so the device disappears while there is still audio to play.
    ASSERT_TRUE(Play(Ramp(48000)));
    virtual_audio().RemoveDevice(speakers());
    // Waiting for the failed rebuild makes sure that the next calls meet a player with no open
    // endpoint.
    ASSERT_TRUE(log.WaitFor("[WASAPIRenderer] 音频端点重建失败，稍后将再次尝试", kTimeout));
    EXPECT_TRUE(Play(Ramp(480)));  // still accepted while no endpoint is open
    player.Close();
    EXPECT_FALSE(player.IsInitialized());
}

}  // namespace
}  // namespace talven::testing

namespace talven::testing {
namespace {

struct RecordingCase {
    const char* name;
    const char* format;  // TALVEN_VIRTUAL_AUDIO_FORMAT
    std::uint16_t tag;
    std::uint16_t channels;
    std::uint32_t rate;
    std::uint16_t bits;
};

class VirtualRecordingTest : public PCMPlayerTest,
                             public ::testing::WithParamInterface<RecordingCase> {};

TEST_P(VirtualRecordingTest, RecordsEveryPlayedFrameAsWav) {
    const RecordingCase& c = GetParam();
    AudioTempDir dir;
    const std::string path = dir.File("out.wav");
    ScopedEnv format("TALVEN_VIRTUAL_AUDIO_FORMAT", c.format);
    // Optional so that the variable can be dropped before the end of the test, ahead of the Reset
    // that closes the file.
    std::optional<ScopedEnv> recording(std::in_place, "TALVEN_VIRTUAL_AUDIO_WAV", path);
    virtual_audio().Reset();
    ASSERT_TRUE(player.Init(48000, 1, 16));
    ASSERT_TRUE(Play(Ramp(4800)));
    // A quarter of a second is 12000 frames at 48000 Hz, longer than the 100 ms of audio, so the
    // recording also contains silence.
    ASSERT_TRUE(virtual_audio().WaitForPlayedFrames(speakers(), c.rate / 4, kTimeout));
    player.Close();
    // Read after Close, when playback has ended, so it can be compared with the size of the file.
    const std::uint64_t frames = virtual_audio().PlayedFrames(speakers());
    recording.reset();
    virtual_audio().Reset();  // closes the file

    std::ifstream in(path, std::ios::binary);
    const std::string wav((std::istreambuf_iterator<char>(in)), {});
    // The fixed offsets below need the whole 44-byte header to be present.
    ASSERT_GE(wav.size(), 44u);
    // WAV fields are little-endian. The casts to unsigned char stop bytes from 0x80 up turning
    // negative: 0x80 then 0xBB gives 0xBB80, which is 48000.
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(wav[at]) |
                                          static_cast<unsigned char>(wav[at + 1]) << 8);
    };
    const auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16);
    };
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out the four-byte tag and the size field itself.
    EXPECT_EQ(u32(4), wav.size() - 8);
    EXPECT_EQ(u16(20), c.tag);
    EXPECT_EQ(u16(22), c.channels);
    EXPECT_EQ(u32(24), c.rate);
    EXPECT_EQ(u16(34), c.bits);
    // Silence before and after the audio included.
    EXPECT_EQ(u32(40), frames * c.channels * c.bits / 8);
    // The data follows the header directly. For example, 12000 frames of two 32-bit channels are
    // 96000 bytes, which makes a file of 96044.
    EXPECT_EQ(wav.size(), 44 + u32(40));
}

INSTANTIATE_TEST_SUITE_P(Formats, VirtualRecordingTest,
                         ::testing::Values(RecordingCase{"DefaultFloatStereo", "", 3, 2, 48000, 32},
                                           RecordingCase{"S16Mono", "44100:1:s16", 1, 1, 44100,
                                                         16}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talven::testing
