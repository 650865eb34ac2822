// The bot's audio in the room: pulled every 10 ms on absolute deadlines, played through the
// speech output, and its end detected after 1500 ms of silence.
#include "core/ai_voice_helper.h"

#include "util/clock.h"
#include "util/logger.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <cstring>
#include <vector>

namespace talven {
namespace {

constexpr std::int64_t kPullPeriodNs = 10'000'000;
constexpr std::int64_t kMaxCatchUpNs = 50'000'000;
constexpr std::int64_t kSilenceNs = 1'500'000'000;
constexpr int kVoicedMagnitude = 50;
constexpr std::size_t kFrameBytes = 960;  // 10 ms of 48 kHz mono 16-bit

void SleepUntil(std::int64_t deadline_ns) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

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
    if (pull_running.exchange(true)) {
        Log(LogLevel::WARN, "[ai_voice_helper] RTC audio pull thread already running");
        return;
    }
    if (pull_thread.joinable()) pull_thread.join();
    pull_thread = std::thread(&ai_voice_helper::RTCAudioPullLoop, this);
    Log(LogLevel::INFO, "[ai_voice_helper] RTC audio pull thread launched");
}

void ai_voice_helper::StopRTCAudioPullThread() {
    if (pull_running.exchange(false)) {
        Log(LogLevel::INFO, "[ai_voice_helper] Stopping RTC audio pull thread...");
        if (pull_thread.joinable()) pull_thread.join();
        Log(LogLevel::INFO, "[ai_voice_helper] RTC audio pull thread stopped");
        return;
    }
    if (pull_thread.joinable()) pull_thread.join();
}

void ai_voice_helper::RTCAudioPullLoop() {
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
        pull_running.store(false);
        return;
    }

    std::uint64_t pulls = 0;
    std::int64_t next_deadline = SteadyNowNs();
    std::int64_t last_voice = next_deadline;
    bool voice_seen = false;
    bool silence_handled = false;
    while (pull_running.load() && !tearing_down.load()) {
        bytertc::IRTCEngine* engine = rtc_engine_instance.load();
        if (!engine) {
            SleepUntil(SteadyNowNs() + kPullPeriodNs);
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
                        tts_done.store(false);
                        voice_seen = true;
                    }
                } else if (voice_seen && !silence_handled && current == kTTSPlaying &&
                           now - last_voice >= kSilenceNs) {
                    Log(LogLevel::INFO, "[ai_voice_helper] RTC silence ",
                        (now - last_voice) / 1'000'000,
                        "ms detected, set tts_playback_done and try double-guard transition");
                    silence_handled = true;
                    tts_done.store(true);
                    const std::int32_t before = state.load();
                    TryTransitionToWaiting();
                    if (state.load() == kWaitingForInput && before != kWaitingForInput) {
                        NotifyTTSComplete();
                    }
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
            SleepUntil(next_deadline);
        } else if (now - next_deadline > kMaxCatchUpNs) {
            next_deadline = now;  // too far behind: drop the backlog
        }
    }
    frame->release();
    Log(LogLevel::INFO, "[ai_voice_helper] RTC audio pull thread stopped, total pulls=", pulls);
}

}  // namespace talven
