// Simulation control of the RTC stand-in, for tests and the demo: scripts the SDK's answers,
// injects notifications and remote audio, and observes what the application called.
//
// - Every function is thread-safe and never throws.
// - Injected notifications go to the engine or to the newest room still alive, and are delivered
//   later on that object's event thread, in injection order. Null texts arrive as empty strings.
// - Remote audio is 48000 Hz mono signed 16-bit little-endian PCM. Pulls consume it in the
//   frame's size (960 bytes for 10 ms) and fill whatever is missing with zeros.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bytertc/rtc_engine.h"
#include "rtcsim/export.h"

namespace rtcsim {

using Millis = std::chrono::milliseconds;

inline constexpr int kSampleRate = 48000;
inline constexpr int kFrameBytes = 960;  // 10 ms

// How the SDK answers. The defaults make every call succeed.
struct Script {
    bool create_engine_fails = false;     // createRTCEngine returns null
    bool create_room_fails = false;       // createRTCRoom returns null
    int join_result = 0;                  // joinRoom's result; negative: no room-state notification
    int join_room_state = 0;              // the state a successful join reports
    int screen_audio_capture_result = 0;  // non-zero: screen audio capture stays off
};

// What the application has called since the last Reset.
struct Observed {
    int engines_created = 0;
    int engines_destroyed = 0;
    bool engine_alive = false;
    std::string app_id;  // of the last engine created

    int audio_capture_starts = 0;
    int audio_capture_stops = 0;
    bool audio_capturing = false;
    int screen_capture_starts = 0;  // calls, failed ones included
    int screen_capture_stops = 0;
    bool screen_capturing = false;

    int render_type_calls = 0;
    bytertc::AudioRenderType render_type = bytertc::AudioRenderType::Internal;

    int mute_calls = 0;
    bytertc::StreamIndex mute_index = bytertc::StreamIndex::Main;  // of the last call
    bool capture_muted = false;                                    // flag of the last call

    int rooms_created = 0;
    int rooms_destroyed = 0;  // by destroy or with the engine
    int rooms_alive = 0;
    std::string room_id;  // of the last room created
    int handler_sets = 0;

    int joins = 0;  // calls, failed ones included; the fields below are of the last call
    std::string join_token;
    std::string join_user_id;
    bool join_user_extra_null = false;
    bool join_visibility = false;
    bytertc::RTCRoomConfig join_config;
    bool joined = false;  // a room is joined and not left

    int leaves = 0;
    int subtitle_starts = 0;
    int subtitle_stops = 0;
    bytertc::SubtitleMode subtitle_mode = bytertc::SubtitleMode::Recognition;
    std::string subtitle_language;
    int remote_audio_pauses = 0;
    int remote_audio_resumes = 0;

    std::uint64_t pulls = 0;  // pull calls, failed ones included

    // Names of the SDK calls in order (pulls left out), e.g. "createRTCEngine", "joinRoom".
    std::vector<std::string> calls;
};

// Destroys an engine and rooms left alive (their pointers become invalid: call it only when
// nothing uses the SDK any more), then restores the default script and clears observations,
// remote audio and undelivered notifications. False when something was left alive.
RTCSIM_API bool Reset() noexcept;

RTCSIM_API void SetScript(const Script& script) noexcept;

RTCSIM_API Observed Observe() noexcept;
// Waits until the predicate holds for the observations, re-checking after each SDK call and
// pull. False at the timeout. The predicate runs under the stand-in's lock: it must not call
// the stand-in.
RTCSIM_API bool WaitFor(const std::function<bool(const Observed&)>& predicate,
                        Millis timeout) noexcept;
// Times of the most recent pulls (at most 65536), oldest first.
RTCSIM_API std::vector<std::chrono::steady_clock::time_point> PullTimes() noexcept;

// Engine notifications; false without an engine.
RTCSIM_API bool InjectEngineError(int code) noexcept;
RTCSIM_API bool InjectConnectionState(bytertc::ConnectionState state) noexcept;

// Room notifications to the newest room alive; false without one or with unusable arguments.
RTCSIM_API bool InjectRoomState(const char* room_id, const char* user_id, int state,
                                const char* extra_info) noexcept;
RTCSIM_API bool InjectUserJoined(const char* user_id) noexcept;
RTCSIM_API bool InjectUserLeft(const char* user_id, bytertc::UserOfflineReason reason) noexcept;
RTCSIM_API bool InjectUserAudio(const char* user_id, bool started) noexcept;
// False when data is null with a positive size, or size exceeds INT_MAX.
RTCSIM_API bool InjectBinaryMessage(const char* user_id, const void* data,
                                    std::size_t size) noexcept;
RTCSIM_API bool InjectSubtitleState(bytertc::SubtitleState state, bytertc::SubtitleErrorCode error,
                                    const char* message) noexcept;
// The messages are copied. False when messages is null with a positive count, or count < 0.
RTCSIM_API bool InjectSubtitleMessages(const bytertc::SubtitleMessage* messages,
                                       int count) noexcept;

// Returns once every notification queued before the call has been delivered (or dropped by a
// destroy); false at the timeout. Called from a notification, it skips that object's own queue.
RTCSIM_API bool Flush(Millis timeout = std::chrono::seconds(5)) noexcept;

// Appends PCM for the pulls. False when data is null with a positive size or size is odd.
RTCSIM_API bool FeedRemoteAudio(const void* data, std::size_t size) noexcept;
// Appends a WAV file (integer PCM of 8 to 32 bits or float, any rate and channel count),
// converted to 48000 Hz mono 16-bit; 48000 Hz mono 16-bit data is appended byte for byte.
// False, appending nothing, when the file cannot be read or is not such a WAV.
RTCSIM_API bool FeedRemoteAudioWav(const char* path) noexcept;
RTCSIM_API std::size_t PendingRemoteAudioBytes() noexcept;
// True once every fed byte has been pulled; false at the timeout.
RTCSIM_API bool WaitRemoteAudioDrained(Millis timeout) noexcept;
RTCSIM_API void ClearRemoteAudio() noexcept;

}  // namespace rtcsim
