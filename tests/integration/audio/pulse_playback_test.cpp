// Sound through a real PulseAudio daemon of the test's own: null sinks recorded through their
// monitors.
#include "audio/pcm_player.h"
#include "audio_support.h"
#include "platform/audio/backend.h"
#include "util/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

namespace talven::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::seconds(15);
constexpr std::size_t kRate = 48000;
// At 440 Hz a period is about 109 samples, so one block holds a little over two periods and its
// RMS stays close to that of the whole tone wherever the block starts.
constexpr std::size_t kBlock = 240;  // 5 ms

// Log lines with the time they were written, for measuring spans between them.
class TimedLog {
  public:
    // The logger gets a raw pointer to this object, so the destructor takes the callback back
    // before the members that OnLog uses are gone.
    TimedLog() { Logger::Instance().SetCallback(&TimedLog::OnLog, this); }
    ~TimedLog() { Logger::Instance().SetCallback(nullptr, nullptr); }

    std::optional<Clock::time_point> TimeOf(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        for (const auto& [time, line] : lines_) {
            if (std::string_view(line).starts_with(prefix)) return time;
        }
        return std::nullopt;
    }
    // Looks through the lines already stored before it sleeps, so a message logged before the call
    // is not missed. For the same reason it returns at once if an older line matches: wait only
    // for a message that has not yet been logged in this test, or a repeat goes unnoticed.
    bool WaitFor(std::string_view prefix, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] {
            for (const auto& entry : lines_) {
                if (std::string_view(entry.second).starts_with(prefix)) return true;
            }
            return false;
        });
    }
    std::size_t Count(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& entry : lines_) n += std::string_view(entry.second).starts_with(prefix);
        return n;
    }

  private:
    static void OnLog(int, const char* message, void* user) {
        auto* self = static_cast<TimedLog*>(user);
        {
            // The time is taken while the lock is held, which keeps lines_ in time order when
            // several threads log; TimeOf depends on that to return the earliest match.
            std::lock_guard lock(self->mutex_);
            self->lines_.emplace_back(Clock::now(), message);
        }
        self->arrived_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

// The result is the raw bytes of 16-bit mono samples, as Enqueue takes them: 1.0 second gives
// 48000 samples in 96000 bytes. The default amplitude of 16384 is half of full scale and gives an
// RMS of 16384 / sqrt(2), about 11585.
std::vector<char> Tone(double seconds, double amplitude = 16384.0) {
    const std::size_t count = static_cast<std::size_t>(seconds * kRate);
    std::vector<char> bytes(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        const auto sample = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / kRate)));
        std::memcpy(bytes.data() + 2 * i, &sample, 2);
    }
    return bytes;
}

// Blocks of 5 ms that carry the tone rather than silence.
bool Sounding(const std::vector<std::int16_t>& samples, std::size_t block) {
    // The limit lies far below the tone's 11585 and above silence, so a block only a quarter
    // filled with tone, at about 5800, counts as sounding too. Block 3 starts at sample 720.
    return Rms(samples, block * kBlock, (block + 1) * kBlock) > 2000.0;
}

// Each case runs on PulseAudio and on PipeWire's PulseAudio server.
class PulsePlaybackTest : public ::testing::TestWithParam<SoundServer> {
  protected:
    void SetUp() override {
        const std::vector<const char*> programs =
            GetParam() == SoundServer::kPipeWire
                ? std::vector<const char*>{"pipewire",    "pipewire-pulse", "wireplumber",
                                           "dbus-daemon", "pactl",          "parec"}
                : std::vector<const char*>{"pulseaudio", "pactl", "parec"};
        for (const char* program : programs) {
            if (!HaveProgram(program)) GTEST_SKIP() << program << " is needed";
        }
        server_ = std::make_unique<PulseServer>(GetParam());
        ASSERT_TRUE(server_->Ok()) << "the sound server did not come up";
        server_->UseInThisProcess();
        platform::SetAudioBackendOverride(platform::AudioBackend::kPulse);
        s1_ = std::make_unique<MonitorRecorder>(*server_, "s1.monitor");
        ASSERT_TRUE(s1_->WaitForSamples(kRate / 10, kTimeout));  // the sink is awake
    }

    // Runs after a skipped or failed SetUp too, when some of these pointers are still null. The
    // player and the recorder go while their server is still there, and the backend override,
    // which would outlive the fixture, is removed so that later tests do not inherit it.
    void TearDown() override {
        player_.reset();
        s1_.reset();
        server_.reset();
        platform::SetAudioBackendOverride(std::nullopt);
    }

    bool InitPlayer() {
        player_ = std::make_unique<PCMPlayer>();
        if (!player_->Init(48000, 1, 16)) return false;
        player_->SetCompletionCallback([this] { ++completions_; });
        return true;
    }

    // Plays `bytes`, waits for the completion callback, and returns the RMS of the recording
    // over the middle of the played span.
    double PlayAndMeasure(const std::vector<char>& bytes) {
        // Taken before Enqueue, like the completion count below, so that sound and callbacks of an
        // earlier call on the same player are not counted for this one.
        const std::size_t mark = s1_->Samples().size();
        const int before = completions_.load();
        EXPECT_TRUE(player_->Enqueue(bytes.data(), bytes.size()));
        player_->StartWaitingForCompletion();
        const auto deadline = Clock::now() + kTimeout;
        while (completions_.load() == before && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GT(completions_.load(), before);
        // Two bytes per mono sample. For 0.7 s, 67200 bytes are 33600 samples, and the RMS runs
        // from mark + 9600 to mark + 28800: the first 200 ms leave room for the start-up delay,
        // the last 100 ms stay clear of the end. The tone must therefore be longer than 300 ms, or
        // that window is empty.
        const std::size_t played = bytes.size() / 2;
        EXPECT_TRUE(s1_->WaitForSamples(mark + played + kRate / 5, kTimeout));
        // The tone reaches the recording within a few tens of milliseconds of the mark.
        return Rms(s1_->Samples(), mark + kRate / 5, mark + played - kRate / 10);
    }

    std::unique_ptr<PulseServer> server_;
    std::unique_ptr<MonitorRecorder> s1_;
    std::unique_ptr<PCMPlayer> player_;
    std::atomic<int> completions_{0};
    // Built with the fixture, before SetUp, so it also sees what the player logs during Init; a
    // fresh fixture per test makes the counts start at zero.
    TimedLog log_;
};

TEST_P(PulsePlaybackTest, PlaysAtAppVolumeAndMutes) {
    ASSERT_TRUE(InitPlayer());
    ASSERT_EQ(player_->Mode(), PlaybackMode::WASAPI);
    EXPECT_EQ(log_.Count("[WASAPIRenderer] 输出设备: \"Null Output\", 类型: Wired"), 1u);

    const std::vector<char> tone = Tone(0.7);
    const double full = PlayAndMeasure(tone);
    EXPECT_NEAR(full, 16384.0 / std::sqrt(2.0), 1200.0);

    ASSERT_TRUE(player_->SetAppVolume(0.5f));
    EXPECT_FLOAT_EQ(player_->GetAppVolume(), 0.5f);
    // Compared with the level just measured, not with the theoretical one, so a deviation common
    // to both cancels out. Passing 0.5 straight to a cubic scale would give 0.125, well outside
    // the allowed 0.45 to 0.55.
    const double half = PlayAndMeasure(tone);
    EXPECT_NEAR(half / full, 0.5, 0.05);  // linear: the cubic server scale is converted

    ASSERT_TRUE(player_->SetAppMute(true));
    EXPECT_TRUE(player_->GetAppMute());
    EXPECT_LT(PlayAndMeasure(tone), 50.0);
}

TEST_P(PulsePlaybackTest, NamesTheSinkInputAfterTheSession) {
    ASSERT_TRUE(InitPlayer());
    player_->SetSessionDisplayName(u"Talven 助手");
    player_->SetSessionIconPath(u"talven-assistant");
    // PipeWire shows other clients a stream's new properties a moment after acknowledging them.
    std::string listing;
    const auto deadline = Clock::now() + kTimeout;
    do {
        ASSERT_EQ(server_->Pactl({"list", "sink-inputs"}, &listing), 0);
        // The icon is set last, so its arrival is taken as the sign that the name is there too;
        // after a timeout the last listing goes to the checks below and into their messages.
        if (listing.find("talven-assistant") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    EXPECT_NE(listing.find("application.name = \"Talven 助手\""), std::string::npos) << listing;
    EXPECT_NE(listing.find("application.icon_name = \"talven-assistant\""), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("media.name = \"Playback\""), std::string::npos) << listing;
}

TEST_P(PulsePlaybackTest, MovesToNewDefaultSinkWithoutGapLongerThanTheRebuild) {
    ASSERT_EQ(server_->Pactl(
                  {"load-module", "module-null-sink", "sink_name=s2", "rate=48000", "channels=2"}),
              0);
    MonitorRecorder s2(*server_, "s2.monitor");
    ASSERT_TRUE(s2.WaitForSamples(kRate / 10, kTimeout));
    ASSERT_TRUE(InitPlayer());
    const std::vector<char> tone = Tone(3.0);
    ASSERT_TRUE(player_->Enqueue(tone.data(), tone.size()));
    const std::size_t start = s1_->Samples().size();
    ASSERT_TRUE(s1_->WaitForSamples(start + kRate / 2, kTimeout));

    ASSERT_EQ(server_->Pactl({"set-default-sink", "s2"}), 0);
    ASSERT_TRUE(log_.WaitFor("[WASAPIRenderer] 音频端点重建完成", kTimeout));
    const std::size_t s2_mark = s2.Samples().size();
    ASSERT_TRUE(s2.WaitForSamples(s2_mark + kRate / 2, kTimeout));

    // The last tone on s1 and the first on s2.
    const std::vector<std::int16_t> one = s1_->Samples();
    const std::vector<std::int16_t> two = s2.Samples();
    std::optional<std::size_t> last_on_one;
    for (std::size_t b = start / kBlock; b < one.size() / kBlock; ++b) {
        if (Sounding(one, b)) last_on_one = b;
    }
    std::optional<std::size_t> first_on_two;
    for (std::size_t b = 0; b < two.size() / kBlock && !first_on_two; ++b) {
        if (Sounding(two, b)) first_on_two = b;
    }
    ASSERT_TRUE(last_on_one && first_on_two);
    // Sample positions of two recordings cannot be compared, so both are turned into times: from
    // the end of the last sounding block on s1, hence the + 1, to the start of the first on s2.
    // With 5 ms blocks the gap is only that exact.
    const auto gap = s2.TimeOf(*first_on_two * kBlock) - s1_->TimeOf((*last_on_one + 1) * kBlock);
    const auto began = log_.TimeOf("[WASAPIRenderer] 检测到设备变更，开始重建音频端点");
    const auto ended = log_.TimeOf("[WASAPIRenderer] 音频端点重建完成");
    ASSERT_TRUE(began && ended);
    // Measuring the rebuild of this very run lets the limit grow with a slow machine: a rebuild of
    // 80 ms allows a gap below 200 ms.
    const auto rebuild = *ended - *began;
    // The new stream's 20 ms buffer and the two recordings' own chunking come on top.
    EXPECT_LT(gap, rebuild + std::chrono::milliseconds(120))
        << "gap " << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
        << " ms, rebuild " << std::chrono::duration_cast<std::chrono::milliseconds>(rebuild).count()
        << " ms";
    // And the tone goes on there for the half second after it arrived (how soon it arrives
    // after the rebuild is the server's latency).
    const std::size_t blocks = kRate / 2 / kBlock;
    ASSERT_TRUE(s2.WaitForSamples((*first_on_two + blocks) * kBlock, kTimeout));
    const std::vector<std::int16_t> heard = s2.Samples();
    std::size_t sounding = 0;
    for (std::size_t b = *first_on_two; b < *first_on_two + blocks; ++b) {
        sounding += Sounding(heard, b);
    }
    // Half a second is 100 blocks, so at least 97 must sound; up to 15 ms of quiet blocks is
    // tolerated.
    EXPECT_GT(sounding, blocks - 4);
}

TEST_P(PulsePlaybackTest, RebuildsAfterTheServerComesBack) {
    ASSERT_TRUE(InitPlayer());
    const std::vector<char> tone = Tone(1.0);
    ASSERT_TRUE(player_->Enqueue(tone.data(), tone.size()));
    ASSERT_TRUE(s1_->WaitForSamples(s1_->Samples().size() + kRate / 5, kTimeout));

    s1_.reset();
    server_->Kill();
    ASSERT_TRUE(log_.WaitFor("[WASAPIRenderer] 端点失效，标记重建", kTimeout));
    // Waiting for a failed attempt before the restart makes sure that the player has met the
    // outage, rather than a server that was back in time.
    ASSERT_TRUE(log_.WaitFor("[WASAPIRenderer] 音频端点重建失败，稍后将再次尝试", kTimeout));
    EXPECT_GE(log_.Count("[WASAPIRenderer] 获取渲染设备失败: 88890010"), 1u);

    ASSERT_TRUE(server_->Restart());
    s1_ = std::make_unique<MonitorRecorder>(*server_, "s1.monitor");
    ASSERT_TRUE(log_.WaitFor("[WASAPIRenderer] 音频端点重建完成", kTimeout));
    // Audio queued after the outage plays on the restarted server.
    EXPECT_GT(PlayAndMeasure(Tone(0.7)), 8000.0);
}

TEST_P(PulsePlaybackTest, WaveOutPlaysThroughAlsaWhenTheEngineIsMissing) {
    // Replaces the override from SetUp and must come before InitPlayer, as the mode checked below
    // is settled there.
    platform::SetAudioBackendOverride(platform::AudioBackend::kAlsa);
    ASSERT_TRUE(InitPlayer());
    ASSERT_EQ(player_->Mode(), PlaybackMode::WaveOut);
    EXPECT_EQ(log_.Count("[WASAPIRenderer] 创建设备枚举器失败: 80040154"), 1u);
    const auto armed = Clock::now();
    EXPECT_NEAR(PlayAndMeasure(Tone(0.7)), 16384.0 / std::sqrt(2.0), 1200.0);
    EXPECT_GE(Clock::now() - armed, std::chrono::milliseconds(600));
}

INSTANTIATE_TEST_SUITE_P(Servers, PulsePlaybackTest,
                         ::testing::Values(SoundServer::kPulseAudio, SoundServer::kPipeWire),
                         [](const auto& info) {
                             // googletest puts these into the test names, so they must be unique
                             // and hold only letters, digits and underscores.
                             return info.param == SoundServer::kPipeWire ? "PipeWire"
                                                                         : "PulseAudio";
                         });

}  // namespace
}  // namespace talven::testing
