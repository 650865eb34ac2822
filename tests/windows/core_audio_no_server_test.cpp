// A machine without any sound server (ctest points PULSE_SERVER at nothing for this executable):
// the audio engine exists but has no endpoint, and the player's fallback to WaveOut fails too.
#include "audio/pcm_player.h"
#include "log_capture.h"
#include "platform/audio/audio_engine.h"
#include "util/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace talven {
namespace {

using testing::LogCapture;

TEST(CoreAudioWithoutServer, EngineListsNoEndpointsAndHasNoDefault) {
    std::unique_ptr<platform::AudioEngine> engine;
    ASSERT_EQ(platform::CreateAudioEngine(&engine), platform::kSOk);
    ASSERT_TRUE(engine);
    for (const auto flow : {platform::DataFlow::kRender, platform::DataFlow::kCapture}) {
        // The stale entry shows that the call replaces the contents of the list instead of
        // appending to them.
        std::vector<std::u16string> ids{u"stale"};
        // Having no endpoint is no error for the listing, which succeeds with an empty list; only
        // the request for a default answers kENotFound and leaves the device null.
        EXPECT_EQ(engine->EnumAudioEndpoints(flow, platform::kDeviceStateActive, &ids),
                  platform::kSOk);
        EXPECT_TRUE(ids.empty());
        std::shared_ptr<platform::AudioDevice> device;
        EXPECT_EQ(engine->GetDefaultAudioEndpoint(flow, platform::Role::kConsole, &device),
                  platform::kENotFound);
        EXPECT_FALSE(device);
    }
}

TEST(CoreAudioWithoutServer, PlayerFallsBackToWaveOutAndReportsItsFailure) {
    LogCapture log;
    Logger::Instance().SetMinLevel(LogLevel::DEBUG);
    PCMPlayer player;
    EXPECT_FALSE(player.Init(48000, 1, 16));
    // The three lines trace the path through Init: the render device cannot be had, the player
    // turns to WaveOut, and opening that fails as well.
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[WASAPIRenderer] 获取渲染设备失败: 80070490"));
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[PCMPlayer] WASAPI 启动失败，回退到 WaveOut 模式"));
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, "ERROR: Failed to open audio device, code: 2"));
    // Mode names the last path tried even though Init failed, so it does not tell whether the
    // player can play.
    EXPECT_EQ(player.Mode(), PlaybackMode::WaveOut);
    const std::int16_t samples[480] = {};
    EXPECT_FALSE(player.Enqueue(samples, sizeof samples));
    EXPECT_FALSE(player.SetAppVolume(0.5f));
    // The refused 0.5 is not remembered; the volume still reads as full.
    EXPECT_FLOAT_EQ(player.GetAppVolume(), 1.0f);
}

}  // namespace
}  // namespace talven
