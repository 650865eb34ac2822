// The simulation control API.
#include "rtcsim/control.h"

#include <climits>
#include <cstring>
#include <utility>

#include "sim.h"
#include "wav.h"

namespace rtcsim {

using detail::EventQueue;
using detail::state;

namespace {

// Copies the text at injection time, because the caller's buffer may be gone when the event thread
// delivers the notification.
std::string Text(const char* p) {
    return p != nullptr ? std::string(p) : std::string();
}

// Posts a notification to the engine's event thread; false without an engine.
template <class Fn>
bool PostEngine(Fn fn) {
    auto& s = state();
    // Held across the check and the Post, so the engine cannot be taken away in between. The cast
    // from void* below is valid only while the queue's target was stored as exactly this handler
    // type.
    std::lock_guard lock(s.mu);
    if (!s.engine) return false;
    return s.engine->events.Post(
        [fn = std::move(fn)](void* h) { fn(*static_cast<bytertc::IRTCEngineEventHandler*>(h)); });
}

// Posts a notification to the newest room's event thread; false without a room.
template <class Fn>
bool PostRoom(Fn fn) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (!s.engine || s.engine->rooms.empty()) return false;
    // New rooms are appended and erasing keeps the order, so back() is the newest one left: with
    // rooms a and b, destroying b makes a the target.
    return s.engine->rooms.back()->events.Post(
        [fn = std::move(fn)](void* h) { fn(*static_cast<bytertc::IRTCRoomEventHandler*>(h)); });
}

}  // namespace

bool Reset() noexcept {
    std::unique_ptr<detail::Engine> engine;
    {
        auto& s = state();
        std::lock_guard lock(s.mu);
        // Only ownership moves under the lock. The teardown below waits for running notifications,
        // and one of them may be calling the SDK and need this same mutex.
        engine = std::move(s.engine);
    }
    const bool clean = engine == nullptr;
    detail::DestroyEngine(std::move(engine));
    EventQueue::JoinRetiredThreads();
    auto& s = state();
    std::lock_guard lock(s.mu);
    // Cleared after the event threads have stopped, since a notification finishing during the
    // teardown can still record calls.
    s.script = Script{};
    s.observed = Observed{};
    s.audio.clear();
    s.audio.shrink_to_fit();
    s.audio_read = 0;
    s.pull_times.clear();
    // Wakes threads blocked in WaitFor or WaitRemoteAudioDrained so that they test the cleared
    // state.
    s.changed.notify_all();
    return clean;
}

void SetScript(const Script& script) noexcept {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.script = script;
}

Observed Observe() noexcept {
    auto& s = state();
    std::lock_guard lock(s.mu);
    return s.observed;
}

bool WaitFor(const std::function<bool(const Observed&)>& predicate, Millis timeout) noexcept try {
    if (!predicate) return false;
    auto& s = state();
    std::unique_lock lock(s.mu);
    // Returns at once if the predicate already holds. An exception thrown by the predicate
    // releases the lock and comes back as false.
    return s.changed.wait_for(lock, timeout, [&] { return predicate(s.observed); });
} catch (...) {
    return false;
}

std::vector<std::chrono::steady_clock::time_point> PullTimes() noexcept {
    auto& s = state();
    std::lock_guard lock(s.mu);
    return {s.pull_times.begin(), s.pull_times.end()};
}

bool InjectEngineError(int code) noexcept try {
    return PostEngine([code](bytertc::IRTCEngineEventHandler& h) { h.onError(code); });
} catch (...) {
    return false;
}

bool InjectConnectionState(bytertc::ConnectionState st) noexcept try {
    return PostEngine([st](bytertc::IRTCEngineEventHandler& h) { h.onConnectionStateChanged(st); });
} catch (...) {
    return false;
}

bool InjectRoomState(const char* room_id, const char* user_id, int st,
                     const char* extra_info) noexcept try {
    return PostRoom([room = Text(room_id), user = Text(user_id), st,
                     extra = Text(extra_info)](bytertc::IRTCRoomEventHandler& h) {
        h.onRoomStateChanged(room.c_str(), user.c_str(), st, extra.c_str());
    });
} catch (...) {
    return false;
}

bool InjectUserJoined(const char* user_id) noexcept try {
    return PostRoom([user = Text(user_id)](bytertc::IRTCRoomEventHandler& h) {
        bytertc::UserInfo info;
        info.uid = user.c_str();
        info.extra_info = "";
        h.onUserJoined(info);
    });
} catch (...) {
    return false;
}

bool InjectUserLeft(const char* user_id, bytertc::UserOfflineReason reason) noexcept try {
    return PostRoom([user = Text(user_id), reason](bytertc::IRTCRoomEventHandler& h) {
        h.onUserLeave(user.c_str(), reason);
    });
} catch (...) {
    return false;
}

bool InjectUserAudio(const char* user_id, bool started) noexcept try {
    return PostRoom([user = Text(user_id), started](bytertc::IRTCRoomEventHandler& h) {
        h.onUserAudioStateChanged(user.c_str(), started);
    });
} catch (...) {
    return false;
}

bool InjectBinaryMessage(const char* user_id, const void* data, std::size_t size) noexcept try {
    if ((data == nullptr && size > 0) || size > static_cast<std::size_t>(INT_MAX)) return false;
    // One spare byte keeps the pointer valid for an empty message.
    std::vector<std::uint8_t> bytes(size + 1);
    if (size > 0) std::memcpy(bytes.data(), data, size);
    return PostRoom(
        [user = Text(user_id), bytes = std::move(bytes)](bytertc::IRTCRoomEventHandler& h) {
            // Takes the spare byte off again: a 5-byte message is stored as 6 bytes and reported
            // as 5.
            h.onRoomBinaryMessageReceived(user.c_str(), static_cast<int>(bytes.size() - 1),
                                          bytes.data());
        });
} catch (...) {
    return false;
}

bool InjectSubtitleState(bytertc::SubtitleState st, bytertc::SubtitleErrorCode error,
                         const char* message) noexcept try {
    return PostRoom([st, error, text = Text(message)](bytertc::IRTCRoomEventHandler& h) {
        h.onSubtitleStateChanged(st, error, text.c_str());
    });
} catch (...) {
    return false;
}

bool InjectSubtitleMessages(const bytertc::SubtitleMessage* messages, int count) noexcept try {
    if (count < 0 || (messages == nullptr && count > 0)) return false;
    struct Copy {
        std::string user_id;
        std::string text;
        bool definite;
    };
    std::vector<Copy> copies;
    copies.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        copies.push_back({Text(messages[i].user_id), Text(messages[i].text), messages[i].definite});
    }
    // The closure owns the strings, and the records pointing into them are built only at delivery.
    // Pointers taken earlier could dangle once the closure is moved or copied on its way through
    // the queue.
    return PostRoom([copies = std::move(copies)](bytertc::IRTCRoomEventHandler& h) {
        std::vector<bytertc::SubtitleMessage> out(copies.size());
        for (std::size_t i = 0; i < copies.size(); ++i) {
            out[i].user_id = copies[i].user_id.c_str();
            out[i].text = copies[i].text.c_str();
            out[i].definite = copies[i].definite;
        }
        // data() of an empty vector need not be null, so null is passed explicitly with a count of
        // 0.
        h.onSubtitleMessageReceived(out.empty() ? nullptr : out.data(),
                                    static_cast<int>(out.size()));
    });
} catch (...) {
    return false;
}

bool Flush(Millis timeout) noexcept try {
    // The timeout becomes one absolute deadline, so it does not start afresh for each queue.
    return EventQueue::FlushAll(std::chrono::steady_clock::now() + timeout);
} catch (...) {
    return false;
}

namespace {

bool Append(const std::uint8_t* data, std::size_t size) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    // Drop what has been pulled before growing, so a long feed does not keep it.
    if (s.audio_read > 0) {
        s.audio.erase(s.audio.begin(), s.audio.begin() + static_cast<std::ptrdiff_t>(s.audio_read));
        s.audio_read = 0;
    }
    // With 4800 bytes stored and 960 pulled, the erase leaves 3840, and feeding 1920 gives 5760.
    // The read offset is already 0 here, so the unread audio stays consistent even if this insert
    // throws.
    s.audio.insert(s.audio.end(), data, data + size);
    return true;
}

}  // namespace

bool FeedRemoteAudio(const void* data, std::size_t size) noexcept try {
    // An odd size is refused because half a sample would shift the byte pairing of everything fed
    // after it.
    if ((data == nullptr && size > 0) || size % 2 != 0) return false;
    if (size == 0) return true;
    return Append(static_cast<const std::uint8_t*>(data), size);
} catch (...) {
    return false;
}

bool FeedRemoteAudioWav(const char* path) noexcept try {
    if (path == nullptr) return false;
    auto pcm = detail::ReadWavAs48kMono16(path);
    if (!pcm) return false;
    // A WAV without samples counts as success and leaves the buffer untouched.
    return pcm->empty() || Append(pcm->data(), pcm->size());
} catch (...) {
    return false;
}

std::size_t PendingRemoteAudioBytes() noexcept {
    auto& s = state();
    std::lock_guard lock(s.mu);
    // audio_read never passes the buffer's size, so this cannot wrap: 1920 stored and 960 read
    // leaves 960.
    return s.audio.size() - s.audio_read;
}

bool WaitRemoteAudioDrained(Millis timeout) noexcept try {
    auto& s = state();
    std::unique_lock lock(s.mu);
    // True at once when nothing was fed. Audio fed during the wait counts too, since the test
    // looks at the whole buffer.
    return s.changed.wait_for(lock, timeout, [&] { return s.audio.size() == s.audio_read; });
} catch (...) {
    return false;
}

void ClearRemoteAudio() noexcept {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.audio.clear();
    s.audio_read = 0;
    // Discarded audio counts as drained, so waiters must be woken here as well.
    s.changed.notify_all();
}

}  // namespace rtcsim
