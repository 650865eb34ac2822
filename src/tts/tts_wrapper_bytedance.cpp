// TTSWrapperByteDance: the long connection, its handshake, the sessions and their payloads.
#include "tts/tts_wrapper_bytedance.h"

#include "net/handshake_headers.h"
#include "net/websocket_client_lws.h"
#include "platform/uuid.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/peer_text.h"
#include "util/test_point.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace talven {
namespace {

constexpr const char* kDefaultHost = "openspeech.bytedance.com";
constexpr const char* kPath = "/api/v3/tts/bidirection";
constexpr const char* kSubprotocol = "tts-protocol";
// Received messages the socket holds for the speech client at most: about 10 s of audio.
constexpr std::size_t kReceiveBacklogBytes = std::size_t{1} << 20;
// The text OnServerResponse takes as the end of a reply; it is not spoken.
constexpr const char* kDone = "[done]";
// Used for the player and in the session request, so the audio asked for matches what is played.
constexpr int kSampleRate = 48000;
// FeedPCM treats 16-bit samples from -50 to 50 as silence.
constexpr int kAudibleMagnitude = 50;

std::string WithoutLineFeed(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool IsHeaderValue(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return !value.empty();
}

}  // namespace

TTSEndpoint TTSEndpointFromEnvironment() {
    TTSEndpoint endpoint{kDefaultHost, 443};
    if (const char* resource = std::getenv("TALVEN_TTS_RESOURCE_ID"); resource && *resource) {
        if (IsHeaderValue(resource)) {
            endpoint.resource_id = resource;
        } else {
            Log(LogLevel::WARN,
                "[TTS ByteDance] TALVEN_TTS_RESOURCE_ID ignored: ", PeerTextForLog(resource));
        }
    }
    const char* setting = std::getenv("TALVEN_TTS_HOST");
    if (!setting || !*setting) return endpoint;
    std::string value = setting;
    const std::size_t colon = value.rfind(':');
    // "host:port"; a bare IPv6 address has several colons and no port.
    if (colon != std::string::npos && value.find(':') == colon && colon + 1 < value.size() &&
        value.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        const long port = std::strtol(value.c_str() + colon + 1, nullptr, 10);
        if (port > 0 && port < 65536) {
            endpoint.port = static_cast<int>(port);
            value.resize(colon);
        }
    }
    endpoint.host = value;
    return endpoint;
}

TTSWrapperByteDance::TTSWrapperByteDance(TTSTimings timings, TTSEndpoint endpoint)
    : timings_(timings), endpoint_(std::move(endpoint)) {
    // Set before the thread starts, or FinishLoop could find itself stopped with an empty queue
    // and exit at once.
    finish_running_ = true;
    finish_thread_ = std::thread(&TTSWrapperByteDance::FinishLoop, this);
}

bool TTSWrapperByteDance::Initialize(const char* appid, const char* access_token,
                                     const char* voice_type) {
    appid_ = appid ? appid : "";
    access_token_ = access_token ? access_token : "";
    voice_type_ = voice_type ? voice_type : "";
    if (appid_.empty() || access_token_.empty()) {
        Log(LogLevel::ERROR, "[TTS ByteDance] appid 或 access_token 为空");
        return false;
    }
    if (!player_.Init(kSampleRate, 1, 16)) {
        Log(LogLevel::WARN, "[TTS ByteDance] PCM 播放器初始化失败");
    }
    StartReconnectThread();
    {
        std::lock_guard lock(connect_mutex_);
        if (!OpenConnection(true)) return false;
    }
    Log(LogLevel::INFO, "[TTS ByteDance] 初始化成功（长连接已建立）, appid=", appid_,
        ", voice_type=", voice_type_);
    NotifyLink();
    return true;
}

TTSWrapperByteDance::Socket TTSWrapperByteDance::NewSocket(const std::string& connect_id) {
    auto socket = std::make_unique<net::WebSocketClientLws>();
    net::WebSocketTiming timing = timings_.socket;
    timing.max_queued_receive_bytes =
        std::min(timing.max_queued_receive_bytes, kReceiveBacklogBytes);
    socket->SetTiming(timing);
    socket->SetServer(endpoint_.host, endpoint_.port, kPath, true);
    socket->SetProtocolName(kSubprotocol);
    socket->SetOnAppendHeaders([appid = appid_, key = access_token_,
                                resource = endpoint_.resource_id,
                                connect_id](lws* wsi, unsigned char** p, unsigned char* end) {
        return net::AppendHandshakeHeader(wsi, p, end, "X-Api-App-Key:", appid) &&
               net::AppendHandshakeHeader(wsi, p, end, "X-Api-Access-Key:", key) &&
               net::AppendHandshakeHeader(wsi, p, end, "X-Api-Resource-Id:", resource) &&
               net::AppendHandshakeHeader(wsi, p, end, "X-Api-Connect-Id:", connect_id);
    });
    socket->SetOnMessage(
        [this, epoch = connection_epoch_.load()](const std::vector<std::uint8_t>& bytes) {
            OnSocketMessage(bytes, epoch);
        });
    socket->SetOnClose(
        [this](bool client_initiated, std::uint16_t code, const std::string& reason) {
            OnSocketClose(client_initiated, code, reason);
        });
    return socket;
}

// Moves the client out so that it can be disconnected without socket_mutex_. Meanwhile Send finds
// no socket and returns false instead of waiting.
TTSWrapperByteDance::Socket TTSWrapperByteDance::TakeSocket() {
    std::lock_guard lock(socket_mutex_);
    return std::move(socket_);
}

bool TTSWrapperByteDance::OpenConnection(bool log_failures) {
    const auto fail = [&](const char* message, bool disconnect) {
        if (log_failures) Log(LogLevel::ERROR, message);
        RetireConnectionEpoch();
        // Our own teardown: no reconnection is scheduled for it.
        teardown_.store(true);
        if (Socket socket = TakeSocket(); socket && disconnect) socket->Disconnect();
        teardown_.store(false);
        return false;
    };
    RetireConnectionEpoch();
    {
        Socket fresh = NewSocket(platform::NewUuid());
        Socket old;
        {
            std::lock_guard lock(socket_mutex_);
            old = std::exchange(socket_, std::move(fresh));
        }
        if (old) {
            teardown_.store(true);
            old->Disconnect();
            old.reset();
            teardown_.store(false);
        }
    }
    bool started;
    const std::uint64_t closes_before = socket_closes_.load();
    {
        std::lock_guard lock(socket_mutex_);
        started = socket_->Connect();
    }
    if (!started) return fail("[TTS ByteDance] WebSocket 连接失败", false);
    bool open = false;
    for (int poll = 0; poll < timings_.connect_polls; ++poll) {
        {
            std::lock_guard lock(socket_mutex_);
            open = socket_ && socket_->IsConnected();
        }
        if (open) break;
        // A refused or failed attempt has already closed; a client being destroyed stops
        // waiting too, so neither holds its caller (the destructor among them) for the full poll.
        if (socket_closes_.load() != closes_before || !reconnect_running_.load() ||
            waits_cancelled_.load()) {
            break;
        }
        std::this_thread::sleep_for(timings_.connect_poll_interval);
    }
    if (!open) return fail("[TTS ByteDance] WebSocket 连接超时", true);
    if (!Send(kStartConnection, "", "{}"))
        return fail("[TTS ByteDance] StartConnection 失败", true);
    TALVEN_TEST_POINT("tts.before_connection_started");
    bool refused = false;
    if (!WaitForMessage(kFullServerResponse, kConnectionStarted, timings_.connection_started_wait,
                        &refused)) {
        return fail(refused ? "[TTS ByteDance] connection refused by the service (ConnectionFailed)"
                            : "[TTS ByteDance] 等待 ConnectionStarted 超时",
                    true);
    }
    connected_.store(true);
    receiving_.store(true);
    StartReceiveThread();
    return true;
}

bool TTSWrapperByteDance::EnsureConnected() {
    bool open = false;
    {
        std::lock_guard lock(connect_mutex_);
        {
            std::lock_guard socket_lock(socket_mutex_);
            if (socket_ && socket_->IsConnected() && connected_.load()) return true;
        }
        ResetConnection();
        open = OpenConnection(false);
    }
    NotifyLink();
    return open;
}

void TTSWrapperByteDance::RetireConnectionEpoch() {
    {
        std::lock_guard lock(incoming_mutex_);
        connection_epoch_.fetch_add(1);
    }
    audio_room_cv_.notify_all();
}

void TTSWrapperByteDance::ResetConnection() {
    RetireConnectionEpoch();
    {
        // A fresh connection has no session open.
        std::lock_guard lock(incoming_mutex_);
        session_active_.store(false);
        session_started_.store(false);
        session_open_on_wire_.store(false);
    }
    session_cv_.notify_all();
    connected_.store(false);
    CloseAudio();
    // Not joined here: the receive thread may be the caller, or be inside a callback that waits
    // for this connection to be set up. It ends on its own and is joined later.
    StopReceiveThread();
    teardown_.store(true);
    if (Socket socket = TakeSocket()) socket->Disconnect();
    teardown_.store(false);
    std::lock_guard lock(incoming_mutex_);
    incoming_.clear();
    incoming_audio_bytes_ = 0;
}

// Returns false without a socket or when the client refuses the frame. True does not mean it has
// been sent, as frames may still be queued.
bool TTSWrapperByteDance::Send(std::int32_t event, const std::string& session_id,
                               const std::string& json) {
    const std::vector<std::uint8_t> frame = EncodeMessage(ClientEvent(event, session_id, json));
    std::lock_guard lock(socket_mutex_);
    return socket_ && socket_->SendBinary(frame);
}

// Builds the payload for starting a session, where text is null and left out, and for a task
// request, where it holds the words to speak. The context is read at each call, so a change
// applies from the next request on.
std::string TTSWrapperByteDance::BuildSessionJson(std::int32_t event, const std::string* text) {
    Json::Value additions(Json::objectValue);
    {
        std::lock_guard lock(context_mutex_);
        if (!context_text_.empty()) additions["context_texts"].append(context_text_);
    }
    additions["disable_markdown_filter"] = true;
    additions["use_tag_parser"] = true;

    Json::Value request(Json::objectValue);
    request["user"]["uid"] = platform::NewUuid();
    request["namespace"] = "BidirectionalTTS";
    request["event"] = event;
    Json::Value& params = request["req_params"];
    params["speaker"] = voice_type_;
    if (text) params["text"] = *text;
    params["audio_params"]["format"] = "pcm";
    params["audio_params"]["sample_rate"] = kSampleRate;
    params["audio_params"]["enable_timestamp"] = true;
    // The additions go in as a string holding JSON, not as a nested object, so they are serialized
    // on their own first.
    params["additions"] = WithoutLineFeed(WriteJson(additions));
    return WithoutLineFeed(WriteJson(request));
}

bool TTSWrapperByteDance::WaitForMessage(std::uint8_t type, std::int32_t event,
                                         std::chrono::milliseconds timeout, bool* refused) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || waits_cancelled_.load()) return false;
        TTSMessage frame;
        if (!PopMessage(frame,
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now))) {
            continue;
        }
        if (frame.message_type == type && frame.event == event) return true;
        if (frame.message_type == kFullServerResponse && frame.event == kConnectionFailed) {
            Log(LogLevel::WARN,
                "[TTS ByteDance] ConnectionFailed: ", DescribeStatus(frame.payload));
            if (refused) *refused = true;
            return false;
        }
        if (frame.message_type == kTextMessage) {
            if (LogTextMessage(frame)) return false;
            continue;
        }
        if (frame.message_type == kErrorResponse) {
            if (frame.error_code != kSilentErrorCode) {
                Log(LogLevel::ERROR, "[TTS ByteDance] 收到错误: ", DescribeMessage(frame));
            }
            return false;
        }
    }
}

std::string TTSWrapperByteDance::CurrentSessionId() {
    std::lock_guard lock(session_id_mutex_);
    return session_id_;
}

void TTSWrapperByteDance::OnServerResponse(const std::string& text) {
    if (text == kDone) {
        const bool text_lost = reply_text_lost_.exchange(false);
        const bool failed = reply_failed_.exchange(false);
        const bool session_ended = reply_session_ended_.exchange(false);
        const bool stopped = reply_stopped_.exchange(false);
        reply_open_.store(false);
        if (session_active_.load()) {
            player_.StartWaitingForCompletion();
            QueueFinishTask(CurrentSessionId());
        } else if (failed || session_ended) {
            // The round ends with what was heard; a session the service still holds open (an
            // error report is no end event) is finished, so the next one need not wait for it.
            player_.StartWaitingForCompletion();
            if (session_open_on_wire_.load()) QueueFinishTask(CurrentSessionId());
        } else if (text_lost) {
            // The connection went away under this reply; what did arrive still plays out.
            Log(LogLevel::WARN,
                "[TTS ByteDance] reply cut short by a lost connection, waiting for the audio "
                "already queued");
            CloseAudio();  // a session that never started ends here
            player_.StartWaitingForCompletion();
        } else if (stopped) {
            // Its session was cancelled, which ends its audio; a round waits for this.
            player_.StartWaitingForCompletion();
        }
        return;
    }
    if (text.empty()) return;
    if (reply_failed_.load()) {
        Log(LogLevel::WARN, "[TTS ByteDance] reply ended by a failed session, text dropped: '",
            PeerTextForLog(text), "'");
        return;
    }
    // A reply that got its "[done]" is closing: its session takes no more text, the next text
    // opens a new session once the finish has gone through.
    if (FinishPending()) WaitFinishIdle();
    if (!session_active_.load() && !StartSession(text)) return;
    if (!Send(kTaskRequest, CurrentSessionId(), BuildSessionJson(kTaskRequest, &text))) {
        Log(LogLevel::WARN, "[TTS ByteDance] 发送文本失败: ", PeerTextForLog(text));
    }
}

bool TTSWrapperByteDance::StartSession(const std::string& text) {
    if (reconnect_pending_.load()) {
        Log(LogLevel::WARN,
            "[TTS ByteDance] OnServerResponse dropped: auto-reconnect in progress, text='",
            PeerTextForLog(text), "'");
        reply_text_lost_.store(true);
        return false;
    }
    WaitFinishIdle();
    if (!EnsureConnected()) {
        Log(LogLevel::ERROR, "[TTS ByteDance] 无法建立连接");
        reply_text_lost_.store(true);
        return false;
    }
    // One session at a time: the previous one must have ended on this connection, else a fresh
    // connection carries the new one. One that reported an error is finished first.
    if (session_unfinished_.exchange(false) && session_open_on_wire_.load()) {
        Send(kFinishSession, CurrentSessionId(), "{}");
    }
    if (!WaitForSession([this] { return !session_open_on_wire_.load(); },
                        timings_.previous_session_wait)) {
        if (waits_cancelled_.load()) return false;
        Log(LogLevel::WARN,
            "[TTS ByteDance] previous session has not ended, replacing the connection");
        connected_.store(false);
        if (!EnsureConnected()) {
            Log(LogLevel::ERROR, "[TTS ByteDance] 无法建立连接");
            reply_text_lost_.store(true);
            return false;
        }
    }
    reply_stopped_.store(false);  // the text goes on in a session of its own
    const std::string id = platform::NewUuid();
    {
        std::lock_guard lock(session_id_mutex_);
        session_id_ = id;
    }
    OpenAudio(id);
    {
        std::lock_guard lock(incoming_mutex_);
        session_started_.store(false);
        session_failed_.store(false);
        session_unfinished_.store(false);
        session_open_on_wire_.store(true);
        session_starting_ = true;
        start_cancelled_ = false;
        cancel_when_started_.clear();
    }
    reply_open_.store(true);
    if (!Send(kStartSession, id, BuildSessionJson(kStartSession, nullptr))) {
        Log(LogLevel::ERROR, "[TTS ByteDance] StartSession 失败");
        {
            std::lock_guard lock(incoming_mutex_);
            session_starting_ = false;
            session_open_on_wire_.store(false);
        }
        reply_text_lost_.store(true);
        return false;
    }
    const bool answered = WaitForSession(
        [this] { return session_started_.load() || session_failed_.load() || start_cancelled_; },
        timings_.session_started_wait);
    bool cancel_now = false;
    bool cancelled;
    {
        std::lock_guard lock(incoming_mutex_);
        session_starting_ = false;
        cancelled = start_cancelled_;
        if (cancelled && !session_failed_.load()) {
            // Stopped while starting: cancelled now if it has started, else as soon as it does.
            if (session_started_.load()) {
                cancel_now = true;
            } else {
                cancel_when_started_ = id;
            }
        }
    }
    if (cancelled) {
        reply_open_.store(false);
        if (cancel_now) {
            Log(LogLevel::DEBUG, "[TTS ByteDance] Canceling session due to Stop");
            Send(kCancelSession, id, "{}");
        }
        return false;
    }
    if (session_failed_.load()) {
        // Logged with the service's reason when it came. This text is lost; whether the reply
        // goes on in a new session is the failure's to say.
        return false;
    }
    if (!answered) {
        Log(LogLevel::ERROR, "[TTS ByteDance] 等待 SessionStarted 超时");
        Log(LogLevel::WARN, "[TTS ByteDance] 重置连接状态以便重试");
        connected_.store(false);
        reply_text_lost_.store(true);
        return false;
    }
    // A session that starts carries this reply on; only its own loss counts from here.
    reply_text_lost_.store(false);
    session_active_.store(true);
    return true;
}

void TTSWrapperByteDance::Stop() {
    Log(LogLevel::DEBUG, "[TTS ByteDance] Stop called");
    // Silent from here on, before waiting for anything: what is queued goes, and frames of this
    // reply still on their way are dropped when they arrive.
    if (reply_open_.load()) reply_stopped_.store(true);
    CloseAudio();
    player_.Stop();
    {
        // A first text waiting for SessionStarted sends no text into the session it opens; a
        // finish task waiting for the rest of a reply waits no longer: its session is cancelled
        // below.
        std::lock_guard lock(incoming_mutex_);
        if (session_starting_) start_cancelled_ = true;
        finish_interrupted_ = true;
    }
    session_cv_.notify_all();
    audio_room_cv_.notify_all();
    WaitFinishIdle();
    {
        std::lock_guard lock(incoming_mutex_);
        finish_interrupted_ = false;
    }
    if (session_active_.load()) {
        Log(LogLevel::DEBUG, "[TTS ByteDance] Canceling session due to Stop");
        Send(kCancelSession, CurrentSessionId(), "{}");
        if (!WaitForSession([this] { return !session_active_.load(); },
                            timings_.session_canceled_wait)) {
            Log(LogLevel::WARN, "[TTS ByteDance] 等待 SessionCanceled 超时，强制清理状态");
        }
    } else if (const std::string id = FinishingSessionOnWire(); !id.empty()) {
        // Its finish wait ran out while the service still speaks it: cancelled too, so that the
        // next reply need not wait for the rest of this one.
        Log(LogLevel::DEBUG, "[TTS ByteDance] Canceling session due to Stop");
        Send(kCancelSession, id, "{}");
        if (!WaitForSession(
                [this, &id] { return !session_open_on_wire_.load() || CurrentSessionId() != id; },
                timings_.session_canceled_wait)) {
            Log(LogLevel::WARN, "[TTS ByteDance] 等待 SessionCanceled 超时，强制清理状态");
        }
    }
    session_active_.store(false);
    session_started_.store(false);
    reply_text_lost_.store(false);
    reply_failed_.store(false);
    reply_session_ended_.store(false);
    reply_open_.store(false);
    first_audio_seen_.store(false);
    Log(LogLevel::DEBUG, "[TTS ByteDance] Stop completed");
}

std::string TTSWrapperByteDance::FinishingSessionOnWire() {
    std::lock_guard lock(incoming_mutex_);
    // Not one still starting, nor one stopped while starting (the starting text cancels it, at
    // once or when it starts), nor one in error (finished before the next session starts).
    if (!session_open_on_wire_.load() || session_active_.load() || session_starting_ ||
        start_cancelled_ || session_unfinished_.load()) {
        return {};
    }
    return CurrentSessionId();
}

void TTSWrapperByteDance::SetContextText(const std::string& text) {
    std::lock_guard lock(context_mutex_);
    context_text_ = text;
}

void TTSWrapperByteDance::SetAudioStartCallback(std::function<void()> callback) {
    std::lock_guard lock(callbacks_mutex_);
    audio_start_callback_ = std::move(callback);
}

void TTSWrapperByteDance::SetLinkCallback(std::function<void()> callback) {
    std::lock_guard lock(callbacks_mutex_);
    link_callback_ = std::move(callback);
}

void TTSWrapperByteDance::NotifyLink() {
    std::function<void()> callback;
    {
        std::lock_guard lock(callbacks_mutex_);
        callback = link_callback_;
    }
    if (!callback) return;
    try {
        callback();
    } catch (...) {
        Log(LogLevel::ERROR, "[TTS ByteDance] link callback threw");
    }
}

void TTSWrapperByteDance::SetPlaybackCompleteCallback(std::function<void()> callback) {
    {
        std::lock_guard lock(callbacks_mutex_);
        playback_complete_callback_ = std::move(callback);
    }
    // The player gets a forwarder that looks up the current callback when playback completes. It
    // is copied and called outside the lock, so it may replace the callback itself without a
    // deadlock.
    player_.SetCompletionCallback([this] {
        std::function<void()> forward;
        {
            std::lock_guard lock(callbacks_mutex_);
            forward = playback_complete_callback_;
        }
        if (forward) forward();
    });
}

void TTSWrapperByteDance::OpenAudio(const std::string& session_id) {
    std::lock_guard lock(audio_mutex_);
    audio_session_ = session_id;
    audio_open_ = true;
    audio_give_up_at_ns_.store(0);
    // The reply's completion wait now waits for this session's audio to end.
    player_.BeginAudio(PCMPlayer::Source::kSpeech);
}

// The one place where a session's audio ends (finished, cancelled, failed, connection lost,
// Stop): from here the player's completion wait needs only the queue and the device.
void TTSWrapperByteDance::CloseAudio() {
    {
        std::lock_guard lock(audio_mutex_);
        audio_open_ = false;
        audio_give_up_at_ns_.store(0);
        player_.EndOfAudio(PCMPlayer::Source::kSpeech);
    }
    // A delivery held back for the player needs not wait for audio that will be dropped.
    audio_room_cv_.notify_all();
}

void TTSWrapperByteDance::ArmAudioGiveUp(const std::string& session_id) {
    {
        std::lock_guard lock(audio_mutex_);
        if (!audio_open_ || audio_session_ != session_id) return;
        audio_give_up_at_ns_.store(SteadyNowNs() + AudioGiveUpNs());
    }
    // The receive thread times its wait by this deadline.
    incoming_cv_.notify_all();
}

std::int64_t TTSWrapperByteDance::AudioGiveUpNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.audio_give_up).count();
}

void TTSWrapperByteDance::PlayAudio(const TTSMessage& frame) {
    if (frame.payload.empty()) return;
    bool first;
    {
        // Checked and queued under one lock, so that nothing gets past a Stop.
        std::lock_guard lock(audio_mutex_);
        if (!audio_open_) return;
        if (!frame.session_id.empty() && frame.session_id != audio_session_) return;
        first = !first_audio_seen_.exchange(true);
        player_.Enqueue(frame.payload.data(), frame.payload.size());
        // Audio still coming after FinishSession keeps the session's audio alive.
        if (audio_give_up_at_ns_.load() != 0) {
            audio_give_up_at_ns_.store(SteadyNowNs() + AudioGiveUpNs());
        }
    }
    if (first) FireAudioStart();
}

// Shares its flag with PlayAudio, so the start callback fires once, whichever source is heard
// first.
void TTSWrapperByteDance::NoteAudio() {
    if (!first_audio_seen_.exchange(true)) FireAudioStart();
}

void TTSWrapperByteDance::FireAudioStart() {
    std::function<void()> callback;
    {
        std::lock_guard lock(callbacks_mutex_);
        callback = audio_start_callback_;
    }
    if (callback) callback();
}

// Plays 16-bit samples supplied by the caller. A buffer without an audible sample is dropped and
// still reported as success: values up to 50 either way count as silent, and a single 51 lets the
// whole buffer through.
bool TTSWrapperByteDance::FeedPCM(const void* samples, std::size_t bytes) {
    if (!samples || bytes < 2) return true;
    const auto* data = static_cast<const std::uint8_t*>(samples);
    bool audible = false;
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        std::int16_t sample;
        // Copied bytewise because the caller's buffer need not be aligned for 16-bit access.
        std::memcpy(&sample, data + i, sizeof sample);
        if (sample > kAudibleMagnitude || sample < -kAudibleMagnitude) {
            audible = true;
            break;
        }
    }
    if (!audible) return true;
    NoteAudio();
    return player_.Enqueue(samples, bytes);
}

}  // namespace talven
