// The engine and its rooms: record every call, answer as scripted, queue notifications.
#include <algorithm>
#include <cstring>

#include "sim.h"

namespace rtcsim::detail {

using bytertc::kReturnFailed;
using bytertc::kReturnInvalidArgument;
using bytertc::kReturnOk;
using bytertc::kReturnWrongState;

State& state() {
    // Constructed on first use, which the language makes thread-safe. Engine, rooms and control
    // functions all share this one object and its mutex.
    static State s;
    return s;
}

// Call without holding the state mutex: stopping a queue waits for its running notification, which
// may itself call the SDK.
void DestroyEngine(std::unique_ptr<Engine> engine) {
    if (!engine) return;
    // Rooms were taken out with the engine, so nothing else reaches them now.
    for (auto& room : engine->rooms) room->events.Stop();
    // Freed only after every room's queue has stopped, because a notification still running in one
    // room may hold a pointer to another.
    engine->rooms.clear();
    engine->events.Stop();
    engine.reset();
}

// The recording methods below share this pattern: one lock covers the counters and the call name,
// and an exception becomes kReturnFailed. The lock is released before the handler runs, but
// counters already raised stay raised.
int Engine::startAudioCapture() noexcept try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    ++s.observed.audio_capture_starts;
    s.observed.audio_capturing = true;
    s.Record("startAudioCapture");
    return kReturnOk;
} catch (...) {
    return kReturnFailed;
}

int Engine::stopAudioCapture() noexcept try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    ++s.observed.audio_capture_stops;
    s.observed.audio_capturing = false;
    s.Record("stopAudioCapture");
    return kReturnOk;
} catch (...) {
    return kReturnFailed;
}

int Engine::startScreenAudioCapture() noexcept try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    ++s.observed.screen_capture_starts;
    const int result = s.script.screen_audio_capture_result;
    // Only 0 turns capture on. Any other result, positive ones included, is handed back and leaves
    // the flag as it was.
    if (result == 0) s.observed.screen_capturing = true;
    s.Record("startScreenAudioCapture");
    return result;
} catch (...) {
    return kReturnFailed;
}

int Engine::stopScreenAudioCapture() noexcept try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    ++s.observed.screen_capture_stops;
    s.observed.screen_capturing = false;
    s.Record("stopScreenAudioCapture");
    return kReturnOk;
} catch (...) {
    return kReturnFailed;
}

bytertc::IRTCRoom* Engine::createRTCRoom(const char* room_id) noexcept try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    // Recorded before the checks, so refused calls appear in the call list too.
    s.Record("createRTCRoom");
    if (room_id == nullptr || *room_id == '\0' || s.script.create_room_fails) return nullptr;
    // Compares the text, not the pointer. An id can be used again once its room has been
    // destroyed.
    if (std::any_of(rooms.begin(), rooms.end(),
                    [&](const auto& r) { return r->room_id == room_id; })) {
        return nullptr;
    }
    rooms.push_back(std::make_unique<Room>(room_id));
    ++s.observed.rooms_created;
    ++s.observed.rooms_alive;
    s.observed.room_id = room_id;
    return rooms.back().get();
} catch (...) {
    return nullptr;
}

int Engine::setAudioRenderType(bytertc::AudioRenderType type) noexcept try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    ++s.observed.render_type_calls;
    s.Record("setAudioRenderType");
    if (type != bytertc::AudioRenderType::External && type != bytertc::AudioRenderType::Internal) {
        return kReturnInvalidArgument;
    }
    // Stored twice: pulls consult the engine's own value, while the observed copy can still be
    // read after the engine is gone.
    render_type = type;
    s.observed.render_type = type;
    return kReturnOk;
} catch (...) {
    return kReturnFailed;
}

int Engine::pullExternalAudioFrame(bytertc::IAudioFrame* frame) noexcept try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    ++s.observed.pulls;
    s.pull_times.push_back(std::chrono::steady_clock::now());
    if (s.pull_times.size() > 65536) s.pull_times.pop_front();
    // Waiters need the mutex to re-check, so they see the state after this pull has finished,
    // including the advanced read offset.
    s.changed.notify_all();
    if (frame == nullptr) return kReturnInvalidArgument;
    std::uint8_t* out = frame->data();
    const std::int64_t size = frame->dataSize();
    if (out == nullptr || size <= 0 || frame->sampleRate() != bytertc::AudioSampleRate::Rate48000 ||
        frame->channel() != bytertc::AudioChannel::Mono) {
        return kReturnInvalidArgument;
    }
    if (render_type != bytertc::AudioRenderType::External) return kReturnWrongState;
    const auto want = static_cast<std::size_t>(size);
    // With 300 bytes left and a 960-byte frame, 300 are copied and the remaining 660 are zeroed;
    // the pull still succeeds.
    const std::size_t have = std::min(want, s.audio.size() - s.audio_read);
    if (have > 0) std::memcpy(out, s.audio.data() + s.audio_read, have);
    std::memset(out + have, 0, want - have);
    s.audio_read += have;
    // Restarting an emptied buffer at offset 0 spares the next feed from erasing the consumed
    // part.
    if (s.audio_read == s.audio.size()) {
        s.audio.clear();
        s.audio_read = 0;
    }
    return kReturnOk;
} catch (...) {
    return kReturnFailed;
}

int Engine::muteAudioCapture(bytertc::StreamIndex index, bool mute) noexcept try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    ++s.observed.mute_calls;
    s.observed.mute_index = index;
    s.observed.capture_muted = mute;
    s.Record("muteAudioCapture");
    return kReturnOk;
} catch (...) {
    return kReturnFailed;
}

int Room::setRTCRoomEventHandler(bytertc::IRTCRoomEventHandler* handler) noexcept try {
    {
        auto& s = state();
        std::lock_guard lock(s.mu);
        ++s.observed.handler_sets;
        s.Record("setRTCRoomEventHandler");
    }
    // Outside the lock, because swapping the handler waits for a notification already running, and
    // that one may be blocked on the state mutex.
    events.SetTarget(handler);
    return kReturnOk;
} catch (...) {
    return kReturnFailed;
}

int Room::joinRoom(const char* token, const bytertc::UserInfo& user_info, bool user_visibility,
                   const bytertc::RTCRoomConfig& config) noexcept try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    auto& o = s.observed;
    ++o.joins;
    // Null is recorded as empty text, so the single empty() test below rejects both.
    o.join_token = token != nullptr ? token : "";
    o.join_user_id = user_info.uid != nullptr ? user_info.uid : "";
    o.join_user_extra_null = user_info.extra_info == nullptr;
    o.join_visibility = user_visibility;
    o.join_config = config;
    s.Record("joinRoom");
    if (o.join_token.empty() || o.join_user_id.empty()) return kReturnInvalidArgument;
    if (joined) return kReturnWrongState;
    const int result = s.script.join_result;
    // A negative result leaves the room unjoined, so a later join can still succeed. Zero and
    // positive results carry on and are returned unchanged.
    if (result < 0) return result;
    joined = true;
    o.joined = true;
    // The scripted state is captured now, so a later SetScript does not alter a notification
    // already queued.
    events.Post([room = room_id, user = o.join_user_id, st = s.script.join_room_state](void* h) {
        static_cast<bytertc::IRTCRoomEventHandler*>(h)->onRoomStateChanged(room.c_str(),
                                                                           user.c_str(), st, "{}");
    });
    return result;
} catch (...) {
    return kReturnFailed;
}

int Room::startSubtitle(const bytertc::SubtitleConfig& config) noexcept try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    ++s.observed.subtitle_starts;
    s.observed.subtitle_mode = config.mode;
    s.observed.subtitle_language = config.target_language != nullptr ? config.target_language : "";
    s.Record("startSubtitle");
    return kReturnOk;
} catch (...) {
    return kReturnFailed;
}

int Room::stopSubtitle() noexcept try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    ++s.observed.subtitle_stops;
    s.Record("stopSubtitle");
    return kReturnOk;
} catch (...) {
    return kReturnFailed;
}

int Room::leaveRoom() noexcept try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    ++s.observed.leaves;
    // The observed flag is shared by all rooms, so leaving a room that never joined must not clear
    // it for another. Such a call still succeeds and is counted.
    if (joined) s.observed.joined = false;
    joined = false;
    s.Record("leaveRoom");
    return kReturnOk;
} catch (...) {
    return kReturnFailed;
}

void Room::destroy() noexcept {
    std::unique_ptr<Room> self;
    auto& s = state();
    {
        std::lock_guard lock(s.mu);
        // An exception escaping a noexcept function would end the process, so a failed recording
        // is dropped and the destruction goes on.
        try {
            s.Record("destroyRoom");
        } catch (...) {
        }
        if (!s.engine) return;
        auto& rooms = s.engine->rooms;
        auto it = std::find_if(rooms.begin(), rooms.end(),
                               [&](const auto& r) { return r.get() == this; });
        if (it == rooms.end()) return;
        // Taken out before the erase, which would otherwise delete the room, this object, while
        // the lock is held.
        self = std::move(*it);
        rooms.erase(it);
        ++s.observed.rooms_destroyed;
        --s.observed.rooms_alive;
        if (joined) s.observed.joined = false;
    }
    // Runs unlocked, as a notification being waited for may call the SDK. Returning then deletes
    // this object through self, so no member may be used afterwards.
    self->events.Stop();
}

int Room::pauseAllRemoteAudio() noexcept try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    // Only counted: pulls keep consuming and returning fed audio during a pause.
    ++s.observed.remote_audio_pauses;
    s.Record("pauseAllRemoteAudio");
    return kReturnOk;
} catch (...) {
    return kReturnFailed;
}

int Room::resumeAllRemoteAudio() noexcept try {
    auto& s = state();
    std::lock_guard lock(s.mu);
    ++s.observed.remote_audio_resumes;
    s.Record("resumeAllRemoteAudio");
    return kReturnOk;
} catch (...) {
    return kReturnFailed;
}

}  // namespace rtcsim::detail

namespace bytertc {

using rtcsim::detail::Engine;
using rtcsim::detail::EventQueue;
using rtcsim::detail::state;

IRTCEngine* createRTCEngine(const EngineConfig& config, IRTCEngineEventHandler* handler) noexcept
    try {
    // Done before locking, since a thread being joined may need the state mutex to finish.
    EventQueue::JoinRetiredThreads();
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.Record("createRTCEngine");
    // One engine can exist at a time, so a second create returns null until the first is
    // destroyed. An empty app_id is accepted; only null is refused.
    if (config.app_id == nullptr || s.script.create_engine_fails || s.engine) return nullptr;
    s.engine = std::make_unique<Engine>(handler);
    ++s.observed.engines_created;
    s.observed.engine_alive = true;
    s.observed.app_id = config.app_id;
    // Observations outlive an engine, so a previous one may have left External here.
    s.observed.render_type = AudioRenderType::Internal;
    return s.engine.get();
} catch (...) {
    return nullptr;
}

void destroyRTCEngine() noexcept {
    std::unique_ptr<Engine> engine;
    {
        auto& s = state();
        std::lock_guard lock(s.mu);
        try {
            s.Record("destroyRTCEngine");
        } catch (...) {
        }
        engine = std::move(s.engine);
        if (!engine) return;
        ++s.observed.engines_destroyed;
        s.observed.engine_alive = false;
        // The rooms go down with the engine without passing through Room::destroy, so they are
        // counted here.
        s.observed.rooms_destroyed += static_cast<int>(engine->rooms.size());
        s.observed.rooms_alive = 0;
        s.observed.joined = false;
    }
    rtcsim::detail::DestroyEngine(std::move(engine));
    EventQueue::JoinRetiredThreads();
}

}  // namespace bytertc
