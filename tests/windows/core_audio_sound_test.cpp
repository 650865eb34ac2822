// Sound through the system's audio engine, measured where it arrives: the PulseAudio null sink
// that Wine's default endpoint plays to (scripts/test-windows.sh), recorded from its monitor.
#include "audio/pcm_player.h"
#include "log_capture.h"
#include "platform/audio/audio_engine.h"
#include "platform/audio/backend.h"
#include "sink_recording.h"
#include "unix_command.h"
#include "util/logger.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace talven {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::MeasureTone;
using testing::SharedScratch;
using testing::SinkRecording;

// A sine of this amplitude has an RMS of 16384 / sqrt(2), about 11585, the level the recordings
// are compared with.
constexpr int kAmplitude = 16384;  // half of full scale
constexpr double kFrequency = 440.0;

// Counts completion callbacks and lets the test wait for the next one.
class Completion {
  public:
    std::function<void()> Callback() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            // Notified under the lock, so a waiter cannot return before notify_all is done.
            done_.notify_all();
        };
    }
    // Compares with the total since construction, so a callback that came before this call is not
    // missed, and the caller has to pass a running total rather than 1 each time.
    bool WaitFor(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, timeout, [&] { return count_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    int count_ = 0;
};

class CoreAudioSoundTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed assertion here ends SetUp, and gtest then skips the test body.
        ASSERT_TRUE(scratch_.Ok()) << "needs scripts/test-windows.sh and its PulseAudio";
        Logger::Instance().SetMinLevel(LogLevel::DEBUG);
        platform::SetAudioBackendOverride(std::nullopt);
    }
    // The WaveOut test sets an override for the whole process; left in place, it would steer the
    // players of later tests too.
    void TearDown() override { platform::SetAudioBackendOverride(std::nullopt); }

    // Plays `ms` of the tone through an initialized player while recording the sink, running
    // `while_playing` meanwhile; the tone as it arrived.
    testing::ToneMeasurement PlayAndMeasure(PCMPlayer& player, Completion& completion,
                                            int& completions, int ms = 600,
                                            const std::function<void()>& while_playing = {}) {
        // Recording has to be under way before the first sample is queued, or the start of the
        // tone would be missing from the measurement.
        SinkRecording recording(scratch_);
        EXPECT_TRUE(recording.WaitUntilRecording());
        const auto tone = testing::MakeTone(kFrequency, kAmplitude, ms);
        // Enqueue takes bytes while size() counts 16-bit samples: 600 ms at 48000 Hz mono is 28800
        // samples, or 57600 bytes.
        EXPECT_TRUE(player.Enqueue(tone.data(), tone.size() * 2));
        if (while_playing) while_playing();
        // Called once the whole tone is queued, so that the completion awaited next stands for its
        // end.
        player.StartWaitingForCompletion();
        // The caller's count is raised before the wait: a second tone on the same player waits for
        // callback 2 and cannot be satisfied by the first one's.
        EXPECT_TRUE(completion.WaitFor(++completions, 10s));
        const auto samples = recording.Finish();
        EXPECT_TRUE(samples.has_value());
        // A gtest ASSERT cannot be used in a function that returns a value, so a missing recording
        // is reported above and yields a default measurement.
        return samples ? MeasureTone(*samples) : testing::ToneMeasurement{};
    }

    SharedScratch scratch_;
    LogCapture log_;
};

// Records default-device changes; everything else is ignored.
class DefaultChangeRecorder final : public platform::NotificationClient {
  public:
    struct Change {
        platform::DataFlow flow;
        platform::Role role;
        std::u16string id;
    };

    std::vector<Change> Changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    // Like Completion::WaitFor, this compares with the total so far and returns at once if that
    // many changes have already arrived.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return changes_.size() >= count; });
    }

    platform::HResult QueryInterface(const platform::Guid&, void**) override {
        return platform::kENoInterface;
    }
    // The recorder is a local variable of its test, so the count is a constant and Release never
    // deletes it.
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    platform::HResult OnDeviceStateChanged(std::u16string_view, std::uint32_t) override {
        return platform::kSOk;
    }
    platform::HResult OnDeviceAdded(std::u16string_view) override { return platform::kSOk; }
    platform::HResult OnDeviceRemoved(std::u16string_view) override { return platform::kSOk; }
    platform::HResult OnDefaultDeviceChanged(platform::DataFlow flow, platform::Role role,
                                             std::u16string_view id) override {
        {
            std::lock_guard lock(mutex_);
            // A view owns no characters, so the id is copied into the record.
            changes_.push_back({flow, role, std::u16string(id)});
        }
        arrived_.notify_all();
        return platform::kSOk;
    }
    platform::HResult OnPropertyValueChanged(std::u16string_view, platform::PropertyKey) override {
        return platform::kSOk;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Change> changes_;
};

// Wine re-announces its default endpoints when the sound driver's default output setting
// changes; a real system does so when the user picks another device.
class DefaultOutputSetting {
  public:
    // Removes the setting even when a failed ASSERT leaves the test early, so later tests start
    // without it.
    ~DefaultOutputSetting() { Change(nullptr); }
    static std::wstring SinkName() {
        const char* sink = std::getenv("TALVEN_TEST_PULSE_SINK");
        const std::string name = sink != nullptr ? sink : "talven_test";
        // Widens character by character, which is right for ASCII sink names only.
        return std::wstring(name.begin(), name.end());
    }
    // Changes the setting back and forth until `noticed` returns true; false after 10 s.
    template <typename Noticed>
    static bool ChangeUntil(const Noticed& noticed) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The loop does not sleep, so `noticed` has to do the waiting. The deadline is checked
        // only between rounds, so the last wait can run past it.
        for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
            // The test sink itself, or no setting: either way the default stays that sink.
            Change(round % 2 == 0 ? SinkName().c_str() : nullptr);
            if (noticed()) return true;
        }
        return false;
    }
    // Writes the setting, or removes it when `value` is null.
    static void Change(const wchar_t* value) {
        HKEY key = nullptr;
        // Opens the key or creates it if absent. A failure is silent here and shows up as
        // ChangeUntil running out of time.
        if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers\\winepulse.drv", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
            return;
        }
        if (value != nullptr) {
            // The size is in bytes and includes the terminating null: the 11 characters of
            // "talven_test" take 24 bytes with Windows' two-byte wchar_t.
            RegSetValueExW(key, L"DefaultOutput", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                           static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
        } else {
            // The result is ignored because the value may well be absent, as when the destructor
            // runs after a round that already removed it.
            RegDeleteValueW(key, L"DefaultOutput");
        }
        RegCloseKey(key);
    }
};

TEST_F(CoreAudioSoundTest, EngineListsTheServersEndpointsWithTheirDefaults) {
    std::unique_ptr<platform::AudioEngine> engine;
    ASSERT_EQ(platform::CreateAudioEngine(&engine), platform::kSOk);
    // The sink plays, its monitor captures: both flows have an active default endpoint that the
    // list contains and that can be opened again by its id.
    for (const auto flow : {platform::DataFlow::kRender, platform::DataFlow::kCapture}) {
        SCOPED_TRACE(static_cast<int>(flow));
        std::vector<std::u16string> ids;
        ASSERT_EQ(engine->EnumAudioEndpoints(flow, platform::kDeviceStateActive, &ids),
                  platform::kSOk);
        std::shared_ptr<platform::AudioDevice> device;
        ASSERT_EQ(engine->GetDefaultAudioEndpoint(flow, platform::Role::kConsole, &device),
                  platform::kSOk);
        std::u16string id;
        ASSERT_EQ(device->GetId(&id), platform::kSOk);
        // The default has to be one of the listed endpoints, not an id that only the default
        // lookup knows.
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
        std::shared_ptr<platform::AudioDevice> same;
        ASSERT_EQ(engine->GetDevice(id, &same), platform::kSOk);
        std::uint32_t state = 0;
        EXPECT_EQ(same->GetState(&state), platform::kSOk);
        EXPECT_EQ(state, platform::kDeviceStateActive);
    }
    std::shared_ptr<platform::AudioDevice> unknown;
    // Accepts any failure code; what counts is that no device is handed out for an unknown id.
    EXPECT_TRUE(platform::Failed(engine->GetDevice(u"{no-such-endpoint}", &unknown)));
    EXPECT_FALSE(unknown);

    DefaultChangeRecorder client;
    EXPECT_EQ(engine->RegisterEndpointNotificationCallback(&client), platform::kSOk);
    EXPECT_EQ(engine->UnregisterEndpointNotificationCallback(&client), platform::kSOk);
    // The second attempt finds nothing, which shows that the first one really removed the client.
    EXPECT_EQ(engine->UnregisterEndpointNotificationCallback(&client), platform::kENotFound);
    // One left registered is unregistered by the engine's destruction.
    EXPECT_EQ(engine->RegisterEndpointNotificationCallback(&client), platform::kSOk);
}

TEST_F(CoreAudioSoundTest, DefaultDeviceChangesReachTheClientUntilItUnregisters) {
    std::unique_ptr<platform::AudioEngine> engine;
    ASSERT_EQ(platform::CreateAudioEngine(&engine), platform::kSOk);
    std::shared_ptr<platform::AudioDevice> device;
    ASSERT_EQ(engine->GetDefaultAudioEndpoint(platform::DataFlow::kRender, platform::Role::kConsole,
                                              &device),
              platform::kSOk);
    std::u16string default_id;
    ASSERT_EQ(device->GetId(&default_id), platform::kSOk);

    // Declared for its destructor alone, which takes the setting back at the end; the functions
    // used below are static.
    DefaultOutputSetting setting;
    DefaultChangeRecorder recorder;
    ASSERT_EQ(engine->RegisterEndpointNotificationCallback(&recorder), platform::kSOk);
    // The system may begin watching the setting only a moment after the registration.
    ASSERT_TRUE(DefaultOutputSetting::ChangeUntil([&] { return recorder.WaitForCount(1, 500ms); }));
    const auto change = recorder.Changes().front();
    EXPECT_EQ(change.flow, platform::DataFlow::kRender);
    EXPECT_EQ(change.role, platform::Role::kConsole);
    // Both states of the setting lead to the same sink, so the announced id is the one that was
    // the default before.
    EXPECT_EQ(change.id, default_id);

    ASSERT_EQ(engine->UnregisterEndpointNotificationCallback(&recorder), platform::kSOk);
    // Read after unregistering, so changes delivered up to that point belong to the baseline and
    // only a later arrival fails the test.
    const std::size_t seen = recorder.Changes().size();
    DefaultOutputSetting::Change(DefaultOutputSetting::SinkName().c_str());
    EXPECT_FALSE(recorder.WaitForCount(seen + 1, 2s));
}

TEST_F(CoreAudioSoundTest, PlaybackFollowsADefaultDeviceChange) {
    PCMPlayer player;
    ASSERT_TRUE(player.Init(48000, 1, 16));
    ASSERT_EQ(player.Mode(), PlaybackMode::WASAPI);
    Completion completion;
    int completions = 0;
    player.SetCompletionCallback(completion.Callback());

    DefaultOutputSetting setting;
    // This line only marks the endpoint for rebuilding. The loop below waits for the rebuild
    // itself, so that the tone is not queued into the old stream.
    ASSERT_TRUE(DefaultOutputSetting::ChangeUntil(
        [&] { return log_.WaitFor("[WASAPIRenderer] 默认播放设备已更改，标记重建", 500ms); }));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log_.LinesStartingWith("[WASAPIRenderer] 音频端点重建完成").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // Tells a finished rebuild from a loop that ended at its deadline.
    ASSERT_FALSE(log_.LinesStartingWith("[WASAPIRenderer] 音频端点重建完成").empty());

    const auto heard = PlayAndMeasure(player, completion, completions);
    // The tolerance is 5% of the amplitude, about 819, or some 7% of the expected RMS of 11585.
    EXPECT_NEAR(heard.rms, kAmplitude / std::sqrt(2.0), kAmplitude * 0.05);
    EXPECT_NEAR(heard.frequency_hz, kFrequency, 5.0);
}

TEST_F(CoreAudioSoundTest, ToneReachesTheDefaultEndpointWithItsLevelPitchAndApplicationName) {
    PCMPlayer player;
    ASSERT_TRUE(player.Init(48000, 1, 16));
    ASSERT_EQ(player.Mode(), PlaybackMode::WASAPI);
    EXPECT_TRUE(
        log_.Contains(LogLevel::INFO, "[PCMPlayer] WASAPI 模式初始化成功: 48000 Hz, 1 ch, 16 bit"));
    // The endpoint's friendly name was read from its property store.
    const auto device_lines = log_.LinesStartingWith("[WASAPIRenderer] 输出设备: \"");
    // One Init opens one endpoint and so logs one device line; a second would mean that the stream
    // had been reopened.
    ASSERT_EQ(device_lines.size(), 1u);
    EXPECT_EQ(device_lines[0].message.find("\"Unknown\""), std::string::npos)
        << device_lines[0].message;

    Completion completion;
    int completions = 0;
    player.SetCompletionCallback(completion.Callback());

    // The stream is visible to the sound server while it plays, named after the executable.
    std::optional<std::string> inputs;
    // The query has to run while the tone plays, because the sound server lists a stream only as
    // long as it exists; hence the longer tone of one second.
    const auto heard = PlayAndMeasure(player, completion, completions, 1000, [&] {
        inputs = testing::RunUnixCommand(scratch_, "pactl list sink-inputs");
    });
    // Asserted out here because an ASSERT inside the lambda would leave only the lambda, not the
    // test.
    ASSERT_TRUE(inputs.has_value());
    // Depends on the name of the test executable, so renaming the build target means changing this
    // text as well.
    EXPECT_NE(inputs->find("application.name = \"talven_windows_sound_tests.exe\""),
              std::string::npos)
        << *inputs;
    // Float mix at 0.5 of full scale, mixed down to one channel by the recorder.
    EXPECT_NEAR(heard.rms, kAmplitude / std::sqrt(2.0), kAmplitude * 0.05);
    EXPECT_NEAR(heard.frequency_hz, kFrequency, 5.0);
    // A lost beginning or end of more than 40 ms fails here even when level and pitch are right.
    EXPECT_NEAR(heard.sounding_ms, 1000.0, 40.0);
}

// The reply is heard when its last sample leaves the sink: the sink's clock runs at the sample
// rate, so sample n of the recording left it at start + n / rate. The recorder delivers in
// fragments, later than that; polling how much it has delivered against the clock, the earliest
// delivery relative to that line fixes `start` (its own latency taken out, to within the
// quickest delivery seen, which only makes the lag below look smaller than it is).
class MonitorClock {
  public:
    explicit MonitorClock(const SinkRecording& recording)
        : poller_([this, &recording] {
              while (!stop_.load()) {
                  const auto bytes = recording.RecordedBytes();
                  const auto now = std::chrono::steady_clock::now();
                  {
                      std::lock_guard lock(mutex_);
                      if (observations_.empty() || observations_.back().second != bytes) {
                          observations_.emplace_back(now, bytes);
                      }
                  }
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~MonitorClock() { Stop(); }
    void Stop() {
        stop_.store(true);
        if (poller_.joinable()) poller_.join();
    }
    // When sample `index` of the recording left the sink, and the recorder's own delivery delay
    // (largest seen) that this takes out.
    std::chrono::steady_clock::time_point HeardAt(std::size_t index, double* delivery_ms) const {
        std::lock_guard lock(mutex_);
        const auto line =
            [](const std::pair<std::chrono::steady_clock::time_point, std::size_t>& o) {
                return o.first - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(o.second / 2 / 48000.0));
            };
        auto start = std::chrono::steady_clock::time_point::max();
        for (const auto& o : observations_) {
            if (o.second > 0) start = std::min(start, line(o));
        }
        double worst = 0;
        for (const auto& o : observations_) {
            // Up to the sample asked about: the recorder's last flush after it stops is late.
            if (o.second > 0 && o.second <= index * 2) {
                worst = std::max(
                    worst, std::chrono::duration<double, std::milli>(line(o) - start).count());
            }
        }
        *delivery_ms = worst;
        return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(index / 48000.0));
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> observations_;
    std::atomic<bool> stop_{false};
    std::thread poller_;
};

// A reply's completion comes once its last sample has left the sink, soon after, and on a thread
// of ordinary priority (the render thread runs at the "Pro Audio" task's).
// Under Wine the "Pro Audio" task leaves the priority as it was, so the render thread is also
// told by its identity: the thread that logs the render loop's start.
std::atomic<DWORD> g_render_thread{0};
void NoteRenderThread(int, const char* message, void*) {
    if (std::string_view(message) == "[WASAPIRenderer] 渲染线程启动") {
        g_render_thread.store(GetCurrentThreadId());
    }
}

TEST_F(CoreAudioSoundTest, ReplyCompletesAfterItsLastSampleLeftTheSinkAtOrdinaryPriority) {
    // Takes the log over from the fixture's capture, which this case does not read.
    Logger::Instance().SetCallback(NoteRenderThread, nullptr);
    PCMPlayer player;
    ASSERT_TRUE(player.Init(48000, 1, 16));
    ASSERT_EQ(player.Mode(), PlaybackMode::WASAPI);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (g_render_thread.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(g_render_thread.load(), 0u);
    DWORD callback_thread = 0;
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::chrono::steady_clock::time_point> completed_at;
    int priority = THREAD_PRIORITY_ERROR_RETURN;
    player.SetCompletionCallback([&] {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        completed_at = now;
        priority = GetThreadPriority(GetCurrentThread());
        callback_thread = GetCurrentThreadId();
        done.notify_all();
    });

    std::vector<double> lags;
    for (int reply = 0; reply < 5; ++reply) {
        SCOPED_TRACE(reply);
        {
            std::lock_guard lock(mutex);
            completed_at.reset();
        }
        SinkRecording recording(scratch_);
        ASSERT_TRUE(recording.WaitUntilRecording());
        MonitorClock clock(recording);
        // Longer than the least wait after arming, so that the audio decides.
        const auto tone = testing::MakeTone(kFrequency, kAmplitude, 800 + 37 * reply);
        player.BeginAudio(PCMPlayer::Source::kSpeech);
        player.StartWaitingForCompletion();
        for (std::size_t at = 0; at < tone.size(); at += 4800) {
            const std::size_t n = std::min<std::size_t>(4800, tone.size() - at);
            ASSERT_TRUE(player.Enqueue(tone.data() + at, n * 2));
        }
        player.EndOfAudio(PCMPlayer::Source::kSpeech);
        std::chrono::steady_clock::time_point completion;
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return completed_at.has_value(); }));
            completion = *completed_at;
            EXPECT_EQ(priority, THREAD_PRIORITY_NORMAL);
            EXPECT_NE(callback_thread, g_render_thread.load());
        }
        const auto samples = recording.Finish();
        clock.Stop();
        ASSERT_TRUE(samples.has_value());
        std::size_t last = samples->size();
        for (std::size_t i = samples->size(); i-- > 0;) {
            if (std::abs((*samples)[i]) > 500) {
                last = i;
                break;
            }
        }
        ASSERT_LT(last, samples->size()) << "nothing was heard";
        double delivery_ms = 0;
        const auto heard = clock.HeardAt(last + 1, &delivery_ms);
        const double lag = std::chrono::duration<double, std::milli>(completion - heard).count();
        std::printf(
            "reply %d: completion %.1f ms after the last sample left the sink "
            "(recorder delivery delay up to %.1f ms taken out)\n",
            reply, lag, delivery_ms);
        // The null sink hands its monitor what it renders in blocks of its latency, 5 ms here:
        // no finer can the moment a sample left it be told.
        EXPECT_GE(lag, -5.0);
        EXPECT_LE(lag, 30.0);
        lags.push_back(lag);
    }
    std::sort(lags.begin(), lags.end());
    std::printf("completion lag: p50 %.1f ms, max %.1f ms\n", lags[lags.size() / 2], lags.back());
}

TEST_F(CoreAudioSoundTest, SessionVolumeAndMuteScaleWhatTheEndpointPlays) {
    PCMPlayer player;
    ASSERT_TRUE(player.Init(48000, 1, 16));
    ASSERT_EQ(player.Mode(), PlaybackMode::WASAPI);
    Completion completion;
    int completions = 0;
    player.SetCompletionCallback(completion.Callback());

    struct Case {
        float volume;
        bool mute;
        double level;  // of the full-volume tone
    };
    // The muted case runs at full volume, so its silence can only come from the mute. The last
    // case shows that unmuting brings the full level back.
    const Case cases[] = {{1.0f, false, 1.0},
                          {0.5f, false, 0.5},
                          {0.25f, false, 0.25},
                          {1.0f, true, 0.0},
                          {1.0f, false, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "volume " << c.volume << " mute " << c.mute);
        ASSERT_TRUE(player.SetAppVolume(c.volume));
        ASSERT_TRUE(player.SetAppMute(c.mute));
        EXPECT_FLOAT_EQ(player.GetAppVolume(), c.volume);
        // Volume and mute are separate settings: while muted, the volume still reads as 1.0.
        EXPECT_EQ(player.GetAppMute(), c.mute);
        const auto heard = PlayAndMeasure(player, completion, completions);
        const double expected = kAmplitude / std::sqrt(2.0) * c.level;
        // The tolerance is the same absolute value for each case, about 492. A volume of 0.25 is
        // expected at about 2896 and 0.5 at about 5793, so neighbouring levels cannot be confused,
        // and the muted tone has to stay below 492.
        EXPECT_NEAR(heard.rms, expected, kAmplitude * 0.03);
    }
}

TEST_F(CoreAudioSoundTest, RefusedDisplayNameLeavesPlaybackAndTheOtherSettingsWorking) {
    PCMPlayer player;
    ASSERT_TRUE(player.Init(48000, 1, 16));
    ASSERT_EQ(player.Mode(), PlaybackMode::WASAPI);
    Completion completion;
    int completions = 0;
    player.SetCompletionCallback(completion.Callback());

    player.SetSessionDisplayName(u"TALVEN 语音");
    player.SetSessionIconPath(u"C:\\talven.ico");
    // A system that refuses the name (Wine answers E_NOTIMPL) gets it logged once, with its code.
    const std::string refused = "[WASAPIRenderer] SetDisplayName 失败: ";
    const auto lines = log_.LinesStartingWith(refused);
    // None is right too: a system that accepts the name logs nothing, and the loop below then has
    // nothing to check.
    EXPECT_LE(lines.size(), 1u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, LogLevel::WARN);
        // What follows the prefix has to consist of lowercase hex digits only.
        EXPECT_EQ(line.message.find_first_not_of("0123456789abcdef", refused.size()),
                  std::string::npos)
            << line.message;
        // An empty code would pass the check above, so at least one digit is required here.
        EXPECT_GT(line.message.size(), refused.size());
    }
    ASSERT_TRUE(player.SetAppVolume(0.5f));
    // Half the volume has to arrive at half the level, which shows that the session still takes
    // settings after the refusal.
    const auto heard = PlayAndMeasure(player, completion, completions);
    EXPECT_NEAR(heard.rms, kAmplitude / std::sqrt(2.0) * 0.5, kAmplitude * 0.03);
}

// The callback runs on the render thread; closing from there releases the Core Audio objects on
// that thread and leaves the engine to be destroyed by the owner's thread later.
TEST_F(CoreAudioSoundTest, PlayerClosedFromItsCompletionCallbackIsDestroyedLater) {
    // Held by pointer so that the test decides when the player is destroyed, separately from its
    // closing.
    auto player = std::make_unique<PCMPlayer>();
    ASSERT_TRUE(player->Init(48000, 1, 16));
    ASSERT_EQ(player->Mode(), PlaybackMode::WASAPI);
    Completion completion;
    auto notify = completion.Callback();
    // Close comes before the signal, so once WaitFor returns the player is already closed and
    // IsInitialized can be checked without a race.
    player->SetCompletionCallback([&] {
        player->Close();
        notify();
    });
    const auto tone = testing::MakeTone(kFrequency, kAmplitude, 100);
    ASSERT_TRUE(player->Enqueue(tone.data(), tone.size() * 2));
    player->StartWaitingForCompletion();
    ASSERT_TRUE(completion.WaitFor(1, 10s));
    EXPECT_FALSE(player->IsInitialized());
    // Destroys the player on the test's thread, after Close has run on the thread of the callback.
    player.reset();
}

TEST_F(CoreAudioSoundTest, WithoutTheAudioEngineTheToneGoesOutThroughWaveOut) {
    // Has to precede Init, which chooses between WASAPI and WaveOut; TearDown removes it again.
    platform::SetAudioBackendOverride(platform::AudioBackend::kAlsa);  // WaveOut only
    PCMPlayer player;
    ASSERT_TRUE(player.Init(48000, 1, 16));
    EXPECT_EQ(player.Mode(), PlaybackMode::WaveOut);
    // The fallback is logged as an error although Init succeeds, so the log and Mode tell which
    // path is in use, not the result.
    EXPECT_TRUE(
        log_.Contains(LogLevel::ERROR, "[PCMPlayer] WASAPI 初始化失败，回退到 WaveOut 模式"));
    EXPECT_TRUE(log_.Contains(LogLevel::INFO,
                              "[PCMPlayer] WaveOut 模式初始化成功: 48000 Hz, 1 ch, 16 bit"));
    Completion completion;
    int completions = 0;
    player.SetCompletionCallback(completion.Callback());

    const auto heard = PlayAndMeasure(player, completion, completions);
    // WaveOut is held to the same level and pitch as WASAPI, so falling back may not change what
    // is heard.
    EXPECT_NEAR(heard.rms, kAmplitude / std::sqrt(2.0), kAmplitude * 0.05);
    EXPECT_NEAR(heard.frequency_hz, kFrequency, 5.0);
}

TEST_F(CoreAudioSoundTest, SoundResumesWhenTheRemovedSinkReturns) {
    const char* sink_env = std::getenv("TALVEN_TEST_PULSE_SINK");
    const std::string sink = sink_env != nullptr ? sink_env : "talven_test";
    PCMPlayer player;
    ASSERT_TRUE(player.Init(48000, 1, 16));
    ASSERT_EQ(player.Mode(), PlaybackMode::WASAPI);
    Completion completion;
    int completions = 0;
    player.SetCompletionCallback(completion.Callback());

    // Playing when the sink goes: the stream breaks and the renderer keeps trying to reopen.
    const auto tone = testing::MakeTone(kFrequency, kAmplitude, 2000);
    ASSERT_TRUE(player.Enqueue(tone.data(), tone.size() * 2));
    ASSERT_TRUE(testing::RunUnixCommand(scratch_, "pactl unload-module module-null-sink"));
    // Creates the sink again under its old name and makes it the default once more, since the
    // other tests play to it and record from it.
    const std::string restore = "pactl load-module module-null-sink sink_name=" + sink +
                                " rate=48000 channels=2 && pactl set-default-sink " + sink;
    // The outcome is only stored here and asserted after the restore. An ASSERT at this point
    // could leave the test with the shared sink still gone, and the tests after it would fail too.
    const bool lost = log_.WaitFor("[WASAPIRenderer] 音频端点重建失败，稍后将再次尝试", 10s);
    const bool restored = testing::RunUnixCommand(scratch_, restore).has_value();
    ASSERT_TRUE(restored) << "the shared sink could not be restored";
    ASSERT_TRUE(lost);
    // The next rebuild attempt opens the returned sink.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log_.LinesStartingWith("[WASAPIRenderer] 音频端点重建完成").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // The loop also ends at its deadline, so the rebuild has to be confirmed before anything is
    // measured.
    ASSERT_FALSE(log_.LinesStartingWith("[WASAPIRenderer] 音频端点重建完成").empty());
    // Drops what is left of the interrupted tone, which would otherwise mix into the recording
    // below.
    player.Stop();

    // No completion was requested for the interrupted tone, so the count is still 0 and the first
    // callback belongs to this one.
    const auto heard = PlayAndMeasure(player, completion, completions);
    EXPECT_NEAR(heard.rms, kAmplitude / std::sqrt(2.0), kAmplitude * 0.05);
    EXPECT_NEAR(heard.frequency_hz, kFrequency, 5.0);
}

}  // namespace
}  // namespace talven
