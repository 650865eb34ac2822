// The virtual device plays by the clock: its buffer runs dry only when the writer is late, never
// because its own thread is.
#include "platform/audio/audio_engine.h"
#include "platform/audio/virtual_audio.h"
#include "virtual_audio_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace talven::testing {
namespace {

using namespace platform;

// Stream durations are passed in units of 100 ns, so Open(20) asks for 20 × 10000 = 200000 units.
constexpr std::int64_t kHundredNsPerMs = 10000;

class VirtualDeviceClockTest : public VirtualAudioTest {
  protected:
    // A started float stream of `buffer_ms` on the default speakers, its buffer full of sound.
    void Open(int buffer_ms) {
        // Fatal gtest assertions need a function returning void, so Open and TopUp hand their
        // results on through the members.
        ASSERT_TRUE(Succeeded(CreateAudioEngine(&engine_)));
        std::shared_ptr<AudioDevice> device;
        ASSERT_TRUE(Succeeded(
            engine_->GetDefaultAudioEndpoint(DataFlow::kRender, Role::kConsole, &device)));
        ASSERT_TRUE(Succeeded(device->ActivateAudioClient(&client_)));
        std::unique_ptr<WaveFormatExtensible> mix;
        ASSERT_TRUE(Succeeded(client_->GetMixFormat(&mix)));
        channels_ = mix->format.channels;
        // TopUp copies floats into the device buffer byte for byte, which only suits a float mix
        // format.
        ASSERT_TRUE(IsFloatFormat(*mix));
        ASSERT_TRUE(Succeeded(client_->Initialize(ShareMode::kShared, kStreamFlagsEventCallback,
                                                  buffer_ms * kHundredNsPerMs, 0, *mix, nullptr)));
        ASSERT_TRUE(Succeeded(client_->SetEventHandle(std::make_shared<AudioEvent>())));
        ASSERT_TRUE(Succeeded(client_->GetBufferSize(&buffer_frames_)));
        ASSERT_TRUE(Succeeded(client_->GetRenderClient(&render_)));
        // Filled before Start so that the very first frame played is already sound; the
        // late-writer test checks played[0] for this.
        TopUp();
        ASSERT_TRUE(Succeeded(client_->Start()));
    }

    // Fills the free part of the buffer with sound.
    void TopUp() {
        std::uint32_t padding = 0;
        ASSERT_TRUE(Succeeded(client_->GetCurrentPadding(&padding)));
        // Padding is what is queued but not yet played, so writing only the remainder never
        // overruns the buffer.
        const std::uint32_t frames = buffer_frames_ - padding;
        if (frames == 0) return;
        std::uint8_t* data = nullptr;
        ASSERT_TRUE(Succeeded(render_->GetBuffer(frames, &data)));
        // Any non-zero value marks written audio, so a zero in the output can only be a gap; 0.25
        // is exact in binary, which lets the tests compare with ==.
        const std::vector<float> sound(std::size_t{frames} * channels_, 0.25f);
        std::memcpy(data, sound.data(), sound.size() * sizeof(float));
        ASSERT_TRUE(Succeeded(render_->ReleaseBuffer(frames, 0)));
    }

    // Counts frames, not samples: a gap is zero in every channel, so 10 starved stereo frames give
    // 20 zeros, divided by 2.
    std::size_t ZerosPlayed() const {
        const std::vector<float> played = virtual_audio().PlayedSamples(speakers());
        return static_cast<std::size_t>(std::count(played.begin(), played.end(), 0.0f)) / channels_;
    }

    std::unique_ptr<AudioEngine> engine_;
    std::unique_ptr<AudioClient> client_;
    std::shared_ptr<AudioRenderClient> render_;
    std::uint32_t buffer_frames_ = 0;
    std::uint32_t channels_ = 1;
};

TEST_F(VirtualDeviceClockTest, LateDeviceThreadInventsNoGap) {
    // The buffer is long enough that the writer, polling every few milliseconds, is never late.
    Open(200);
    virtual_audio().HoldDeviceThreads(true);
    // Three buffer lengths cannot be covered by the initial fill, so the refills in the loop have
    // to arrive in time.
    const std::uint64_t frames_due = 3 * std::uint64_t{buffer_frames_};
    // Bounds the loop if playback stalls; the frame count check after it then fails instead of the
    // test hanging.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (virtual_audio().PlayedFrames(speakers()) < frames_due &&
           std::chrono::steady_clock::now() < deadline) {
        TopUp();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    virtual_audio().HoldDeviceThreads(false);
    client_->Stop();
    EXPECT_GE(virtual_audio().PlayedFrames(speakers()), frames_due);
    EXPECT_EQ(virtual_audio().StarvedFrames(speakers()), 0u);
    EXPECT_EQ(ZerosPlayed(), 0u);
}

TEST_F(VirtualDeviceClockTest, LateWriterAlwaysShowsAGap) {
    Open(20);
    const std::uint64_t frames_due = 3 * std::uint64_t{buffer_frames_};
    ASSERT_TRUE(virtual_audio().WaitForPlayedFrames(speakers(), frames_due, kTimeout));
    // Stopped before reading, so the starved count and the played samples describe the same
    // stretch of playback.
    client_->Stop();
    const std::uint64_t starved = virtual_audio().StarvedFrames(speakers());
    // Open wrote one buffer and nothing followed, so of three buffers played at least two had no
    // data.
    EXPECT_GE(starved, 2 * std::uint64_t{buffer_frames_});
    EXPECT_EQ(ZerosPlayed(), starved);
    const std::vector<float> played = virtual_audio().PlayedSamples(speakers());
    ASSERT_GE(played.size(), std::size_t{buffer_frames_} * channels_);
    EXPECT_EQ(played[0], 0.25f);
    // First channel of the last frame written: the gap begins only after the whole initial buffer
    // has played.
    EXPECT_EQ(played[(buffer_frames_ - 1) * channels_], 0.25f);
}

}  // namespace
}  // namespace talven::testing
