// Sound through a real PulseAudio daemon of the test's own: null sinks recorded through their
// monitors.
#include "audio/pcm_player.h"
#include "audio/underrun_stats.h"
#include "audio_support.h"
#include "platform/audio/audio_engine.h"
#include "platform/audio/audio_event.h"
#include "platform/audio/backend.h"
#include "util/logger.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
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

    // True once the completion callback has run more than `count` times, within the timeout.
    bool WaitForCompletionsAbove(int count) {
        const auto deadline = Clock::now() + kTimeout;
        while (completions_.load() <= count) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Plays `bytes`, waits for the completion callback, and returns the RMS of the recording
    // over the middle of the played span.
    double PlayAndMeasure(const std::vector<char>& bytes) {
        const std::size_t mark = s1_->Samples().size();
        const int before = completions_.load();
        EXPECT_TRUE(player_->Enqueue(bytes.data(), bytes.size()));
        player_->StartWaitingForCompletion();
        EXPECT_TRUE(WaitForCompletionsAbove(before));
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

// libpulse's loop thread fills the streams; it must not wait behind ordinary work.
TEST_P(PulsePlaybackTest, TheClientLibrarysLoopThreadRunsAsAnAudioThread) {
    if (geteuid() != 0) GTEST_SKIP() << "the real-time class needs root here";
    ASSERT_TRUE(InitPlayer());
    std::vector<int> policies;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name != "threaded-ml") continue;
        policies.push_back(sched_getscheduler(std::stoi(task.path().filename().string())) &
                           ~SCHED_RESET_ON_FORK);
    }
    EXPECT_EQ(policies, std::vector<int>{SCHED_FIFO});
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

// The engine's stream written directly: from this thread (copied), then from the render
// callback on libpulse's thread as the renderer writes it, where small writes go to the stream's
// own memory blocks in place and one larger than a block (64 KiB) is copied. All of it plays
// whole and in order, and writes flagged silent play as silence whatever their buffers held.
TEST_P(PulsePlaybackTest, EngineStreamPlaysInPlaceAndOversizedWritesWhole) {
    using namespace platform;
    std::unique_ptr<AudioEngine> engine;
    ASSERT_EQ(CreateAudioEngine(&engine), kSOk);
    std::shared_ptr<AudioDevice> device;
    ASSERT_EQ(engine->GetDefaultAudioEndpoint(DataFlow::kRender, Role::kConsole, &device), kSOk);
    std::unique_ptr<AudioClient> client;
    ASSERT_EQ(device->ActivateAudioClient(&client), kSOk);
    std::unique_ptr<WaveFormatExtensible> mix;
    ASSERT_EQ(client->GetMixFormat(&mix), kSOk);
    ASSERT_EQ(client->Initialize(ShareMode::kShared, kStreamFlagsEventCallback, 5000000, 0, *mix,
                                 nullptr),
              kSOk);
    ASSERT_EQ(client->SetEventHandle(std::make_shared<AudioEvent>()), kSOk);
    std::uint32_t buffer_frames = 0;
    ASSERT_EQ(client->GetBufferSize(&buffer_frames), kSOk);
    const std::size_t channels = mix->format.channels;
    ASSERT_GT(buffer_frames * mix->format.block_align, 65536u);
    std::shared_ptr<AudioRenderClient> render;
    ASSERT_EQ(client->GetRenderClient(&render), kSOk);

    // Written by this thread, then by libpulse's until `scripted` is done.
    std::size_t written = 0;
    std::size_t tone_end = 0;
    std::atomic<int> failed_writes{0};
    const auto write = [&](std::uint32_t frames, std::uint32_t flags) {
        std::uint8_t* data = nullptr;
        if (render->GetBuffer(frames, &data) != kSOk) {
            ++failed_writes;
            return;
        }
        for (std::size_t i = 0; i < frames; ++i, ++written) {
            const float value = static_cast<float>(
                0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(written) / kRate));
            for (std::size_t c = 0; c < channels; ++c) {
                std::memcpy(data + (i * channels + c) * sizeof value, &value, sizeof value);
            }
        }
        if (render->ReleaseBuffer(frames, flags) != kSOk) ++failed_writes;
    };
    constexpr std::uint32_t kPiece = 4 * kBlock;
    // A buffer's worth from this thread starts the stream; the server's first request for more
    // runs the rest on its thread.
    std::promise<void> scripted;
    std::atomic<bool> script_ran{false};
    ASSERT_EQ(client->SetRenderCallback([&] {
        if (script_ran.exchange(true)) return true;
        write(buffer_frames, 0);
        for (int i = 0; i < 5; ++i) write(kPiece, kBufferFlagsSilent);
        for (int i = 0; i < 10; ++i) write(kPiece, 0);
        tone_end = written;
        // Silence after it, so that a server playing in larger quanta plays the tone's end.
        for (int i = 0; i < 10; ++i) write(kPiece, kBufferFlagsSilent);
        scripted.set_value();
        return true;
    }),
              kSOk);
    // Taken away before what the callback uses goes, however the test ends.
    struct CallbackGuard {
        AudioClient& client;
        ~CallbackGuard() { client.SetRenderCallback({}); }
    } callback_guard{*client};
    write(buffer_frames, 0);
    const std::size_t mark = s1_->Samples().size();
    ASSERT_EQ(client->Start(), kSOk);
    ASSERT_EQ(scripted.get_future().wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(failed_writes.load(), 0);

    const std::size_t loud_blocks = 2 * buffer_frames / kBlock;
    const std::size_t quiet_blocks = 5 * kPiece / kBlock;
    const std::size_t tail_blocks = 10 * kPiece / kBlock;
    ASSERT_TRUE(s1_->WaitForSamples(mark + written + kRate / 2, kTimeout));
    std::vector<std::int16_t> heard = s1_->Samples();
    // Counted back from where the tone ends (within a half wave): the recording lags, so the
    // mark does not tell where the tone starts in it, and PulseAudio does not always play the
    // first 10-15 ms of a stream that starts while its sink runs.
    std::size_t end = heard.size();
    while (end > 0 && std::abs(heard[end - 1]) <= 1500) --end;
    ASSERT_GE(end, tone_end);
    heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(end - tone_end));
    const auto sounding_in = [&](std::size_t from, std::size_t to) {
        std::size_t n = 0;
        for (std::size_t b = from; b < to; ++b) n += Sounding(heard, b);
        return n;
    };
    // A block at each edge may straddle it.
    const std::size_t quiet = loud_blocks;
    const std::size_t tail = quiet + quiet_blocks;
    EXPECT_EQ(sounding_in(4, quiet - 1), quiet - 5);
    EXPECT_EQ(sounding_in(quiet + 1, tail - 1), 0u);
    EXPECT_EQ(sounding_in(tail + 1, tail + tail_blocks - 1), tail_blocks - 2);
    EXPECT_EQ(sounding_in(tail + tail_blocks + 1, heard.size() / kBlock), 0u);
    client->Stop();
}

// A writer that is late lets the server run dry, and the renderer counts it, although a
// PulseAudio stream that ran dry asks for nothing more and so never reads as empty. The lateness
// is real: a helper process stops this one for 100 ms.
TEST_P(PulsePlaybackTest, CountsTheUnderrunOfAStalledProcess) {
    ASSERT_TRUE(InitPlayer());
    const std::vector<char> tone = Tone(1.0);
    const UnderrunFigures before = UnderrunStats::Process().Figures();
    ASSERT_TRUE(player_->Enqueue(tone.data(), tone.size()));
    player_->StartWaitingForCompletion();
    ASSERT_TRUE(s1_->WaitForSamples(s1_->Samples().size() + kRate / 5, kTimeout));
    const std::string pid = std::to_string(getpid());
    ChildProcess stall({"/bin/sh", "-c", "kill -STOP " + pid + "; sleep 0.1; kill -CONT " + pid},
                       {}, false, "");
    ASSERT_TRUE(stall.Wait(kTimeout));
    ASSERT_TRUE(WaitForCompletionsAbove(0));
    ASSERT_EQ(completions_.load(), 1);
    const UnderrunFigures after = UnderrunStats::Process().Figures();
    EXPECT_EQ(after.endpoint_underruns, before.endpoint_underruns + 1);
    // The stop, less what the stream held when it began.
    EXPECT_GE(after.endpoint_gap_us - before.endpoint_gap_us, 60000u);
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
