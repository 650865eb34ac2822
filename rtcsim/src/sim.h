// The stand-in's process-wide state: the script, the observations, the remote audio and the
// engine with its rooms, all under one mutex. No application code runs while it is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bytertc/rtc_engine.h"
#include "event_queue.h"
#include "rtcsim/control.h"

namespace rtcsim::detail {

class Room;

class Engine final : public bytertc::IRTCEngine {
  public:
    explicit Engine(bytertc::IRTCEngineEventHandler* handler) : events(handler) {}

    int startAudioCapture() noexcept override;
    int stopAudioCapture() noexcept override;
    int startScreenAudioCapture() noexcept override;
    int stopScreenAudioCapture() noexcept override;
    bytertc::IRTCRoom* createRTCRoom(const char* room_id) noexcept override;
    int setAudioRenderType(bytertc::AudioRenderType type) noexcept override;
    int pullExternalAudioFrame(bytertc::IAudioFrame* frame) noexcept override;
    int muteAudioCapture(bytertc::StreamIndex index, bool mute) noexcept override;

    EventQueue events;
    // Guarded by the state mutex.
    std::vector<std::unique_ptr<Room>> rooms;  // alive, oldest first
    bytertc::AudioRenderType render_type = bytertc::AudioRenderType::Internal;
};

class Room final : public bytertc::IRTCRoom {
  public:
    explicit Room(std::string id) : room_id(std::move(id)), events(nullptr) {}

    int setRTCRoomEventHandler(bytertc::IRTCRoomEventHandler* handler) noexcept override;
    int joinRoom(const char* token, const bytertc::UserInfo& user_info, bool user_visibility,
                 const bytertc::RTCRoomConfig& config) noexcept override;
    int startSubtitle(const bytertc::SubtitleConfig& config) noexcept override;
    int stopSubtitle() noexcept override;
    int leaveRoom() noexcept override;
    void destroy() noexcept override;
    int pauseAllRemoteAudio() noexcept override;
    int resumeAllRemoteAudio() noexcept override;

    const std::string room_id;
    EventQueue events;
    bool joined = false;  // guarded by the state mutex
};

struct State {
    std::mutex mu;
    std::condition_variable changed;  // after every observed call and pull
    Script script;
    Observed observed;
    std::unique_ptr<Engine> engine;
    std::vector<std::uint8_t> audio;  // fed PCM; bytes before audio_read are pulled
    std::size_t audio_read = 0;
    std::deque<std::chrono::steady_clock::time_point> pull_times;

    // Records a call under the lock and wakes WaitFor.
    void Record(const char* call) {
        observed.calls.emplace_back(call);
        changed.notify_all();
    }
};

State& state();

// Stops and frees an engine that has already been taken out of the state, with its rooms.
void DestroyEngine(std::unique_ptr<Engine> engine);

}  // namespace rtcsim::detail
