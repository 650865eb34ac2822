// TTSWrapperByteDance upkeep: received frames, the receive thread, the finish worker, the
// reconnect thread and the order of teardown.
#include "net/websocket_client_lws.h"
#include "tts/tts_wrapper_bytedance.h"
#include "util/backoff.h"
#include "util/logger.h"
#include "util/peer_text.h"

#include <algorithm>
#include <exception>

namespace talven {
namespace {

// How long a wait on the receive thread handles frames before it looks at its condition again.
constexpr auto kOwnFramesSlice = std::chrono::milliseconds(20);

// The client and generation whose receive loop runs on this thread.
thread_local const void* t_receiver_of = nullptr;
thread_local std::uint64_t t_receiver_generation = 0;

}  // namespace

TTSWrapperByteDance::~TTSWrapperByteDance() {
    receiving_.store(false);
    StopReconnectThread();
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
        socket->Disconnect();
    }
    teardown_.store(false);
}

void TTSWrapperByteDance::OnSocketMessage(const std::vector<std::uint8_t>& bytes) {
    TTSMessage frame = DecodeMessage(bytes);
    {
        std::lock_guard lock(incoming_mutex_);
        incoming_.push_back(std::move(frame));
    }
    incoming_cv_.notify_one();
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
    out = std::move(incoming_.front());
    incoming_.pop_front();
    return true;
}

bool TTSWrapperByteDance::WaitForSession(const std::function<bool()>& done,
                                         std::chrono::milliseconds timeout) {
    if (!OnReceiveThread()) {
        std::unique_lock lock(incoming_mutex_);
        session_cv_.wait_for(lock, timeout, [&] { return done() || waits_cancelled_.load(); });
        return done();
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(incoming_mutex_);
            if (done()) return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || waits_cancelled_.load()) return false;
        HandleFramesFor(std::min(kOwnFramesSlice,
                                 std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    }
}

void TTSWrapperByteDance::HandleFramesFor(std::chrono::milliseconds timeout) {
    TTSMessage frame;
    if (PopMessage(frame, timeout)) HandleFrame(frame);
}

bool TTSWrapperByteDance::OnReceiveThread() const {
    return t_receiver_of == this && t_receiver_generation == receive_generation_.load();
}

bool TTSWrapperByteDance::ReceiverCurrent(std::uint64_t generation) const {
    return receiving_.load() && receive_generation_.load() == generation;
}

void TTSWrapperByteDance::StartReceiveThread() {
    StopReceiveThread();
    retired_receivers_.Reap();
    std::uint64_t generation;
    {
        std::lock_guard lock(incoming_mutex_);
        generation = receive_generation_.fetch_add(1) + 1;
        receiving_.store(true);
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    receiver_ = std::thread(&TTSWrapperByteDance::ReceiveLoop, this, generation, ended);
    receiver_ended_ = std::move(ended);
}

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
        {
            std::unique_lock lock(incoming_mutex_);
            // Also woken to stop; the real limit between checks is the Part's 10 s pop.
            incoming_cv_.wait_for(lock, std::chrono::seconds(10), [&] {
                return !incoming_.empty() || !ReceiverCurrent(generation);
            });
            // A replaced loop takes no frame of the connection that replaced it.
            if (!ReceiverCurrent(generation)) break;
            if (incoming_.empty()) continue;
            frame = std::move(incoming_.front());
            incoming_.pop_front();
        }
        HandleFrame(frame);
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
    const bool session_event = frame.message_type == kFullServerResponse &&
                               (frame.event == kSessionStarted || frame.event == kSessionFinished ||
                                frame.event == kSessionCanceled);
    if (!session_event && frame.message_type != kErrorResponse) return;
    if (frame.message_type == kErrorResponse && frame.error_code != kSilentErrorCode) {
        Log(LogLevel::ERROR, "[TTS ByteDance] 收到错误: ", PeerTextForLog(DescribeMessage(frame)));
    }
    // A late event of an earlier session must not end the current one.
    if (!frame.session_id.empty() && frame.session_id != CurrentSessionId()) return;
    const bool started =
        frame.message_type == kFullServerResponse && frame.event == kSessionStarted;
    if (frame.event == kSessionCanceled && frame.message_type == kFullServerResponse) {
        Log(LogLevel::DEBUG, "[TTS ByteDance] 会话已取消 (SessionCanceled)");
    }
    if (!started) CloseAudio();
    {
        std::lock_guard lock(incoming_mutex_);
        if (started) {
            session_started_.store(true);
        } else {
            session_active_.store(false);
            session_started_.store(false);
        }
    }
    session_cv_.notify_all();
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
    }
    session_cv_.notify_all();
    incoming_cv_.notify_all();
    {
        std::lock_guard lock(reconnect_mutex_);
        reconnect_pending_.store(true);
    }
    reconnect_cv_.notify_all();
}

void TTSWrapperByteDance::FinishLoop() {
    Log(LogLevel::INFO, "[TTS ByteDance] finish worker thread started");
    std::unique_lock lock(finish_mutex_);
    for (;;) {
        finish_cv_.wait(lock, [this] { return !finish_running_ || !finish_tasks_.empty(); });
        if (!finish_running_ && finish_tasks_.empty()) break;
        std::function<void()> task = std::move(finish_tasks_.front());
        finish_tasks_.pop_front();
        finish_busy_ = true;
        lock.unlock();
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
            Send(kFinishSession, session_id, "{}");
            if (!WaitForSession([this] { return !session_active_.load(); },
                                timings_.session_finished_wait)) {
                Log(LogLevel::WARN, "[TTS ByteDance] 异步等待 SessionFinished 超时，强制清理状态");
            }
            CloseAudio();
            session_active_.store(false);
            session_started_.store(false);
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
        while (FinishPending()) HandleFramesFor(kOwnFramesSlice);
        return;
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
            reconnect_pending_.store(false);
            Log(LogLevel::INFO, "[TTS ByteDance] reconnect succeeded");
        } else {
            Log(LogLevel::WARN, "[TTS ByteDance] reconnect failed, will retry");
            reconnect_attempt_ = attempt + 1;
        }
    }
    Log(LogLevel::INFO, "[TTS ByteDance] reconnect thread exited");
}

}  // namespace talven
