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
// session than the current one change nothing.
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
// TLS always, port 443 unless given.
struct TTSEndpoint {
    std::string host;
    int port = 443;
};
TTSEndpoint TTSEndpointFromEnvironment();

// Waits of the client; the defaults are the production values.
struct TTSTimings {
    std::chrono::milliseconds connection_started_wait{10000};
    std::chrono::milliseconds session_started_wait{5000};
    std::chrono::milliseconds session_finished_wait{5000};
    std::chrono::milliseconds session_canceled_wait{1000};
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
    // Silences the reply at once, then cancels an open session.
    void Stop();
    // Ends every wait of the client for the service at once, and every later one: its owner is
    // being torn down and waits for its threads, one of which (a host callback among them) may be
    // inside a wait for a session that never starts. Only the destructor's own bounded goodbye
    // still waits.
    void CancelWaits();
    void SetContextText(const std::string& text);
    void SetAudioStartCallback(std::function<void()> callback);
    void SetPlaybackCompleteCallback(std::function<void()> callback);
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
    bool WaitForMessage(std::uint8_t type, std::int32_t event, std::chrono::milliseconds timeout);
    bool PopMessage(TTSMessage& out, std::chrono::milliseconds timeout);
    // Waits on the session condition until `done` holds or the timeout passes.
    bool WaitForSession(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    std::string CurrentSessionId();

    void OnSocketMessage(const std::vector<std::uint8_t>& bytes);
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
    void HandleFramesFor(std::chrono::milliseconds timeout);
    void PlayAudio(const TTSMessage& frame);
    void OpenAudio(const std::string& session_id);
    void CloseAudio();
    void NoteAudio();
    void FireAudioStart();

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
    std::atomic<bool> first_audio_seen_{false};

    // Declared last, so destroyed first: its threads call the completion forwarder above until
    // the player is gone.
    PCMPlayer player_;
};

}  // namespace talven
