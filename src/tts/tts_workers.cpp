// TTSWrapperByteDance upkeep: received frames, the receive thread, the finish worker, the
// reconnect thread and the order of teardown.
#include "net/websocket_client_lws.h"
#include "tts/tts_wrapper_bytedance.h"
#include "util/backoff.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/peer_text.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

namespace talven {
namespace {

// How long a wait on the receive thread handles frames before it looks at its condition again.
constexpr auto kOwnFramesSlice = std::chrono::milliseconds(20);
// How often a delivery held back for the player looks again.
constexpr auto kAudioRoomPoll = std::chrono::milliseconds(20);
// Frames waiting for the receive thread at most; a delivery past it waits.
constexpr std::size_t kMaxIncomingFrames = 1024;
// The receive thread's longest wait between two looks at its state.
constexpr auto kReceiveWait = std::chrono::seconds(10);
constexpr std::int64_t kAudioBytesPerSecond = 48000 * 2;

bool IsSessionEnd(const TTSMessage& frame) {
    return frame.message_type == kFullServerResponse &&
           (frame.event == kSessionFinished || frame.event == kSessionCanceled ||
            frame.event == kSessionFailed);
}

// The client and generation whose receive loop runs on this thread.
thread_local const void* t_receiver_of = nullptr;
thread_local std::uint64_t t_receiver_generation = 0;

}  // namespace

TTSWrapperByteDance::~TTSWrapperByteDance() {
    receiving_.store(false);
    StopReconnectThread();
    {
        // No receive thread handles the end of a finishing session any more: its FinishSession
        // has gone out, its end is not waited for.
        std::lock_guard lock(incoming_mutex_);
        finish_interrupted_ = true;
    }
    session_cv_.notify_all();
    WaitFinishIdle();
    StopFinishWorker();
    JoinAllReceivers();
    // No thread of ours is left to hold: the goodbye below waits, within its own bound.
    waits_cancelled_.store(false);
    teardown_.store(true);
    if (Socket socket = TakeSocket()) {
        // Close politely so the service frees the session and the connection at once.
        if (session_active_.load()) {
            socket->SendBinary(
                EncodeMessage(ClientEvent(kFinishSession, CurrentSessionId(), "{}")));
        }
        if (connected_.load() &&
            socket->SendBinary(EncodeMessage(ClientEvent(kFinishConnection, "", "{}")))) {
            // Disconnect drops what is still queued: the service's answer shows both went out.
            WaitForMessage(kFullServerResponse, kConnectionFinished,
                           timings_.session_canceled_wait);
        }
        // A delivery held back for the player lets Disconnect through.
        RetireConnectionEpoch();
        socket->Disconnect();
    }
    RetireConnectionEpoch();
    teardown_.store(false);
}

void TTSWrapperByteDance::OnSocketMessage(const std::vector<std::uint8_t>& bytes,
                                          std::uint64_t epoch) {
    TTSMessage frame;
    // Every frame starts with version 1 in its high four bits; a text message of the service
    // (JSON) never does.
    if (!bytes.empty() && (bytes[0] & 0xF0) != 0x10) {
        frame.message_type = kTextMessage;
        frame.payload = bytes;
    } else {
        frame = DecodeMessage(bytes);
    }
    const bool audio = frame.message_type == kAudioOnlyResponse;
    {
        std::unique_lock lock(incoming_mutex_);
        // Held while the player is far behind or the frames are not being taken: the socket
        // stops being read meanwhile. A connection that is no longer current is not held.
        while (connection_epoch_.load() == epoch && !waits_cancelled_.load() &&
               (incoming_.size() >= kMaxIncomingFrames || (audio && AudioBackloggedLocked()))) {
            audio_room_cv_.wait_for(lock, kAudioRoomPoll);
        }
        if (audio) incoming_audio_bytes_ += frame.payload.size();
        incoming_.push_back(std::move(frame));
    }
    incoming_cv_.notify_one();
}

bool TTSWrapperByteDance::AudioBackloggedLocked() {
    const std::int64_t waiting_ms =
        player_.QueuedMs() +
        static_cast<std::int64_t>(incoming_audio_bytes_) * 1000 / kAudioBytesPerSecond;
    return waiting_ms > timings_.max_buffered_audio.count();
}

TTSMessage TTSWrapperByteDance::TakeFrontLocked() {
    TTSMessage frame = std::move(incoming_.front());
    incoming_.pop_front();
    if (frame.message_type == kAudioOnlyResponse) {
        incoming_audio_bytes_ -= std::min(incoming_audio_bytes_, frame.payload.size());
    }
    return frame;
}

void TTSWrapperByteDance::CancelWaits() {
    {
        std::lock_guard lock(incoming_mutex_);
        waits_cancelled_.store(true);
    }
    session_cv_.notify_all();
    incoming_cv_.notify_all();
}

bool TTSWrapperByteDance::PopMessage(TTSMessage& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(incoming_mutex_);
    incoming_cv_.wait_for(lock, timeout,
                          [this] { return !incoming_.empty() || waits_cancelled_.load(); });
    if (incoming_.empty()) return false;
    out = TakeFrontLocked();
    return true;
}

bool TTSWrapperByteDance::PopOwnFrame(TTSMessage& out, std::chrono::milliseconds timeout,
                                      std::uint64_t generation) {
    std::unique_lock lock(incoming_mutex_);
    incoming_cv_.wait_for(lock, timeout, [&] {
        return !incoming_.empty() || waits_cancelled_.load() ||
               receive_generation_.load() != generation;
    });
    // A receive loop that has been replaced takes no frame of the connection that replaced it.
    if (incoming_.empty() || receive_generation_.load() != generation) return false;
    out = TakeFrontLocked();
    return true;
}

bool TTSWrapperByteDance::WaitForSession(const std::function<bool()>& done,
                                         std::chrono::milliseconds timeout) {
    if (!OnReceiveThread()) {
        std::unique_lock lock(incoming_mutex_);
        session_cv_.wait_for(lock, timeout, [&] { return done() || waits_cancelled_.load(); });
        return done();
    }
    const std::uint64_t generation = t_receiver_generation;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(incoming_mutex_);
            if (done()) return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || waits_cancelled_.load()) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (!OnReceiveThread()) {
            // Replaced meanwhile: the new receive thread handles the frames.
            std::unique_lock lock(incoming_mutex_);
            session_cv_.wait_for(lock, left, [&] { return done() || waits_cancelled_.load(); });
            return done();
        }
        HandleFramesFor(std::min(kOwnFramesSlice, left), generation);
    }
}

void TTSWrapperByteDance::HandleFramesFor(std::chrono::milliseconds timeout,
                                          std::uint64_t generation) {
    TTSMessage frame;
    if (PopOwnFrame(frame, timeout, generation)) HandleFrame(frame);
}

// The generation is compared too, so a retired loop still inside a callback counts as an ordinary
// thread: frames now belong to its successor, and it should sleep rather than compete for them.
bool TTSWrapperByteDance::OnReceiveThread() const {
    return t_receiver_of == this && t_receiver_generation == receive_generation_.load();
}

bool TTSWrapperByteDance::ReceiverCurrent(std::uint64_t generation) const {
    return receiving_.load() && receive_generation_.load() == generation;
}

// Callers hold connect_mutex_, which keeps two threads from replacing receiver_ at once. The
// previous loop is retired first, as assigning to a joinable std::thread would terminate the
// process.
void TTSWrapperByteDance::StartReceiveThread() {
    StopReceiveThread();
    retired_receivers_.Reap();
    std::uint64_t generation;
    {
        std::lock_guard lock(incoming_mutex_);
        // Each start uses a number of its own: from 4, the stop above makes it 5 and this makes it
        // 6, so a loop started as 4 can see that it has been replaced.
        generation = receive_generation_.fetch_add(1) + 1;
        receiving_.store(true);
    }
    // Shared with the loop, which sets it as its last step, and later handed to retired_receivers_
    // along with the thread.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    receiver_ = std::thread(&TTSWrapperByteDance::ReceiveLoop, this, generation, ended);
    receiver_ended_ = std::move(ended);
}

// Retires the loop without waiting for it, because the caller may be that very thread. The state
// changes under incoming_mutex_, so a loop that has just tested its condition cannot miss the
// wake-up.
void TTSWrapperByteDance::StopReceiveThread() {
    {
        std::lock_guard lock(incoming_mutex_);
        receiving_.store(false);
        receive_generation_.fetch_add(1);
    }
    incoming_cv_.notify_all();
    retired_receivers_.Add(std::move(receiver_), std::move(receiver_ended_));
}

void TTSWrapperByteDance::JoinAllReceivers() {
    // A callback still running on a retired thread may set up a connection, and with it a new
    // receive thread, until it returns: join until none is left.
    for (;;) {
        {
            std::lock_guard lock(connect_mutex_);
            StopReceiveThread();
        }
        // Joined without connect_mutex_: a thread being joined may need it in EnsureConnected, and
        // both sides would wait for ever.
        if (retired_receivers_.JoinAll() == 0) return;
    }
}

void TTSWrapperByteDance::ReceiveLoop(std::uint64_t generation,
                                      RetiredThreads::FinishedFlag ended) {
    t_receiver_of = this;
    t_receiver_generation = generation;
    Log(LogLevel::INFO, "[TTS ByteDance] 音频接收线程已启动");
    for (;;) {
        TTSMessage frame;
        bool have = false;
        {
            std::unique_lock lock(incoming_mutex_);
            // Also woken to stop, and by the deadline of a finishing session's audio.
            const std::int64_t give_up_at = audio_give_up_at_ns_.load();
            auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kReceiveWait);
            if (give_up_at != 0) {
                wait = std::clamp(std::chrono::nanoseconds(give_up_at - SteadyNowNs()),
                                  std::chrono::nanoseconds(0), wait);
            }
            incoming_cv_.wait_for(lock, wait, [&] {
                return !incoming_.empty() || !ReceiverCurrent(generation) ||
                       audio_give_up_at_ns_.load() != give_up_at;
            });
            // A replaced loop takes no frame of the connection that replaced it.
            if (!ReceiverCurrent(generation)) break;
            if (!incoming_.empty()) {
                frame = TakeFrontLocked();
                have = true;
            }
        }
        // Last resort: a throwing callback or a failed allocation ends neither this thread nor
        // the host's process.
        try {
            GiveUpAudioIfSilent();
            if (have) HandleFrame(frame);
        } catch (const std::exception& e) {
            Log(LogLevel::ERROR, "[TTS ByteDance] receive thread caught: ", e.what());
        } catch (...) {
            Log(LogLevel::ERROR, "[TTS ByteDance] receive thread caught unknown");
        }
    }
    Log(LogLevel::INFO, "[TTS ByteDance] 音频接收线程已退出");
    t_receiver_of = nullptr;
    ended->store(true);
}

void TTSWrapperByteDance::HandleFrame(const TTSMessage& frame) {
    if (frame.message_type == kAudioOnlyResponse) {
        PlayAudio(frame);
        return;
    }
    if (frame.message_type == kTextMessage) {
        if (LogTextMessage(frame)) FailSession(false, false);
        return;
    }
    if (frame.message_type == kFullServerResponse && frame.event == kConnectionFailed) {
        Log(LogLevel::WARN, "[TTS ByteDance] ConnectionFailed: ", DescribeStatus(frame.payload));
        // Of no more use: the next text sets up a fresh connection.
        connected_.store(false);
        FailSession(true, true);
        return;
    }
    const bool session_event = frame.message_type == kFullServerResponse &&
                               (frame.event == kSessionStarted || IsSessionEnd(frame));
    if (!session_event && frame.message_type != kErrorResponse) return;
    if (frame.message_type == kErrorResponse && frame.error_code != kSilentErrorCode) {
        Log(LogLevel::ERROR, "[TTS ByteDance] 收到错误: ", DescribeMessage(frame));
    }
    if (frame.message_type == kFullServerResponse && frame.event == kSessionFailed) {
        Log(LogLevel::WARN, "[TTS ByteDance] SessionFailed: ", DescribeStatus(frame.payload));
    }
    // A late event of an earlier session must not end the current one.
    if (!frame.session_id.empty() && frame.session_id != CurrentSessionId()) return;
    if (frame.message_type == kErrorResponse) {
        // An error report is no end event: the service may still hold the session open.
        FailSession(false, false);
        return;
    }
    if (frame.event == kSessionFailed) {
        FailSession(true, true);
        return;
    }
    const bool started = frame.event == kSessionStarted;
    if (frame.event == kSessionCanceled) {
        Log(LogLevel::DEBUG, "[TTS ByteDance] 会话已取消 (SessionCanceled)");
    }
    if (!started) CloseAudio();
    std::string cancel;
    {
        std::lock_guard lock(incoming_mutex_);
        if (started) {
            session_started_.store(true);
            // Stopped while it was starting: cancelled as soon as it has started.
            cancel = std::exchange(cancel_when_started_, std::string());
        } else {
            session_active_.store(false);
            session_started_.store(false);
            session_open_on_wire_.store(false);
        }
    }
    session_cv_.notify_all();
    if (!cancel.empty()) {
        Log(LogLevel::DEBUG, "[TTS ByteDance] Canceling session due to Stop");
        Send(kCancelSession, cancel, "{}");
    }
}

void TTSWrapperByteDance::FailSession(bool ended_on_wire, bool ends_reply) {
    CloseAudio();
    {
        std::lock_guard lock(incoming_mutex_);
        session_failed_.store(true);
        session_active_.store(false);
        session_started_.store(false);
        if (ended_on_wire) {
            session_open_on_wire_.store(false);
        } else if (session_open_on_wire_.load() && reply_open_.load()) {
            // Finished by the client before another session starts on this connection (a reply
            // that is over has asked for its session's end already: FinishSession or a cancel).
            session_unfinished_.store(true);
        }
        if (reply_open_.load()) {
            // A failed session's reply is not retried in another session; after an error report
            // the reply's next text opens a new one. Either way its "[done]" ends the round.
            (ends_reply ? reply_failed_ : reply_session_ended_).store(true);
        }
    }
    session_cv_.notify_all();
}

bool TTSWrapperByteDance::LogTextMessage(const TTSMessage& frame) {
    const std::string_view text(reinterpret_cast<const char*>(frame.payload.data()),
                                frame.payload.size());
    Log(LogLevel::WARN, "[TTS ByteDance] text message: ", PeerTextForLog(text));
    Json::Value json;
    if (text.size() > kMaxStatusPayloadBytes || !ParseJson(text, json) || !json.isObject()) {
        return false;
    }
    const Json::Value& code = json["status_code"];
    if (!code.isIntegral() || code.asInt64() == kStatusOk) return false;
    // An error that names another session is not this one's.
    const Json::Value& session = json["session_id"];
    return !session.isString() || session.asString() == CurrentSessionId();
}

void TTSWrapperByteDance::GiveUpAudioIfSilent() {
    const std::int64_t at = audio_give_up_at_ns_.load();
    if (at == 0 || SteadyNowNs() < at) return;
    Log(LogLevel::WARN, "[TTS ByteDance] no audio for ", timings_.audio_give_up.count(),
        " ms after FinishSession, the session's audio is given up");
    CloseAudio();
    // The session never ended: the next reply gets a fresh connection rather than wait for it.
    connected_.store(false);
}

void TTSWrapperByteDance::OnSocketClose(bool client_initiated, std::uint16_t code,
                                        const std::string& reason) {
    if (client_initiated || teardown_.load()) return;
    socket_closes_.fetch_add(1);
    Log(LogLevel::WARN, "[TTS ByteDance] ws disconnected (code=", code,
        ", reason=", PeerTextForLog(reason), "), schedule auto-reconnect");
    {
        std::lock_guard lock(incoming_mutex_);
        connected_.store(false);
        if (session_active_.exchange(false)) reply_text_lost_.store(true);
        session_started_.store(false);
        session_open_on_wire_.store(false);
    }
    RetireConnectionEpoch();
    session_cv_.notify_all();
    incoming_cv_.notify_all();
    {
        std::lock_guard lock(reconnect_mutex_);
        reconnect_pending_.store(true);
    }
    reconnect_cv_.notify_all();
    NotifyLink();
}

void TTSWrapperByteDance::FinishLoop() {
    Log(LogLevel::INFO, "[TTS ByteDance] finish worker thread started");
    std::unique_lock lock(finish_mutex_);
    for (;;) {
        finish_cv_.wait(lock, [this] { return !finish_running_ || !finish_tasks_.empty(); });
        // Stopping does not drop work: tasks still queued run before the thread leaves.
        if (!finish_running_ && finish_tasks_.empty()) break;
        std::function<void()> task = std::move(finish_tasks_.front());
        finish_tasks_.pop_front();
        // Set under the same lock as the pop, so FinishPending cannot see an empty queue and an
        // idle worker while a task is about to run.
        finish_busy_ = true;
        lock.unlock();
        // An exception leaving the thread function would terminate the process, and finish_busy_
        // would stay set if it skipped the lines below.
        try {
            task();
        } catch (const std::exception& e) {
            Log(LogLevel::ERROR, "[TTS ByteDance] finish task threw: ", e.what());
        } catch (...) {
            Log(LogLevel::ERROR, "[TTS ByteDance] finish task threw unknown");
        }
        lock.lock();
        finish_busy_ = false;
        finish_idle_cv_.notify_all();
    }
    lock.unlock();
    Log(LogLevel::INFO, "[TTS ByteDance] finish worker thread exited");
}

void TTSWrapperByteDance::QueueFinishTask(const std::string& session_id) {
    {
        std::lock_guard lock(finish_mutex_);
        finish_tasks_.push_back([this, session_id] {
            if (CurrentSessionId() == session_id) session_unfinished_.store(false);
            Send(kFinishSession, session_id, "{}");
            ArmAudioGiveUp(session_id);
            const auto ended = [this, &session_id] {
                return !session_open_on_wire_.load() || CurrentSessionId() != session_id ||
                       finish_interrupted_;
            };
            if (!WaitForSession(ended, timings_.session_finished_wait)) {
                Log(LogLevel::WARN, "[TTS ByteDance] 异步等待 SessionFinished 超时，强制清理状态");
            }
            // The session takes no more text. Its audio plays on until its end event, or until
            // none has come for audio_give_up; the next session waits for that end.
            if (CurrentSessionId() == session_id) {
                session_active_.store(false);
                session_started_.store(false);
            }
        });
    }
    finish_cv_.notify_one();
}

bool TTSWrapperByteDance::FinishPending() {
    std::lock_guard lock(finish_mutex_);
    return !finish_tasks_.empty() || finish_busy_;
}

void TTSWrapperByteDance::WaitFinishIdle() {
    if (OnReceiveThread()) {
        // The running finish task waits for a frame that only this thread would handle.
        const std::uint64_t generation = t_receiver_generation;
        while (FinishPending() && OnReceiveThread()) HandleFramesFor(kOwnFramesSlice, generation);
        if (!FinishPending()) return;
    }
    std::unique_lock lock(finish_mutex_);
    finish_idle_cv_.wait(lock, [this] { return finish_tasks_.empty() && !finish_busy_; });
}

void TTSWrapperByteDance::StopFinishWorker() {
    {
        std::lock_guard lock(finish_mutex_);
        finish_running_ = false;
    }
    finish_cv_.notify_all();
    if (finish_thread_.joinable()) finish_thread_.join();
}

void TTSWrapperByteDance::StartReconnectThread() {
    if (reconnect_running_.exchange(true)) return;
    // A thread that has been stopped may still be joinable, and assigning over it would terminate
    // the process.
    if (reconnect_thread_.joinable()) reconnect_thread_.join();
    reconnect_thread_ = std::thread(&TTSWrapperByteDance::ReconnectLoop, this);
}

void TTSWrapperByteDance::StopReconnectThread() {
    {
        std::lock_guard lock(reconnect_mutex_);
        reconnect_running_.store(false);
        reconnect_pending_.store(false);
    }
    reconnect_cv_.notify_all();
    if (!reconnect_thread_.joinable()) return;
    // A thread cannot join itself, so a stop requested from the reconnect thread detaches it.
    if (reconnect_thread_.get_id() == std::this_thread::get_id()) {
        reconnect_thread_.detach();
    } else {
        reconnect_thread_.join();
    }
}

void TTSWrapperByteDance::ReconnectLoop() {
    Log(LogLevel::INFO, "[TTS ByteDance] reconnect thread started");
    std::unique_lock lock(reconnect_mutex_);
    while (reconnect_running_.load()) {
        reconnect_cv_.wait(
            lock, [this] { return !reconnect_running_.load() || reconnect_pending_.load(); });
        if (!reconnect_running_.load()) break;
        const int attempt = reconnect_attempt_;
        const std::int64_t delay = BackoffMs(attempt, timings_.backoff_base, timings_.backoff_cap);
        Log(LogLevel::INFO, "[TTS ByteDance] reconnect attempt #", attempt + 1, ", backoff ", delay,
            "ms");
        reconnect_cv_.wait_for(lock, std::chrono::milliseconds(delay), [this] {
            return !reconnect_running_.load() || !reconnect_pending_.load();
        });
        if (!reconnect_running_.load()) break;
        if (!reconnect_pending_.load()) {
            reconnect_attempt_ = 0;
            continue;
        }
        lock.unlock();
        if (teardown_.load() || !reconnect_running_.load()) {
            lock.lock();
            continue;
        }
        WaitFinishIdle();
        bool ok = false;
        try {
            ok = EnsureConnected();
        } catch (const std::exception& e) {
            Log(LogLevel::ERROR, "[TTS ByteDance] EnsureConnected threw: ", e.what());
        } catch (...) {
            Log(LogLevel::ERROR, "[TTS ByteDance] EnsureConnected threw unknown");
        }
        lock.lock();
        if (ok) {
            reconnect_attempt_ = 0;
            // A loss since the attempt connected has asked for the next one already (the close
            // handler clears `connected_` before it takes this lock to ask).
            if (connected_.load()) reconnect_pending_.store(false);
            Log(LogLevel::INFO, "[TTS ByteDance] reconnect succeeded");
        } else {
            Log(LogLevel::WARN, "[TTS ByteDance] reconnect failed, will retry");
            reconnect_attempt_ = attempt + 1;
        }
    }
    Log(LogLevel::INFO, "[TTS ByteDance] reconnect thread exited");
}

}  // namespace talven
