#include "audio/wasapi_renderer.h"
#include "virtual_audio_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <cstring>

namespace talven::testing {
namespace {

using platform::DataFlow;
using platform::MakeMixFormat;
using platform::Role;
using ::testing::HasSubstr;

constexpr int kRate = 48000;

class WASAPIRendererTest : public VirtualAudioTest {
  protected:
    void SetDeviceFormat(std::uint32_t rate, std::uint16_t channels, bool is_float) {
        virtual_audio().SetMixFormat(speakers(), MakeMixFormat(rate, channels, is_float));
    }

    void AddDevice(const std::u16string& id, const std::u16string& name,
                   const std::u16string& enumerator, platform::WaveFormatExtensible format) {
        platform::VirtualDeviceInfo info;
        info.id = id;
        info.friendly_name = name;
        info.enumerator_name = enumerator;
        info.mix_format = format;
        virtual_audio().AddDevice(info);
    }

    bool StartRenderer(int input_rate = kRate) {
        return renderer.Init(input_rate, 1, 16) && renderer.Start();
    }

    void Enqueue(const std::vector<std::int16_t>& samples) {
        const std::vector<char> bytes = Bytes(samples);
        renderer.Enqueue(bytes.data(), bytes.size());
    }

    // Waits until the device has played `frames` more frames than now.
    bool PlayFor(const std::u16string& device, std::uint64_t frames) {
        return virtual_audio().WaitForPlayedFrames(
            device, virtual_audio().PlayedFrames(device) + frames, kTimeout);
    }

    WASAPIRenderer renderer;
};

// --- format conversion ---

struct ConversionCase {
    const char* name;
    std::uint32_t device_rate;
    std::uint16_t device_channels;
    bool device_float;
    std::vector<std::int16_t> input;
    std::size_t expected_frames;
    // (frame, expected value as a 16-bit sample) checkpoints, for every device channel
    std::vector<std::pair<std::size_t, double>> checkpoints;
};

std::vector<std::int16_t> LinearRamp(std::size_t count) {
    std::vector<std::int16_t> out(count);
    for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<std::int16_t>(1000 + 50 * k);
    return out;
}

class ConversionTest : public WASAPIRendererTest,
                       public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTest, WritesInputInDeviceFormat) {
    const ConversionCase& c = GetParam();
    SetDeviceFormat(c.device_rate, c.device_channels, c.device_float);
    ASSERT_TRUE(renderer.Init(kRate, 1, 16));
    Enqueue(c.input);  // queued before the endpoint opens: converted when it does
    ASSERT_TRUE(renderer.Start());
    ASSERT_TRUE(PlayFor(speakers(), c.device_rate / 10));
    renderer.Stop();

    const std::vector<float> played = virtual_audio().PlayedSamples(speakers());
    for (int channel = 0; channel < c.device_channels; ++channel) {
        const std::vector<float> sound = FromFirstSound(played, c.device_channels, channel);
        ASSERT_GE(sound.size(), c.expected_frames) << "channel " << channel;
        // Nothing after the converted input but silence.
        for (std::size_t i = c.expected_frames; i < sound.size(); ++i) {
            ASSERT_EQ(sound[i], 0.0f) << "frame " << i;
        }
        ASSERT_NE(sound[c.expected_frames - 1], 0.0f);
        for (const auto& [frame, value] : c.checkpoints) {
            EXPECT_EQ(sound[frame], static_cast<float>(value / 32768.0))
                << "channel " << channel << " frame " << frame;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ConversionTest,
    ::testing::Values(
        // Passed through, each sample to both channels as sample / 32768.
        ConversionCase{"StereoFloat",
                       48000,
                       2,
                       true,
                       {-32768, 16384, 100, -1},
                       4,
                       {{0, -32768}, {1, 16384}, {2, 100}, {3, -1}}},
        ConversionCase{"MonoS16",
                       48000,
                       1,
                       false,
                       {-32768, 32767, 7, -7},
                       4,
                       {{0, -32768}, {1, 32767}, {2, 7}, {3, -7}}},
        ConversionCase{
            "ThreeChannelS16", 48000, 3, false, {1234, -4321}, 2, {{0, 1234}, {1, -4321}}},
        // Within 0.1 % of the input rate: not resampled.
        ConversionCase{
            "NearRateUnchanged", 48040, 2, true, LinearRamp(480), 480, {{1, 1050}, {479, 24950}}},
        // 480 samples at 48 kHz become 441 at 44.1 kHz; frame 1 lies 8.8 % of the way from
        // sample 1 to sample 2: 1050 + 0.0884 × 50, truncated.
        ConversionCase{"DownsampledTo44100",
                       44100,
                       1,
                       false,
                       LinearRamp(480),
                       441,
                       {{0, 1000}, {1, 1054}, {2, 1108}, {440, 24945}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WASAPIRendererTest, UpsamplesLowRateInput) {
    SetDeviceFormat(48000, 1, false);
    ASSERT_TRUE(renderer.Init(16000, 1, 16));
    ASSERT_TRUE(renderer.Start());
    Enqueue({3000, 6000, 9000});
    ASSERT_TRUE(PlayFor(speakers(), 4800));
    renderer.Stop();
    // Three samples at 16 kHz are nine at 48 kHz; the last input sample is held, not ramped.
    const std::vector<float> sound = FromFirstSound(virtual_audio().PlayedSamples(speakers()), 1);
    const std::vector<float> expected{3000, 4000, 5000, 6000, 7000, 8000, 9000, 9000, 9000, 0};
    ASSERT_GE(sound.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sound[i] * 32768.0f, expected[i]) << i;
    }
}

TEST_F(WASAPIRendererTest, EmptyQueueRendersSilenceFlaggedSilent) {
    ASSERT_TRUE(StartRenderer());
    ASSERT_TRUE(PlayFor(speakers(), 4800));
    renderer.Stop();
    EXPECT_GT(virtual_audio().SilentReleases(speakers()), 0u);
    const auto lines = log.LinesStartingWith("[WASAPIRenderer] 播放停止, 总渲染帧: 0, 静音帧: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::INFO);
    EXPECT_THAT(lines[0].message, ::testing::EndsWith(", 总入队样本: 0"));
    EXPECT_EQ(lines[0].message.find("静音帧: 0,"), std::string::npos);
}

TEST_F(WASAPIRendererTest, IgnoresEmptyAndOddInput) {
    ASSERT_TRUE(renderer.Init(kRate, 1, 16));
    const char bytes[3] = {0x10, 0x20, 0x30};
    renderer.Enqueue(nullptr, 10);
    renderer.Enqueue(bytes, 0);
    renderer.Enqueue(bytes, 3);  // one sample; the odd byte is dropped
    ASSERT_TRUE(renderer.Start());
    // The lone sample is held back until it has waited the jitter target (20 ms): 200 ms of
    // playing leaves a slow renderer thread ample room to write it.
    ASSERT_TRUE(PlayFor(speakers(), 9600));
    renderer.Stop();
    const auto lines = log.LinesStartingWith("[WASAPIRenderer] 播放停止, 总渲染帧: 1, ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].message, ::testing::EndsWith(", 总入队样本: 1"));
}

// --- completion ---

struct CompletionCase {
    const char* name;
    int queued_ms;
};

class CompletionTest : public WASAPIRendererTest,
                       public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionTest, FiresOnceAfterQueueDrainsAndHalfASecond) {
    std::atomic<int> calls{0};
    std::atomic<std::uint64_t> written_at_call{0};
    ASSERT_TRUE(StartRenderer());
    renderer.SetCompletionCallback([&] {
        written_at_call = virtual_audio().WrittenFrames(speakers());
        ++calls;
    });
    const std::size_t samples = static_cast<std::size_t>(GetParam().queued_ms) * 48;
    // Counted before the audio is queued: the running renderer may write part of it at once.
    const std::uint64_t written_before = virtual_audio().WrittenFrames(speakers());
    Enqueue(Ramp(samples));
    const auto armed = std::chrono::steady_clock::now();
    renderer.StartWaitingForCompletion();

    ASSERT_TRUE(Eventually([&] { return calls.load() > 0; }));
    const auto waited = std::chrono::steady_clock::now() - armed;
    EXPECT_GE(waited, std::chrono::milliseconds(std::max(500, GetParam().queued_ms - 50)));
    // Everything queued had been handed to the device when it fired.
    EXPECT_GE(written_at_call.load(), written_before + samples);

    // Audio queued afterwards plays without firing it again.
    Enqueue(Ramp(4800));
    ASSERT_TRUE(PlayFor(speakers(), 9600));
    renderer.Stop();
    EXPECT_EQ(calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Queued, CompletionTest,
                         ::testing::Values(CompletionCase{"Empty", 0},
                                           CompletionCase{"ShortOf500ms", 300},
                                           CompletionCase{"LongerThan500ms", 900}),
                         [](const auto& info) { return std::string(info.param.name); });

// An open source holds the wait however long the queue has been empty; once it has ended the
// wait fires as soon as the device has played the last sample, not when the queue empties.
TEST_F(WASAPIRendererTest, CompletionWaitsForTheSourceToEndAndTheDeviceToPlayTheLastSample) {
    std::atomic<int> calls{0};
    std::atomic<std::size_t> heard_at_call{0};
    ASSERT_TRUE(StartRenderer());
    renderer.SetCompletionCallback([&] {
        heard_at_call = Sounding(virtual_audio().PlayedSamples(speakers()), 2).size();
        ++calls;
    });
    renderer.BeginAudio(WASAPIRenderer::Source::kSpeech);
    Enqueue(Ramp(4800));
    renderer.StartWaitingForCompletion();
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(calls.load(), 0) << "fired while the source was still open";
    Enqueue(Ramp(960));
    const auto ended = std::chrono::steady_clock::now();
    renderer.EndOfAudio(WASAPIRenderer::Source::kSpeech);
    ASSERT_TRUE(Eventually([&] { return calls.load() > 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(100));
    EXPECT_EQ(heard_at_call.load(), 4800u + 960u);
    EXPECT_TRUE(renderer.PlayedOut());
}

// A device that stops consuming keeps its buffer full: the wait gives up after its bound.
TEST_F(WASAPIRendererTest, CompletionOfADeviceThatStopsConsumingIsBounded) {
    std::atomic<int> calls{0};
    virtual_audio().SetPace(1e-6);  // a frame every 20 s
    ASSERT_TRUE(StartRenderer());
    renderer.SetCompletionCallback([&] { ++calls; });
    Enqueue(Ramp(4800));
    const auto armed = std::chrono::steady_clock::now();
    renderer.StartWaitingForCompletion();
    ASSERT_TRUE(Eventually([&] { return calls.load() > 0; }));
    const auto waited = std::chrono::steady_clock::now() - armed;
    EXPECT_GE(waited, CompletionWait::kDrainBound);
    EXPECT_LT(waited, CompletionWait::kDrainBound + std::chrono::milliseconds(1500));
    EXPECT_FALSE(renderer.PlayedOut());
    EXPECT_TRUE(
        LogHas(LogLevel::WARN, "[WASAPIRenderer] 端点 2000 ms 未播完最后的音频，视为播放完成"));
}

TEST_F(WASAPIRendererTest, ClearQueueKeepsCompletionArmed) {
    std::atomic<int> calls{0};
    ASSERT_TRUE(StartRenderer());
    renderer.SetCompletionCallback([&] { ++calls; });
    Enqueue(Ramp(48000 * 3));
    const auto armed = std::chrono::steady_clock::now();
    renderer.StartWaitingForCompletion();
    renderer.ClearQueue();
    ASSERT_TRUE(Eventually([&] { return calls.load() > 0; }));
    const auto waited = std::chrono::steady_clock::now() - armed;
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));  // did not wait for the cleared audio
}

TEST_F(WASAPIRendererTest, StopDisarmsCompletion) {
    std::atomic<int> calls{0};
    ASSERT_TRUE(StartRenderer());
    renderer.SetCompletionCallback([&] { ++calls; });
    renderer.StartWaitingForCompletion();
    renderer.Stop();
    // Playing again with nothing queued: an armed wait would fire 500 ms after it was armed.
    ASSERT_TRUE(renderer.Start());
    ASSERT_TRUE(PlayFor(speakers(), 48000));
    renderer.Stop();
    EXPECT_EQ(calls.load(), 0);
}

// --- endpoint changes ---

TEST_F(WASAPIRendererTest, FollowsDefaultDeviceWithQueuedAudioAtItsRate) {
    const std::u16string headset = u"virtual:usb-headset";
    AddDevice(headset, u"USB Headset", u"USB", MakeMixFormat(44100, 1, false));
    ASSERT_TRUE(StartRenderer());
    const std::vector<std::int16_t> input = Ramp(48000);  // one second
    Enqueue(input);
    ASSERT_TRUE(PlayFor(speakers(), 9600));

    virtual_audio().SetDefaultDevice(DataFlow::kRender, headset);
    // Announced for three roles; only the console role of the render flow counts.
    EXPECT_EQ(log.Count("[WASAPIRenderer] 默认播放设备已更改，标记重建"), 1u);
    ASSERT_TRUE(log.WaitFor("[WASAPIRenderer] 检测到设备变更，开始重建音频端点", kTimeout));
    ASSERT_TRUE(log.WaitFor("[WASAPIRenderer] 音频端点重建完成，bufferFrameCount=882", kTimeout));
    const auto rebuilt =
        log.LinesStartingWith("[WASAPIRenderer] 端点重建成功 (#1), 设备类型: 1 -> 2");
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_THAT(rebuilt[0].message, HasSubstr(", bufferFrameCount: 960 -> 882, 流延迟: 20 ms"));
    EXPECT_TRUE(LogHas(LogLevel::INFO, "[WASAPIRenderer] 输出设备: \"USB Headset\", 类型: USB"));

    // What was left of the second plays out well within one second of the headset's time.
    ASSERT_TRUE(virtual_audio().WaitForPlayedFrames(headset, 44100, kTimeout));
    renderer.Stop();

    const std::vector<float> before = Sounding(virtual_audio().PlayedSamples(speakers()), 2);
    const std::vector<float> after = Sounding(virtual_audio().PlayedSamples(headset), 1);
    // The queue moved over, converted to 44.1 kHz: together the two parts last one second, less
    // at most the 20 ms the old endpoint still held.
    const double seconds = before.size() / 48000.0 + after.size() / 44100.0;
    EXPECT_GT(seconds, 0.975);
    EXPECT_LE(seconds, 1.001);
    // Same pitch: the ramp climbs 0.5 per 48 kHz sample, so 0.5 × 48000 / 44100 per sample now.
    ASSERT_GT(after.size(), 1000u);
    const double slope =
        (after[after.size() - 1] - after[0]) * 32768.0 / static_cast<double>(after.size() - 1);
    EXPECT_NEAR(slope, 0.5 * 48000.0 / 44100.0, 0.01);
}

TEST_F(WASAPIRendererTest, IgnoresDefaultChangeOfOtherRolesAndCapture) {
    ASSERT_TRUE(StartRenderer());
    virtual_audio().RaiseDefaultDeviceChanged(DataFlow::kRender, Role::kCommunications, u"x");
    virtual_audio().RaiseDefaultDeviceChanged(DataFlow::kRender, Role::kMultimedia, u"x");
    virtual_audio().RaiseDefaultDeviceChanged(DataFlow::kCapture, Role::kConsole, u"x");
    EXPECT_EQ(log.Count("[WASAPIRenderer] 默认播放设备已更改，标记重建"), 0u);
    ASSERT_TRUE(PlayFor(speakers(), 4800));  // several render cycles
    renderer.Stop();
    EXPECT_EQ(renderer.RebuildCount(), 0);
}

struct RemovalCase {
    const char* name;
    bool remove_current;
};
// Removing the device in use also moves the default, and that second notification may land
// after the first rebuild started: one or two rebuilds then. An unused device causes exactly one.

class RemovalTest : public WASAPIRendererTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalTest, RebuildsOnceOntoTheDefaultDevice) {
    const std::u16string other = u"virtual:other";
    AddDevice(other, u"Other", u"HDAUDIO", MakeMixFormat(48000, 2, true));
    ASSERT_TRUE(StartRenderer());
    Enqueue(Ramp(48000 / 2));
    ASSERT_TRUE(PlayFor(speakers(), 4800));

    virtual_audio().RemoveDevice(GetParam().remove_current ? speakers() : other);
    const std::u16string now_default = GetParam().remove_current ? other : speakers();
    ASSERT_TRUE(log.WaitFor("[WASAPIRenderer] 音频端点重建完成，bufferFrameCount=960", kTimeout));
    ASSERT_TRUE(PlayFor(now_default, 28800));  // long enough for the rest of the half second
    renderer.Stop();
    if (GetParam().remove_current) {
        EXPECT_GE(renderer.RebuildCount(), 1);
        EXPECT_LE(renderer.RebuildCount(), 2);
    } else {
        EXPECT_EQ(renderer.RebuildCount(), 1);
    }
    EXPECT_EQ(LinesWithPrefix("[WASAPIRenderer] 端点重建成功 (#1)"), 1u);
    const std::size_t played =
        Sounding(virtual_audio().PlayedSamples(speakers()), 2).size() +
        (GetParam().remove_current ? Sounding(virtual_audio().PlayedSamples(other), 2).size() : 0);
    // Each rebuild may drop what the endpoint it replaced still held: one 960-frame buffer.
    EXPECT_GE(played, 24000u - 960u * static_cast<std::size_t>(renderer.RebuildCount()));
}

INSTANTIATE_TEST_SUITE_P(Device, RemovalTest,
                         ::testing::Values(RemovalCase{"Unused", false},
                                           RemovalCase{"InUse", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WASAPIRendererTest, RetriesRebuildUntilAnOutputReturns) {
    ASSERT_TRUE(StartRenderer());
    virtual_audio().RemoveDevice(speakers());
    ASSERT_TRUE(Eventually(
        [&] { return log.Count("[WASAPIRenderer] 音频端点重建失败，稍后将再次尝试") >= 2; }));
    EXPECT_TRUE(LogHas(LogLevel::ERROR, "[WASAPIRenderer] 获取渲染设备失败: 80070490"));
    EXPECT_TRUE(
        LogHas(LogLevel::ERROR, "[WASAPIRenderer] RebuildAudioClient: InitAudioClient 失败"));
    // Audio queued while no endpoint is open waits for the next one.
    Enqueue(Ramp(4800));

    const std::u16string returned = u"virtual:returned";
    AddDevice(returned, u"Speakers", u"HDAUDIO", MakeMixFormat(48000, 2, true));
    virtual_audio().SetDefaultDevice(DataFlow::kRender, returned);
    ASSERT_TRUE(log.WaitFor("[WASAPIRenderer] 音频端点重建完成，bufferFrameCount=960", kTimeout));
    ASSERT_TRUE(PlayFor(returned, 9600));
    renderer.Stop();
    EXPECT_EQ(Sounding(virtual_audio().PlayedSamples(returned), 2).size(), 4800u);
}

TEST_F(WASAPIRendererTest, QueueKeepsOnlyTheNewestAudioOnceTheEndpointIsLost) {
    ASSERT_TRUE(StartRenderer());
    const auto removed = std::chrono::steady_clock::now();
    virtual_audio().RemoveDevice(speakers());
    ASSERT_TRUE(Eventually(
        [&] { return !log.LinesStartingWith("[WASAPIRenderer] 输出端点已缺失 ").empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - removed, WASAPIRenderer::kEndpointLossGrace);

    // Three seconds of room audio in 10 ms buffers, a ramp whose newest second is known.
    const std::vector<std::int16_t> audio = Ramp(3 * kRate);
    for (std::size_t at = 0; at < audio.size(); at += 480) {
        renderer.Enqueue(reinterpret_cast<const char*>(audio.data() + at), 480 * 2);
    }
    EXPECT_EQ(renderer.QueueDurationMs(), WASAPIRenderer::kQueueLimitWithoutEndpoint.count());
    EXPECT_EQ(log.Count("[WASAPIRenderer] 输出端点缺失，队列上限 1000 ms，丢弃最旧的音频"), 1u);

    const std::u16string returned = u"virtual:returned";
    AddDevice(returned, u"Speakers", u"HDAUDIO", MakeMixFormat(48000, 1, false));
    virtual_audio().SetDefaultDevice(DataFlow::kRender, returned);
    ASSERT_TRUE(log.WaitFor("[WASAPIRenderer] 输出端点已恢复，缺失期间丢弃样本: 96000", kTimeout));
    ASSERT_TRUE(PlayFor(returned, kRate + kRate / 2));
    renderer.Stop();
    const std::vector<float> played = Sounding(virtual_audio().PlayedSamples(returned), 1);
    ASSERT_EQ(played.size(), std::size_t{kRate});
    EXPECT_EQ(played.front(), audio[2 * kRate] / 32768.0f);
    EXPECT_EQ(played.back(), audio.back() / 32768.0f);
}

TEST_F(WASAPIRendererTest, RebuildsAfterInvalidationAndReappliesSessionSettings) {
    ASSERT_TRUE(StartRenderer());
    ASSERT_TRUE(renderer.SetAppVolume(0.25f));
    ASSERT_TRUE(renderer.SetAppMute(true));
    renderer.SetSessionDisplayName(u"助手");
    renderer.SetSessionIconPath(u"/usr/share/icons/assistant.png");

    virtual_audio().InvalidateStreams();
    ASSERT_TRUE(log.WaitFor("[WASAPIRenderer] 音频端点重建完成，bufferFrameCount=960", kTimeout));
    EXPECT_TRUE(LogHas(LogLevel::ERROR, "[WASAPIRenderer] GetCurrentPadding 失败: 88890004"));
    EXPECT_TRUE(LogHas(LogLevel::WARN, "[WASAPIRenderer] 端点失效，标记重建"));

    const auto session = virtual_audio().Session(speakers());
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->volume, 0.25f);
    EXPECT_TRUE(session->mute);
    EXPECT_EQ(session->display_name, u"助手");
    EXPECT_EQ(session->icon_path, u"/usr/share/icons/assistant.png");
    EXPECT_EQ(renderer.GetAppVolume(), 0.25f);
    EXPECT_TRUE(renderer.GetAppMute());
    renderer.Stop();
}

TEST_F(WASAPIRendererTest, PaddingErrorsOutsideTheEndpointCodesDoNotRebuild) {
    ASSERT_TRUE(StartRenderer());
    virtual_audio().FailPadding(platform::kEFail, 3);
    ASSERT_TRUE(Eventually(
        [&] { return log.Count("[WASAPIRenderer] GetCurrentPadding 失败: 80004005") == 3; }));
    ASSERT_TRUE(PlayFor(speakers(), 4800));
    renderer.Stop();
    EXPECT_EQ(renderer.RebuildCount(), 0);
}

// --- underruns ---

TEST_F(WASAPIRendererTest, LateCyclesCountEndpointUnderrunsWarnOnceAndGrowTheBuffer) {
    ASSERT_TRUE(StartRenderer());
    ASSERT_EQ(renderer.LatencyMs(), 20);
    Enqueue(Ramp(kRate * 3));
    ASSERT_TRUE(PlayFor(speakers(), kRate / 10));
    // Each failed padding call makes the render thread skip one period: six in a row leave the
    // 20 ms endpoint without data for at least 30 ms.
    for (int round = 1; round <= 2; ++round) {
        virtual_audio().FailPadding(platform::kEFail, 6);
        ASSERT_TRUE(Eventually([&] {
            return renderer.Underruns().endpoint_underruns >= static_cast<std::uint64_t>(round);
        }));
    }
    ASSERT_TRUE(Eventually([&] { return renderer.LatencyMs() == 40; }));
    renderer.Stop();
    const UnderrunFigures figures = renderer.Underruns();
    EXPECT_EQ(figures.endpoint_underruns, 2u);
    EXPECT_GE(figures.endpoint_gap_us, 2u * 20000u);
    EXPECT_EQ(figures.buffer_ms, 40);
    EXPECT_EQ(LinesWithPrefix("[WASAPIRenderer] 播放出现空隙: 端点欠载 1 次 "), 1u);
    EXPECT_EQ(LinesWithPrefix("[WASAPIRenderer] 播放出现空隙: "), 1u);
    EXPECT_EQ(LinesWithPrefix("[WASAPIRenderer] 端点反复欠载，缓冲增大: 20 ms -> 40 ms"), 1u);
    EXPECT_EQ(renderer.RebuildCount(), 0);
    // Audio was played where the device did not starve; the gaps are the device's zeros.
    EXPECT_GE(virtual_audio().StarvedFrames(speakers()) * 1000000 / kRate,
              figures.endpoint_gap_us / 2);
}

// When the queue is cleared, relative to the write that carries the stretch's last audio.
enum class Clear { kNever, kWhileLastWriteOnItsWay, kAfterLastWrite };

struct StarvationCase {
    const char* name;
    int pause_ms;  // zeros written between the two pieces
    Clear clear;
    std::uint64_t starvations;
    int jitter_ms;  // start threshold afterwards: a starvation raises it
};

class StarvationTest : public WASAPIRendererTest,
                       public ::testing::WithParamInterface<StarvationCase> {};

// The steps run on the render thread, from the device's release hook, so the pause is counted in
// written frames and no scheduling delay of the test can stretch it.
TEST_P(StarvationTest, CountsZerosBetweenPiecesOfOneStretchAndRaisesTheJitterTarget) {
    const StarvationCase& c = GetParam();
    const std::uint64_t pause_frames = static_cast<std::uint64_t>(kRate) * c.pause_ms / 1000;
    enum Phase { kFirstPiece, kPause, kSecondPiece, kDone };
    std::atomic<int> phase{kFirstPiece};
    std::uint64_t zeros = 0;
    virtual_audio().SetReleaseHook([&](std::uint32_t frames, bool silent) {
        switch (phase.load()) {
            case kFirstPiece:
                if (silent || renderer.QueueDurationMs() != 0) return;
                // This write took the stretch's last audio and is still on its way.
                if (c.clear == Clear::kWhileLastWriteOnItsWay) renderer.ClearQueue();
                phase = kPause;
                return;
            case kPause:
                if (!silent) return;
                if (c.clear == Clear::kAfterLastWrite && zeros == 0) renderer.ClearQueue();
                zeros += frames;
                if (zeros < pause_frames) return;
                phase = kSecondPiece;
                Enqueue(Ramp(kRate / 10));
                return;
            case kSecondPiece:
                if (!silent && renderer.QueueDurationMs() == 0) phase = kDone;
                return;
            default:
                return;
        }
    });
    ASSERT_TRUE(renderer.Init(kRate, 1, 16));
    Enqueue(Ramp(kRate / 10));
    ASSERT_TRUE(renderer.Start());
    ASSERT_TRUE(Eventually([&] { return phase.load() == kDone; }));
    renderer.Stop();
    virtual_audio().SetReleaseHook(nullptr);
    const UnderrunFigures figures = renderer.Underruns();
    EXPECT_EQ(figures.starvations, c.starvations);
    EXPECT_EQ(figures.jitter_ms, c.jitter_ms);
    if (c.starvations > 0) {
        EXPECT_GE(figures.starved_us, c.pause_ms * 1000u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pause, StarvationTest,
    ::testing::Values(StarvationCase{"Short", 40, Clear::kNever, 1, 40},
                      StarvationCase{"AStretchPause",
                                     static_cast<int>(PlayoutPolicy::kStretchPause.count()),
                                     Clear::kNever, 0, 20},
                      StarvationCase{"ClearedAfterTheLastWrite", 40, Clear::kAfterLastWrite, 0, 20},
                      StarvationCase{"ClearedWhileTheLastWriteIsOnItsWay", 40,
                                     Clear::kWhileLastWriteOnItsWay, 0, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the end of a reply after the jitter target grew ---

struct JitterTailCase {
    const char* name;
    bool engine_renders;
    int last_piece_ms;  // the reply's last stretch, after one more starvation
};

class JitterTailTest : public WASAPIRendererTest,
                       public ::testing::WithParamInterface<JitterTailCase> {};

// Pieces of a paced reply with short gaps between them raise the jitter target to its maximum;
// the last piece, shorter or longer than that target, is held and then played whole, and the
// completion follows it.
TEST_P(JitterTailTest, LastStretchHeldByTheGrownTargetIsPlayedWhole) {
    const JitterTailCase& c = GetParam();
    virtual_audio().SetRenderCallbacks(c.engine_renders);
    constexpr int kPieces = 6;  // five starvations raise 20 ms to 100 ms, one more at the end
    const std::uint64_t pause_frames = kRate * 40 / 1000;
    std::atomic<int> piece{0};
    std::atomic<bool> pausing{false};
    std::uint64_t zeros = 0;
    std::atomic<std::size_t> sent{kRate * 60 / 1000};
    virtual_audio().SetReleaseHook([&](std::uint32_t frames, bool silent) {
        if (piece.load() >= kPieces) return;
        if (!pausing.load()) {
            if (silent || renderer.QueueDurationMs() != 0) return;
            pausing = true;
            zeros = 0;
            return;
        }
        if (!silent) return;
        zeros += frames;
        if (zeros < pause_frames) return;
        pausing = false;
        const int next = piece.fetch_add(1) + 1;
        const std::size_t samples = next == kPieces
                                        ? static_cast<std::size_t>(kRate * c.last_piece_ms / 1000)
                                        : static_cast<std::size_t>(kRate * 60 / 1000);
        Enqueue(Ramp(samples));
        sent += samples;
        if (next == kPieces) renderer.EndOfAudio(WASAPIRenderer::Source::kSpeech);
    });
    std::atomic<int> calls{0};
    ASSERT_TRUE(renderer.Init(kRate, 1, 16));
    renderer.SetCompletionCallback([&] { ++calls; });
    renderer.BeginAudio(WASAPIRenderer::Source::kSpeech);
    Enqueue(Ramp(kRate * 60 / 1000));
    ASSERT_TRUE(renderer.Start());
    renderer.StartWaitingForCompletion();
    ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
    const std::size_t heard = Sounding(virtual_audio().PlayedSamples(speakers()), 2).size();
    ASSERT_TRUE(PlayFor(speakers(), kRate / 5));
    renderer.Stop();
    virtual_audio().SetReleaseHook(nullptr);
    EXPECT_EQ(renderer.Underruns().jitter_ms, 100);
    EXPECT_EQ(heard, sent.load()) << "heard at completion";
    EXPECT_EQ(Sounding(virtual_audio().PlayedSamples(speakers()), 2).size(), sent.load());
}

INSTANTIATE_TEST_SUITE_P(Tails, JitterTailTest,
                         ::testing::Values(JitterTailCase{"ShortRenderThread", false, 10},
                                           JitterTailCase{"BelowTargetRenderThread", false, 60},
                                           JitterTailCase{"AboveTargetRenderThread", false, 150},
                                           JitterTailCase{"ShortEngineThread", true, 10},
                                           JitterTailCase{"BelowTargetEngineThread", true, 60},
                                           JitterTailCase{"AboveTargetEngineThread", true, 150}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- idle ---

TEST_F(WASAPIRendererTest, IdleStreamSleepsUntilAudioOrACompletionWaitComes) {
    Logger::Instance().SetMinLevel(LogLevel::DEBUG);
    const char* const kParked = "[WASAPIRenderer] 无待播音频，渲染线程休眠";
    std::atomic<int> calls{0};
    ASSERT_TRUE(StartRenderer());
    renderer.SetCompletionCallback([&] { ++calls; });
    ASSERT_TRUE(log.WaitFor(kParked, kTimeout));
    // The device plays on; the renderer writes nothing.
    const std::uint64_t written = virtual_audio().WrittenFrames(speakers());
    ASSERT_TRUE(PlayFor(speakers(), kRate / 2));
    EXPECT_EQ(virtual_audio().WrittenFrames(speakers()), written);

    // Queued audio wakes it and plays whole.
    Enqueue(Ramp(kRate / 10));
    ASSERT_TRUE(Eventually([&] {
        return Sounding(virtual_audio().PlayedSamples(speakers()), 2).size() == kRate / 10;
    }));
    // Asleep again after it; an armed completion wait wakes it and fires.
    ASSERT_TRUE(Eventually([&] { return log.Count(kParked) == 2; }));
    renderer.StartWaitingForCompletion();
    ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
    renderer.Stop();
    EXPECT_EQ(log.Count("[WASAPIRenderer] 有待播音频，渲染线程恢复"), 2u);
}

// --- where the buffer is filled ---

struct RenderPathCase {
    const char* name;
    bool engine_renders;  // the device thread calls the render callback instead of signalling
};

class RenderPathTest : public WASAPIRendererTest,
                       public ::testing::WithParamInterface<RenderPathCase> {};

// The render thread keeps what only it does (the completion callback, sleeping, rebuilding)
// whichever thread fills the buffer, and the audio arrives whole and in order either way.
TEST_P(RenderPathTest, PlaysWholeAndKeepsCompletionSleepAndRebuildOnTheRenderThread) {
    Logger::Instance().SetMinLevel(LogLevel::DEBUG);
    const char* const kParked = "[WASAPIRenderer] 无待播音频，渲染线程休眠";
    virtual_audio().SetRenderCallbacks(GetParam().engine_renders);
    std::atomic<int> audio_writes{0};
    std::atomic<int> audio_writes_by_render_thread{0};
    virtual_audio().SetReleaseHook([&](std::uint32_t, bool silent) {
        if (silent) return;
        ++audio_writes;
        if (renderer.OnRenderThread()) ++audio_writes_by_render_thread;
    });
    std::atomic<int> calls{0};
    std::atomic<int> calls_off_render_thread{0};
    ASSERT_TRUE(StartRenderer());
    renderer.SetCompletionCallback([&] {
        if (!renderer.OnRenderThread()) ++calls_off_render_thread;
        ++calls;
    });

    const std::vector<std::int16_t> ramp = Ramp(kRate);
    Enqueue(ramp);
    renderer.StartWaitingForCompletion();
    ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
    ASSERT_TRUE(PlayFor(speakers(), kRate / 10));
    std::vector<float> expected;
    for (std::int16_t sample : ramp) expected.push_back(static_cast<float>(sample / 32768.0));
    EXPECT_EQ(Sounding(virtual_audio().PlayedSamples(speakers()), 2), expected);
    EXPECT_EQ(calls_off_render_thread.load(), 0);
    if (GetParam().engine_renders) {
        // Only a step the render thread was woken for anyway writes there.
        EXPECT_LT(audio_writes_by_render_thread.load(), audio_writes.load() / 4);
    } else {
        EXPECT_EQ(audio_writes_by_render_thread.load(), audio_writes.load());
    }

    // Asleep once idle; queued audio wakes it.
    ASSERT_TRUE(log.WaitFor(kParked, kTimeout));
    Enqueue(Ramp(kRate / 10));
    ASSERT_TRUE(Eventually([&] { return log.Count(kParked) == 2; }));

    // A stream broken while asleep is rebuilt by the render thread once audio comes, and the
    // audio plays whole.
    virtual_audio().InvalidateStreams();
    const std::size_t before = Sounding(virtual_audio().PlayedSamples(speakers()), 2).size();
    Enqueue(Ramp(kRate / 10));
    ASSERT_TRUE(log.WaitFor("[WASAPIRenderer] 音频端点重建完成，bufferFrameCount=960", kTimeout));
    ASSERT_TRUE(Eventually([&] {
        return Sounding(virtual_audio().PlayedSamples(speakers()), 2).size() == before + kRate / 10;
    }));

    // Stopped and started again, it plays and completes as before.
    renderer.Stop();
    ASSERT_TRUE(renderer.Start());
    Enqueue(Ramp(kRate / 10));
    renderer.StartWaitingForCompletion();
    ASSERT_TRUE(Eventually([&] { return calls.load() == 2; }));
    renderer.Stop();
    EXPECT_EQ(calls_off_render_thread.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, RenderPathTest,
                         ::testing::Values(RenderPathCase{"RenderThread", false},
                                           RenderPathCase{"EngineThread", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- device type ---

struct DeviceTypeCase {
    const char* name;
    std::u16string friendly_name;
    std::u16string enumerator;
    const char* expected_line;
};

class DeviceTypeTest : public WASAPIRendererTest,
                       public ::testing::WithParamInterface<DeviceTypeCase> {};

TEST_P(DeviceTypeTest, DetectsTypeFromEnumeratorThenName) {
    const DeviceTypeCase& c = GetParam();
    AddDevice(u"virtual:probe", c.friendly_name, c.enumerator, MakeMixFormat(48000, 2, true));
    virtual_audio().SetDefaultDevice(DataFlow::kRender, u"virtual:probe");
    ASSERT_TRUE(StartRenderer());
    renderer.Stop();
    EXPECT_TRUE(LogHas(LogLevel::INFO, c.expected_line));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceTypeTest,
    ::testing::Values(
        DeviceTypeCase{"BluetoothEnumerator", u"Headphones", u"BTHENUM",
                       "[WASAPIRenderer] 输出设备: \"Headphones\", 类型: Bluetooth"},
        DeviceTypeCase{"BluetoothLeEnumerator", u"Buds", u"BthLEDevice",
                       "[WASAPIRenderer] 输出设备: \"Buds\", 类型: Bluetooth"},
        DeviceTypeCase{"UsbEnumeratorAnyCase", u"DAC", u"usb",
                       "[WASAPIRenderer] 输出设备: \"DAC\", 类型: USB"},
        DeviceTypeCase{"OtherEnumerator", u"Bluetooth Speaker", u"HDAUDIO",
                       "[WASAPIRenderer] 输出设备: \"Bluetooth Speaker\", 类型: Wired"},
        DeviceTypeCase{"AirPodsByName", u"My AirPods Pro", u"",
                       "[WASAPIRenderer] 输出设备: \"My AirPods Pro\", 类型: Bluetooth"},
        DeviceTypeCase{"ChineseBluetoothName", u"蓝牙耳机", u"",
                       "[WASAPIRenderer] 输出设备: \"蓝牙耳机\", 类型: Bluetooth"},
        DeviceTypeCase{"WirelessByName", u"wireless set", u"",
                       "[WASAPIRenderer] 输出设备: \"wireless set\", 类型: Bluetooth"},
        DeviceTypeCase{"UsbByName", u"USB Speaker", u"",
                       "[WASAPIRenderer] 输出设备: \"USB Speaker\", 类型: USB"},
        DeviceTypeCase{"PlainName", u"Speakers", u"",
                       "[WASAPIRenderer] 输出设备: \"Speakers\", 类型: Wired"},
        DeviceTypeCase{"NothingKnown", u"", u"",
                       "[WASAPIRenderer] 输出设备: \"Unknown\", 类型: Unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- volume and lifecycle ---

TEST_F(WASAPIRendererTest, CachesClampedVolumeUntilSessionExists) {
    ASSERT_TRUE(renderer.Init(kRate, 1, 16));
    EXPECT_FALSE(renderer.SetAppVolume(1.7f));
    EXPECT_TRUE(LogHas(LogLevel::WARN, "[WASAPIRenderer] SetAppVolume: 接口尚未就绪，已缓存值=1"));
    EXPECT_EQ(renderer.GetAppVolume(), 1.0f);
    EXPECT_FALSE(renderer.SetAppVolume(-0.2f));
    EXPECT_TRUE(LogHas(LogLevel::WARN, "[WASAPIRenderer] SetAppVolume: 接口尚未就绪，已缓存值=0"));
    EXPECT_EQ(renderer.GetAppVolume(), 0.0f);
    EXPECT_FALSE(renderer.SetAppMute(true));
    EXPECT_TRUE(LogHas(LogLevel::WARN, "[WASAPIRenderer] SetAppMute: 接口尚未就绪，已缓存值=1"));

    ASSERT_TRUE(renderer.Start());
    const auto session = virtual_audio().Session(speakers());
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->volume, 0.0f);
    EXPECT_TRUE(session->mute);
    EXPECT_TRUE(renderer.SetAppVolume(0.5f));
    EXPECT_TRUE(LogHas(LogLevel::INFO, "[WASAPIRenderer] 应用音量已设置: 0.5"));
    EXPECT_TRUE(renderer.SetAppMute(false));
    EXPECT_TRUE(LogHas(LogLevel::INFO, "[WASAPIRenderer] 应用静音已设置: UNMUTE"));
    EXPECT_EQ(virtual_audio().Session(speakers())->volume, 0.5f);
    renderer.Stop();
}

TEST_F(WASAPIRendererTest, StartWhilePlayingIsRefused) {
    ASSERT_TRUE(StartRenderer());
    EXPECT_FALSE(renderer.Start());
    EXPECT_TRUE(LogHas(LogLevel::WARN, "[WASAPIRenderer] 已在播放中"));
    EXPECT_TRUE(LogHas(LogLevel::INFO, "[WASAPIRenderer] 播放已启动，设备类型: 1, 延迟: 20 ms"));
}

TEST_F(WASAPIRendererTest, InitFailsWithoutAnAudioEngine) {
    virtual_audio().SetEngineAvailable(false);
    EXPECT_FALSE(renderer.Init(kRate, 1, 16));
    EXPECT_TRUE(LogHas(LogLevel::ERROR, "[WASAPIRenderer] 创建设备枚举器失败: 80040154"));
    EXPECT_FALSE(renderer.Start());
    renderer.Enqueue("ab", 2);  // still harmless
}

TEST_F(WASAPIRendererTest, StartFailsWithoutARenderDevice) {
    virtual_audio().RemoveDevice(speakers());
    ASSERT_TRUE(renderer.Init(kRate, 1, 16));
    EXPECT_TRUE(LogHas(LogLevel::INFO, "[WASAPIRenderer] 初始化完成: 48000 Hz, 1 ch, 16 bit"));
    EXPECT_FALSE(renderer.Start());
    EXPECT_TRUE(LogHas(LogLevel::ERROR, "[WASAPIRenderer] 获取渲染设备失败: 80070490"));
    EXPECT_EQ(virtual_audio().OpenStreams(), 0);
}

}  // namespace
}  // namespace talven::testing
