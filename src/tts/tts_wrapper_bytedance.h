// TTSWrapperByteDance: the speech synthesis client. One long-lived TLS WebSocket connection to
// the service carries one synthesis session per spoken reply; the reply's text is streamed into
// it piece by piece and the PCM that comes back plays through the client's own PCMPlayer.
//
// Threads: besides the socket's two, a receive thread (frames to audio and session state), a
// finish worker (closes sessions in order without blocking the caller) and a reconnect thread
// (restores the connection after an unexpected close, with backoff). Initialize, OnServerResponse
// and Stop block the calling thread for bounded times (connection set-up, SessionStarted, the
// previous session's finish, a cancel). The audio-start callback runs on the receive thread or
// the FeedPCM caller; the playback-complete callback on the player's completion thread. Every
// operation but the destructor may be called from inside these callbacks: on the receive thread
// the waits handle the incoming frames themselves, and a receive thread that a reconnection
// replaces from its own callback is joined later.
//
// Audio plays only for the current session while it is open: Stop closes it at once, and frames
// of a finished, cancelled or other session are dropped. Session events that name another
// session than the current one change nothing. A session's audio ends in CloseAudio alone: at
// its end event (finished, cancelled, failed), at Stop, when the connection goes, or when none
// has come for audio_give_up after FinishSession.
//
// One session at a time on a connection: a new StartSession goes out only once the previous
// session has ended, or on a fresh connection. A session that fails (SessionFailed) ends its
// reply: the rest of that reply's text is dropped and its "[done]" still arms the completion
// wait. An error report (an error frame, or an error in a text message) ends only the session:
// it is finished, and the reply's next text opens a new one.
//
// While more than max_buffered_audio waits to be played the message handler holds the socket's
// delivery, so the socket stops being read and memory stays bounded under a flood.
#pragma once

#include "audio/pcm_player.h"
#include "net/websocket_types.h"
#include "tts/tts_message.h"
#include "util/retired_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talven {

namespace net {
class WebSocketClientLws;
}

// Where the service lives: TALVEN_TTS_HOST ("host" or "host:port"), else the public service;
// TLS always, port 443 unless given. The resource id names the family of voices the speaker
// belongs to: TALVEN_TTS_RESOURCE_ID, else "seed-tts-2.0".
struct TTSEndpoint {
    std::string host;
    int port = 443;
    std::string resource_id = "seed-tts-2.0";
};
TTSEndpoint TTSEndpointFromEnvironment();

// Waits of the client; the defaults are the production values.
struct TTSTimings {
    std::chrono::milliseconds connection_started_wait{10000};
    std::chrono::milliseconds session_started_wait{5000};
    std::chrono::milliseconds session_finished_wait{5000};
    std::chrono::milliseconds session_canceled_wait{1000};
    // A new session waits this long for the previous one to end before the connection is
    // replaced instead.
    std::chrono::milliseconds previous_session_wait{5000};
    // After FinishSession the session's audio is given up once none has come for this long.
    std::chrono::milliseconds audio_give_up{10000};
    // The socket is not read while more audio than this waits to be played.
    std::chrono::milliseconds max_buffered_audio{3000};
    std::chrono::milliseconds connect_poll_interval{100};
    int connect_polls = 50;
    std::chrono::milliseconds backoff_base{500};
    std::chrono::milliseconds backoff_cap{10000};
    net::WebSocketTiming socket;
};

class TTSWrapperByteDance {
  public:
    explicit TTSWrapperByteDance(TTSTimings timings = {},
                                 TTSEndpoint endpoint = TTSEndpointFromEnvironment());
    ~TTSWrapperByteDance();
    TTSWrapperByteDance(const TTSWrapperByteDance&) = delete;
    TTSWrapperByteDance& operator=(const TTSWrapperByteDance&) = delete;

    // Opens the long connection and completes its handshake; null pointers count as empty.
    bool Initialize(const char* appid, const char* access_token, const char* voice_type);
    // A piece of the reply's text, or "[done]" to end the reply.
    void OnServerResponse(const std::string& text);
    // Silences the reply at once, then cancels an open session, also one whose FinishSession has
    // gone out while the service still speaks it (its finish is not waited out); waits for the
    // cancel at most session_canceled_wait.
    void Stop();
    // Ends every wait of the client for the service at once, and every later one: its owner is
    // being torn down and waits for its threads, one of which (a host callback among them) may be
    // inside a wait for a session that never starts. Only the destructor's own bounded goodbye
    // still waits.
    void CancelWaits();
    void SetContextText(const std::string& text);
    void SetAudioStartCallback(std::function<void()> callback);
    void SetPlaybackCompleteCallback(std::function<void()> callback);
    // Called whenever the long connection may have come up or gone down (IsLinkUp tells which):
    // on the thread that set it up (Initialize's, EnsureConnected's caller, the reconnect thread)
    // or on the socket's service thread after an unexpected close, without the client's locks.
    void SetLinkCallback(std::function<void()> callback);
    // The long connection is open and its handshake (ConnectionStarted) done.
    bool IsLinkUp() const { return connected_.load(); }
    void ResetFirstAudio() { first_audio_seen_.store(false); }
    // Plays 48 kHz mono 16-bit samples once any of them is audible (magnitude above 50).
    bool FeedPCM(const void* samples, std::size_t bytes);
    PCMPlayer& GetPCMPlayer() { return player_; }
    bool EnsureConnected();

    // A session is open, for tests.
    bool IsSessionActive() const { return session_active_.load(); }

  private:
    using Socket = std::unique_ptr<net::WebSocketClientLws>;

    // Connection set-up: a fresh socket, StartConnection, ConnectionStarted, the receive thread.
    bool OpenConnection(bool log_failures);
    Socket NewSocket(const std::string& connect_id);
    void ResetConnection();
    Socket TakeSocket();

    bool Send(std::int32_t event, const std::string& session_id, const std::string& json);
    std::string BuildSessionJson(std::int32_t event, const std::string* text);
    // Connection set-up only. `refused`: set when the service answered ConnectionFailed.
    bool WaitForMessage(std::uint8_t type, std::int32_t event, std::chrono::milliseconds timeout,
                        bool* refused = nullptr);
    // Opens the session of a reply's first text; false when the text cannot go out.
    bool StartSession(const std::string& text);
    void RetireConnectionEpoch();
    // Logs a text message of the service; true when it reports an error.
    bool LogTextMessage(const TTSMessage& frame);
    bool PopMessage(TTSMessage& out, std::chrono::milliseconds timeout);
    // The session whose FinishSession went out and whose end has not come; empty when none.
    std::string FinishingSessionOnWire();
    // Waits on the session condition until `done` holds or the timeout passes.
    bool WaitForSession(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    std::string CurrentSessionId();

    void OnSocketMessage(const std::vector<std::uint8_t>& bytes, std::uint64_t epoch);
    // More than max_buffered_audio waits to be played (queued here or in the player); the
    // message handler holds the socket's delivery meanwhile. incoming_mutex_ held.
    bool AudioBackloggedLocked();
    TTSMessage TakeFrontLocked();  // incoming_mutex_ held, queue not empty
    // A failure of the current session: SessionFailed or ConnectionFailed (`ends_reply`), or an
    // error report in a frame or a text message, after which the reply goes on in a new session.
    void FailSession(bool ended_on_wire, bool ends_reply);
    void GiveUpAudioIfSilent();
    void OnSocketClose(bool client_initiated, std::uint16_t code, const std::string& reason);
    // Receive threads are started, stopped and joined under connect_mutex_ (the destructor
    // joins the last ones). Stopping never joins: the thread may be the caller.
    void StartReceiveThread();
    void StopReceiveThread();
    void JoinAllReceivers();
    void ReceiveLoop(std::uint64_t generation, RetiredThreads::FinishedFlag ended);
    bool ReceiverCurrent(std::uint64_t generation) const;
    bool OnReceiveThread() const;
    void HandleFrame(const TTSMessage& frame);
    // On the receive thread a wait cannot rely on that thread: it handles frames itself.
    void HandleFramesFor(std::chrono::milliseconds timeout, std::uint64_t generation);
    // Takes a frame only while `generation` is the current receive generation.
    bool PopOwnFrame(TTSMessage& out, std::chrono::milliseconds timeout, std::uint64_t generation);
    void PlayAudio(const TTSMessage& frame);
    void OpenAudio(const std::string& session_id);
    void CloseAudio();
    // After FinishSession: the session's audio ends once none has come for audio_give_up.
    void ArmAudioGiveUp(const std::string& session_id);
    std::int64_t AudioGiveUpNs() const;
    void NoteAudio();
    void FireAudioStart();
    void NotifyLink();

    void FinishLoop();
    void QueueFinishTask(const std::string& session_id);
    void WaitFinishIdle();
    bool FinishPending();
    void StopFinishWorker();

    void ReconnectLoop();
    void StartReconnectThread();
    void StopReconnectThread();

    const TTSTimings timings_;
    const TTSEndpoint endpoint_;

    std::string appid_;
    std::string access_token_;
    std::string voice_type_;

    std::mutex context_mutex_;
    std::string context_text_;

    // Serialises connection set-up and teardown between the host and the reconnect thread.
    std::mutex connect_mutex_;
    std::mutex socket_mutex_;  // guards socket_
    Socket socket_;

    std::atomic<bool> connected_{false};
    // Closes this client did not ask for, counted so a connection set-up can tell that its
    // attempt has already failed.
    std::atomic<std::uint64_t> socket_closes_{0};
    std::mutex session_id_mutex_;
    std::string session_id_;  // guarded by session_id_mutex_
    std::atomic<bool> session_active_{false};
    std::atomic<bool> session_started_{false};
    // The current session is open on the service: StartSession sent, no end event yet (flags
    // under incoming_mutex_, so that waiters miss no change).
    std::atomic<bool> session_open_on_wire_{false};
    std::atomic<bool> session_failed_{false};
    // A first text waits for SessionStarted; Stop during that wait cancels the session, at once
    // or as soon as it starts.
    bool session_starting_ = false;    // guarded by incoming_mutex_
    bool start_cancelled_ = false;     // guarded by incoming_mutex_
    std::string cancel_when_started_;  // guarded by incoming_mutex_
    // Stop is waiting for the finish worker: a finish task stops waiting for its session's end.
    bool finish_interrupted_ = false;  // guarded by incoming_mutex_
    // The reply has text in a session and no "[done]" yet; a failure while it is set ends it.
    std::atomic<bool> reply_open_{false};
    std::atomic<bool> reply_failed_{false};
    // An error report ended the reply's session; the reply itself goes on.
    std::atomic<bool> reply_session_ended_{false};
    // The session in error is still open on the service and no FinishSession has gone out for it.
    std::atomic<bool> session_unfinished_{false};
    // Stop cut the reply off before its "[done]": that "[done]" finds no session and still ends
    // the reply, with what was heard.
    std::atomic<bool> reply_stopped_{false};
    // Raised for every connection set up or torn down: a socket's deliveries stop holding back
    // once their connection is not the current one.
    std::atomic<std::uint64_t> connection_epoch_{0};
    std::condition_variable audio_room_cv_;  // waited on with incoming_mutex_
    std::size_t incoming_audio_bytes_ = 0;   // guarded by incoming_mutex_
    // Steady-clock time after which the finishing session's audio is given up; 0 when none is
    // finishing.
    std::atomic<std::int64_t> audio_give_up_at_ns_{0};
    // Text of the current reply was lost to a failed or dropped connection: its "[done]" may find
    // no session, and must still arm the completion wait so the reply ends.
    std::atomic<bool> reply_text_lost_{false};
    std::condition_variable session_cv_;  // waited on with incoming_mutex_
    // Set by CancelWaits under incoming_mutex_, so that no wait misses it.
    std::atomic<bool> waits_cancelled_{false};

    std::mutex incoming_mutex_;
    std::condition_variable incoming_cv_;
    std::deque<TTSMessage> incoming_;

    // The receive loop of generation N runs while receiving_ is set and the generation is N.
    std::thread receiver_;  // guarded by connect_mutex_
    RetiredThreads::FinishedFlag receiver_ended_;
    RetiredThreads retired_receivers_;
    std::atomic<std::uint64_t> receive_generation_{0};
    std::atomic<bool> receiving_{false};

    // Which session's audio may play; closed by Stop and by the end of that session.
    std::mutex audio_mutex_;
    std::string audio_session_;  // guarded by audio_mutex_
    bool audio_open_ = false;    // guarded by audio_mutex_

    std::mutex finish_mutex_;
    std::condition_variable finish_cv_;
    std::condition_variable finish_idle_cv_;
    std::deque<std::function<void()>> finish_tasks_;
    bool finish_running_ = false;
    bool finish_busy_ = false;
    std::thread finish_thread_;

    std::mutex reconnect_mutex_;
    std::condition_variable reconnect_cv_;
    std::atomic<bool> reconnect_running_{false};
    std::atomic<bool> reconnect_pending_{false};
    std::atomic<bool> teardown_{false};
    int reconnect_attempt_ = 0;  // guarded by reconnect_mutex_
    std::thread reconnect_thread_;

    std::mutex callbacks_mutex_;
    std::function<void()> audio_start_callback_;
    std::function<void()> playback_complete_callback_;
    std::function<void()> link_callback_;
    std::atomic<bool> first_audio_seen_{false};

    // Declared last, so destroyed first: its threads call the completion forwarder above until
    // the player is gone.
    PCMPlayer player_;
};

}  // namespace talven
