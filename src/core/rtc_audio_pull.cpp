// The bot's audio in the room: pulled every 10 ms on absolute deadlines, played through the
// speech output, and its end detected after 1500 ms of silence.
#include "core/ai_voice_helper.h"

#include "platform/audio/thread_priority.h"
#include "platform/steady_sleep.h"
#include "util/clock.h"
#include "util/logger.h"
#include "util/test_point.h"

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace talven {
namespace {

constexpr std::int64_t kPullPeriodNs = 10'000'000;
constexpr std::int64_t kMaxCatchUpNs = 50'000'000;
constexpr std::int64_t kSilenceNs = 1'500'000'000;
constexpr int kVoicedMagnitude = 50;
constexpr std::size_t kFrameBytes = 960;  // 10 ms of 48 kHz mono 16-bit
// How often the end of the bot's answer looks whether the device has played it out, and for how
// long at most (a device that stopped consuming).
constexpr auto kPlayedOutPoll = std::chrono::milliseconds(2);
constexpr auto kPlayedOutBound = std::chrono::milliseconds(2000);

int PeakMagnitude(const std::uint8_t* data, std::size_t bytes) {
    int peak = 0;
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        std::int16_t sample;
        std::memcpy(&sample, data + i, sizeof sample);
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return peak;
}

}  // namespace

void ai_voice_helper::StartRTCAudioPullThread() {
    std::lock_guard lock(pull_thread_mutex);
    // Once destruction has begun no thread starts that it would not join.
    if (!alive.load()) return;
    if (pull_running.exchange(true)) {
        Log(LogLevel::WARN, "[ai_voice_helper] RTC audio pull thread already running");
        return;
    }
    // The previous thread was stopped but perhaps not joined yet: it may still be returning
    // from a host callback. It leaves by its generation and is joined once it has finished.
    retired_threads.Add(std::move(pull_thread), std::move(pull_finished));
    retired_threads.Reap();
    const std::uint64_t generation = ++pull_generation;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        pull_thread = std::thread(&ai_voice_helper::RTCAudioPullLoop, this, generation, finished);
        pull_finished = std::move(finished);
    } catch (const std::exception& e) {
        pull_running.store(false);
        Log(LogLevel::ERROR, "[ai_voice_helper] Failed to start RTC audio pull thread: ", e.what());
        return;
    }
    Log(LogLevel::INFO, "[ai_voice_helper] RTC audio pull thread launched");
}

// The stop may run on the pull thread itself (a host callback it made closing the assistant) or
// on a thread the pull thread's callback is waiting for, so it never joins: the thread is
// retired and joined once finished, or by the destructor.
void ai_voice_helper::StopRTCAudioPullThread() {
    std::lock_guard lock(pull_thread_mutex);
    if (pull_running.exchange(false)) {
        Log(LogLevel::INFO, "[ai_voice_helper] Stopping RTC audio pull thread...");
        ++pull_generation;
        retired_threads.Add(std::move(pull_thread), std::move(pull_finished));
        retired_threads.Reap();
        Log(LogLevel::INFO, "[ai_voice_helper] RTC audio pull thread stopped");
        return;
    }
    retired_threads.Add(std::move(pull_thread), std::move(pull_finished));
    retired_threads.Reap();
}

// The bot fell silent: its answer is done once the device has played what was queued of it. The
// pull thread runs raised and the round's end calls the host, so that part runs on a thread of
// its own at the ordinary priority; a voice that starts again first makes it stale, and so does
// a round that began meanwhile (its guards were reset after the silence was decided).
void ai_voice_helper::EndRoomAnswer(std::shared_ptr<std::atomic<std::uint64_t>> voice_starts,
                                    std::uint64_t starts_at_silence,
                                    std::uint64_t round_at_silence) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread ender;
    try {
        ender = std::thread([this, voice_starts, starts_at_silence, round_at_silence, finished] {
            struct MarkFinished {
                RetiredThreads::FinishedFlag flag;
                ~MarkFinished() { flag->store(true); }
            } mark_finished{finished};
            platform::UseOrdinaryPriority();
            const auto deadline = std::chrono::steady_clock::now() + kPlayedOutBound;
            while (alive.load() && std::chrono::steady_clock::now() < deadline) {
                {
                    std::shared_lock lock(tts_client_mutex);
                    if (!tts_client || tts_client->GetPCMPlayer().PlayedOut()) break;
                }
                std::this_thread::sleep_for(kPlayedOutPoll);
            }
            TALVEN_TEST_POINT("rtc.answer_end_due");
            if (alive.load() && voice_starts->load() == starts_at_silence &&
                round_number.load() == round_at_silence) {
                tts_done.store(true);
                if (TryTransitionToWaiting()) NotifyTTSComplete();
            }
            TALVEN_TEST_POINT("rtc.answer_end_done");
        });
    } catch (const std::exception& e) {
        Log(LogLevel::ERROR, "[ai_voice_helper] RTC answer end not handed over: ", e.what());
        return;
    }
    retired_threads.Reap();  // the ends of earlier answers
    retired_threads.Add(std::move(ender), std::move(finished));
}

void ai_voice_helper::RTCAudioPullLoop(std::uint64_t generation,
                                       RetiredThreads::FinishedFlag finished) {
    // Set however the loop is left, as the thread's last step.
    struct MarkFinished {
        RetiredThreads::FinishedFlag flag;
        ~MarkFinished() { flag->store(true); }
    } mark_finished{std::move(finished)};
    Log(LogLevel::INFO, "[ai_voice_helper] RTC audio pull thread started");
    std::vector<std::uint8_t> buffer(kFrameBytes, 0);
    bytertc::AudioFrameBuilder builder;
    builder.sample_rate = bytertc::AudioSampleRate::Rate48000;
    builder.channel = bytertc::AudioChannel::Mono;
    builder.timestamp_us = 0;
    builder.data = buffer.data();
    builder.data_size = static_cast<std::int64_t>(buffer.size());
    builder.deep_copy = true;
    bytertc::IAudioFrame* frame = bytertc::buildAudioFrame(builder);
    buffer.clear();
    buffer.shrink_to_fit();
    if (!frame) {
        Log(LogLevel::ERROR, "[ai_voice_helper] Failed to build audio frame for pull");
        std::lock_guard lock(pull_thread_mutex);
        if (pull_generation.load() == generation) pull_running.store(false);
        return;
    }

    // 10 ms deadlines need the 1 ms system timer while the thread runs.
    const platform::FineTimerResolution timer_resolution;
    platform::SteadySleeper sleeper;
    // The room's audio reaches the speaker through this thread: it runs as an audio thread.
    const platform::AudioThreadPriority priority;
    Log(LogLevel::INFO, "[ai_voice_helper] RTC audio pull thread priority: ",
        priority.RealTime() ? "real-time" : (priority.Raised() ? "raised" : "normal"));
    std::uint64_t pulls = 0;
    // Bumped whenever the bot's voice starts: an answer's end decided before it is stale.
    const auto voice_starts = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::int64_t next_deadline = SteadyNowNs();
    std::int64_t last_voice = next_deadline;
    bool voice_seen = false;
    bool silence_handled = false;
    while (pull_generation.load() == generation && !tearing_down.load()) {
        bytertc::IRTCEngine* engine = rtc_engine_instance.load();
        if (!engine) {
            sleeper.SleepUntil(SteadyNowNs() + kPullPeriodNs);
            continue;
        }
        ++pulls;
        if (engine->pullExternalAudioFrame(frame) == 0 && frame->data() && frame->dataSize() > 0) {
            const auto bytes = static_cast<std::size_t>(frame->dataSize());
            if (!remote_audio_muted.load()) {
                std::shared_lock lock(tts_client_mutex);
                if (tts_client) tts_client->FeedPCM(frame->data(), bytes);
            }
            const std::int32_t current = state.load();
            if (current == kModelResponse || current == kTTSPlaying) {
                const std::int64_t now = SteadyNowNs();
                if (PeakMagnitude(frame->data(), bytes) > kVoicedMagnitude) {
                    last_voice = now;
                    if (!voice_seen) {
                        silence_handled = false;
                        voice_starts->fetch_add(1);
                        tts_done.store(false);
                        voice_seen = true;
                    }
                } else if (voice_seen && !silence_handled && current == kTTSPlaying &&
                           now - last_voice >= kSilenceNs) {
                    Log(LogLevel::INFO, "[ai_voice_helper] RTC silence ",
                        (now - last_voice) / 1'000'000,
                        "ms detected, set tts_playback_done and try double-guard transition");
                    silence_handled = true;
                    EndRoomAnswer(voice_starts, voice_starts->load(), round_number.load());
                    voice_seen = false;
                }
            } else {
                voice_seen = false;
                silence_handled = false;
            }
        }
        next_deadline += kPullPeriodNs;
        const std::int64_t now = SteadyNowNs();
        if (now < next_deadline) {
            sleeper.SleepUntil(next_deadline);
        } else if (now - next_deadline > kMaxCatchUpNs) {
            next_deadline = now;  // too far behind: drop the backlog
        }
    }
    frame->release();
    Log(LogLevel::INFO, "[ai_voice_helper] RTC audio pull thread stopped, total pulls=", pulls);
}

}  // namespace talven
