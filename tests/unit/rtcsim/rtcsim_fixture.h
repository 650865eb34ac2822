// Handlers that record every notification with the thread it ran on, and a fixture that resets
// the stand-in around each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bytertc/rtc_engine.h"
#include "rtcsim/control.h"

namespace rtcsim_test {

using namespace std::chrono_literals;

// One notification: the text a handler built from its arguments and the thread that called Add.
struct Delivery {
    std::thread::id thread;
    std::string text;
};

// Shared base of the engine and room recorders. Callbacks append through Add on whichever thread
// delivers them, while the test reads copies or waits; mu_ guards both deliveries_ and hook_.
class Recorder {
  public:
    void Add(std::string text) {
        // The hook is copied under the lock and called after its release, so it may itself call
        // Count, Texts or SetHook on this recorder without deadlocking on the non-recursive mutex.
        std::function<void()> hook;
        {
            std::lock_guard lock(mu_);
            deliveries_.push_back({std::this_thread::get_id(), std::move(text)});
            hook = hook_;
        }
        // Waiters wake before the hook runs, so a true WaitCount does not mean that the hook of
        // that notification has finished.
        cv_.notify_all();
        if (hook) hook();
    }
    std::vector<Delivery> Deliveries() const {
        std::lock_guard lock(mu_);
        return deliveries_;
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        // Walks the copy that Deliveries returns, so the mutex is free while the texts are
        // collected.
        for (auto& d : Deliveries()) out.push_back(d.text);
        return out;
    }
    std::size_t Count() const {
        std::lock_guard lock(mu_);
        return deliveries_.size();
    }
    // Counts since construction, not since the call: with 2 recorded, WaitCount(2) returns at
    // once, and waiting for one more takes Count() + 1. False means the timeout passed first.
    bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return deliveries_.size() >= n; });
    }
    // Runs after each recorded notification, on the delivering thread.
    void SetHook(std::function<void()> hook) {
        std::lock_guard lock(mu_);
        hook_ = std::move(hook);
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Delivery> deliveries_;
    std::function<void()> hook_;
};

// Enum arguments are written as integers, so a state of value 3 is recorded as "connection 3".
class EngineRecorder : public bytertc::IRTCEngineEventHandler, public Recorder {
  public:
    void onError(int code) override { Add("error " + std::to_string(code)); }
    void onConnectionStateChanged(bytertc::ConnectionState state) override {
        Add("connection " + std::to_string(static_cast<int>(state)));
    }
};

class RoomRecorder : public bytertc::IRTCRoomEventHandler, public Recorder {
  public:
    void onRoomStateChanged(const char* room_id, const char* uid, int state,
                            const char* extra) override {
        Add(std::string("room_state ") + room_id + "|" + uid + "|" + std::to_string(state) + "|" +
            extra);
    }
    void onUserJoined(const bytertc::UserInfo& info) override {
        Add(std::string("joined ") + info.uid + "|" + info.extra_info);
    }
    void onUserLeave(const char* uid, bytertc::UserOfflineReason reason) override {
        Add(std::string("left ") + uid + "|" + std::to_string(static_cast<int>(reason)));
    }
    void onRoomBinaryMessageReceived(const char* uid, int size, const std::uint8_t* data) override {
        // Stored before Add so that a hook, which Add runs on this same thread, sees the payload
        // of the message just recorded. The next message overwrites it.
        last_binary.assign(data, data + size);
        Add(std::string("binary ") + uid + "|" + std::to_string(size));
    }
    void onUserAudioStateChanged(const char* uid, bool started) override {
        Add(std::string("audio ") + uid + "|" + (started ? "1" : "0"));
    }
    void onSubtitleStateChanged(bytertc::SubtitleState state, bytertc::SubtitleErrorCode error,
                                const char* message) override {
        Add("subtitle_state " + std::to_string(static_cast<int>(state)) + "|" +
            std::to_string(static_cast<int>(error)) + "|" + message);
    }
    // A batch is one delivery however many messages it holds, for example "subtitles
    // 2|u1:hi:0|u1:hi there:1", where the last digit of each part is the definite flag.
    void onSubtitleMessageReceived(const bytertc::SubtitleMessage* messages, int count) override {
        std::string text = "subtitles " + std::to_string(count);
        for (int i = 0; i < count; ++i) {
            text += std::string("|") + messages[i].user_id + ":" + messages[i].text + ":" +
                    (messages[i].definite ? "1" : "0");
        }
        Add(text);
    }

    std::vector<std::uint8_t> last_binary;  // written and read on the delivering thread
};

// Both handlers are members, so they are still alive when TearDown calls Reset; gtest destroys the
// fixture only afterwards.
class RtcSimTest : public testing::Test {
  protected:
    void SetUp() override { rtcsim::Reset(); }
    void TearDown() override { rtcsim::Reset(); }

    bytertc::IRTCEngine* CreateEngine() {
        bytertc::EngineConfig config;
        config.app_id = "app";
        return bytertc::createRTCEngine(config, &engine_handler);
    }
    // An engine and a room with room_handler attached, not joined.
    bytertc::IRTCRoom* CreateRoom(const char* room_id = "room-1") {
        engine = CreateEngine();
        // Null can mean that either step failed; the engine member, set above, tells which one.
        if (engine == nullptr) return nullptr;
        auto* room = engine->createRTCRoom(room_id);
        if (room != nullptr) room->setRTCRoomEventHandler(&room_handler);
        return room;
    }

    EngineRecorder engine_handler;
    RoomRecorder room_handler;
    bytertc::IRTCEngine* engine = nullptr;
};

}  // namespace rtcsim_test
