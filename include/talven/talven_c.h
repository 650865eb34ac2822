/* TALVEN voice assistant: a flat C interface, for C hosts and foreign-function interfaces.
 *
 * It is the same for every compiler, so it is also the interface for Windows hosts built with
 * MinGW: IVoiceHelper's virtual table on Windows has the layout of Microsoft's C++ ABI, which
 * MinGW's C++ does not share (see <talven/voice_helper.h>).
 *
 * Every function mirrors one IVoiceHelper operation of <talven/voice_helper.h> with the same
 * meaning and the same thread contract (see that header): the thread that calls talven_create
 * owns the assistant's message window, pumps it with TalvenDispatchMessages and is the thread
 * that calls talven_destroy; callbacks run on the library's threads and must not call
 * talven_destroy.
 *
 * Truth values are int: 0 false, any other value true; results are 0 or 1.
 * A null helper is never dereferenced: the call logs a warning and returns the documented failure
 * result (0, -1 or -1.0f); functions without a result do nothing. No exception leaves a call.
 */
#ifndef TALVEN_TALVEN_C_H
#define TALVEN_TALVEN_C_H

#include <talven/voice_helper.h>

/* The assistant itself: the same object as the IVoiceHelper a C++ host holds. */
typedef struct TalvenHelper TalvenHelper;

/* RTC settings for talven_initialize_rtc; the same fields as RTCConfig. */
typedef struct TalvenRTCConfig {
    const char* app_id;
    const char* reserved;
    const char* room_id;
    const char* uid;
    const char* token;
    const char* vek_id;
    const char* game_id;
    const char* account_type;
    const char* stop_voice_chat_url;
} TalvenRTCConfig;

/* AI settings for talven_set_ai_config; the same fields as AIConfig. */
typedef struct TalvenAIConfig {
    const char* language;
    const char* llm_endpoint;
    const char* llm_option_text;
    float llm_option_real;
    int llm_option_int;
    const char* tts_voice;
    float tts_option_real;
} TalvenAIConfig;

typedef struct TalvenOpenAPIAuth {
    const char* credential1;
    const char* credential2;
} TalvenOpenAPIAuth;

typedef struct TalvenRoundLatency {
    long long first_token_ms; /* query sent -> first answer piece; -1 if not measured */
    long long first_audio_ms; /* query sent -> first audio frame played; -1 if none */
    long long round_ms; /* query sent -> round over (back to waiting/closed); -1 while running */
    unsigned long long round; /* number of the round these figures belong to; 0: none yet */
} TalvenRoundLatency;

/* Gaps in the sound this process played, summed over its outputs since it started. */
typedef struct TalvenAudioUnderruns {
    unsigned long long endpoint_underruns; /* times the device buffer ran dry inside sound */
    unsigned long long endpoint_gap_us;    /* estimated time the device played no data then */
    unsigned long long starvations; /* zeros written between pieces of one stretch of audio */
    unsigned long long starved_us;  /* their length */
    int buffer_ms; /* device buffer of the latest output opened; grows on repeated underruns */
    int jitter_ms; /* audio queued before a new stretch starts to play */
} TalvenAudioUnderruns;

#ifdef __cplusplus
extern "C" {
#endif

/* A new assistant (as CreateVoiceHelper), or null when it could not be built. */
TALVEN_API TalvenHelper* talven_create(void);
/* Destroys the assistant on the thread that created it; null is accepted. */
TALVEN_API void talven_destroy(TalvenHelper* helper);

/* States 0 Closed .. 4 TTSPlaying; -1 for a null helper. */
TALVEN_API int talven_get_state(TalvenHelper* helper);
TALVEN_API void talven_set_state_changed_callback(TalvenHelper* helper,
                                                  StateChangedCallback callback, void* user_data);
TALVEN_API void talven_set_tts_complete_callback(TalvenHelper* helper, TTSCompleteCallback callback,
                                                 void* user_data);
TALVEN_API int talven_initialize_rtc(TalvenHelper* helper, const TalvenRTCConfig* config);
TALVEN_API void talven_set_ai_config(TalvenHelper* helper, const TalvenAIConfig* config);
TALVEN_API void talven_set_openapi_auth(TalvenHelper* helper, const TalvenOpenAPIAuth* auth);
TALVEN_API void talven_update_auth_token(TalvenHelper* helper, const char* token);
TALVEN_API int talven_initialize_tts(TalvenHelper* helper, const char* appid,
                                     const char* access_token, const char* voice_type);
TALVEN_API void talven_send_text_to_tts(TalvenHelper* helper, const char* json);
TALVEN_API int talven_play_mp3_file(TalvenHelper* helper, const char* path);
TALVEN_API int talven_initialize_llm(TalvenHelper* helper, const char* host, int port,
                                     const char* path, const char* auth_token, int use_ssl);
TALVEN_API int talven_send_query_to_llm(TalvenHelper* helper, const char* json);
TALVEN_API int talven_send_query_with_image_to_llm(TalvenHelper* helper, const char* query,
                                                   const char* image_base64, const char* filename,
                                                   const char* session_id);
TALVEN_API void talven_on_wake_event(TalvenHelper* helper, int silent);
TALVEN_API void talven_on_manual_close(TalvenHelper* helper);
TALVEN_API void talven_set_asr_callback(TalvenHelper* helper, ASRCallback callback,
                                        void* user_data);
TALVEN_API void talven_set_llm_callback(TalvenHelper* helper, LLMCallback callback,
                                        void* user_data);
TALVEN_API void talven_stop_tts(TalvenHelper* helper);
TALVEN_API void talven_set_microphone_muted(TalvenHelper* helper, int muted);
TALVEN_API int talven_is_microphone_muted(TalvenHelper* helper);
/* -1: no active capture device (or a null helper); 0: muted; 1: live. */
TALVEN_API int talven_get_microphone_state(TalvenHelper* helper);
TALVEN_API void talven_set_vad_timeout_suppressed(TalvenHelper* helper, int suppressed);
TALVEN_API void talven_set_signal_suppressed(TalvenHelper* helper, const char* signal,
                                             int suppressed);
TALVEN_API void talven_cancel_pending_asr_merge(TalvenHelper* helper);
TALVEN_API void talven_set_remote_audio_muted(TalvenHelper* helper, int muted);
TALVEN_API void talven_set_log_callback(TalvenHelper* helper, LogCallback callback,
                                        void* user_data);
TALVEN_API void talven_set_voice_error_callback(TalvenHelper* helper, VoiceErrorCallback callback,
                                                void* user_data);
TALVEN_API void talven_set_tts_playback_done(TalvenHelper* helper, int done);
TALVEN_API int talven_set_output_volume(TalvenHelper* helper, float volume);
/* 0.0 .. 1.0; -1.0f for a null helper. */
TALVEN_API float talven_get_output_volume(TalvenHelper* helper);
TALVEN_API int talven_set_output_mute(TalvenHelper* helper, int mute);
TALVEN_API int talven_get_output_mute(TalvenHelper* helper);
TALVEN_API void talven_set_session_display_name(TalvenHelper* helper, const char* name);
TALVEN_API void talven_set_session_icon_path(TalvenHelper* helper, const char* path);

/* Figures of the latest round (finished or in progress). Returns 1 when filled, 0 otherwise. */
TALVEN_API int talven_get_round_latency(TalvenHelper* helper, TalvenRoundLatency* out);
/* The process's sound gaps (see TalvenAudioUnderruns). Returns 1 when filled, 0 otherwise. */
TALVEN_API int talven_get_audio_underruns(TalvenHelper* helper, TalvenAudioUnderruns* out);

/* ---- Connection status ------------------------------------------------------------------------
 * The state of the model and the speech connection, so that a host waits for "connected" before
 * it sends a query or speech text, and shows a lost connection, without reading the log.
 *
 * What each connection goes through:
 *   model  (talven_initialize_llm): CONNECTING when the call starts the client; CONNECTED when
 *          the WebSocket opens; RECONNECTING when an open connection is lost; CONNECTED again
 *          when a reconnection opens. The model client never gives up: a failed attempt (refused,
 *          unreachable, bad certificate ...) is retried with a backoff of 0.5 s growing to 10 s
 *          for as long as the client lives, so the state stays CONNECTING (never opened yet) or
 *          RECONNECTING (opened before), and each failed attempt reaches the voice-error callback
 *          as "WS_CONNECTION_ERROR". FAILED only when talven_initialize_llm could not start the
 *          first attempt (it then returns 0; nothing retries).
 *   speech (talven_initialize_tts): CONNECTING when the call starts; the call waits for the
 *          service (up to about 15 s) and ends in CONNECTED (returns 1) or FAILED (returns 0:
 *          refused, unreachable or no handshake in time; nothing retries). Once connected, a lost
 *          connection is RECONNECTING and the client retries with the same backoff until it is
 *          CONNECTED again.
 *   IDLE is the state before the first talven_initialize_* of that connection; no call closes a
 *   connection short of talven_destroy. A call refused for its arguments (a null host, appid or
 *   token) changes nothing. A new talven_initialize_* replaces the connection: it starts again
 *   from CONNECTING, and from then on nothing of the replaced client (not even an event already
 *   on its way) changes the state.
 *
 * Threads: the callback runs on the library thread that saw the change, never on a thread of
 * raised priority and never while the library holds a lock that a call of this interface needs:
 *   - model CONNECTED and RECONNECTING: the model connection's dispatch thread, the thread that
 *     delivers its answers, so CONNECTED arrives before any answer piece of that connection and
 *     RECONNECTING after its last (unless handed over as said below);
 *   - model CONNECTING and FAILED: the thread calling talven_initialize_llm, inside that call,
 *     CONNECTING before the connection attempt starts;
 *   - speech CONNECTING, CONNECTED and FAILED of talven_initialize_tts: the calling thread, inside
 *     that call; later changes: the speech connection's network thread (a lost connection), the
 *     speech reconnect thread, or the thread inside talven_send_text_to_tts when that call has to
 *     connect again (told once the call has let go of its locks, before it returns).
 * For one connection the calls never overlap and come in the order of the changes: a change made
 * while the callback for that connection is still running on another thread (or further up on
 * the same one) is delivered by that thread as soon as the callback returns, so it may then come
 * on that thread instead. The two connections' calls may run at the same time on two threads.
 *
 * Re-entry: every operation of this interface except talven_destroy may be called from inside
 * the callback (talven_get_connection_state, talven_send_query_to_llm, talven_initialize_llm,
 * talven_initialize_tts, talven_on_manual_close ...). A change caused by such a call is delivered
 * after the callback returns, never nested inside it.
 *
 * Teardown: nothing is called once talven_destroy has begun (a call already running finishes
 * before talven_destroy returns), and nothing after it returns. A C++ exception thrown by the
 * callback is caught and logged; it never reaches the library's threads.
 */

/* Which connection a status is about. */
typedef enum TalvenConnection {
    TALVEN_CONNECTION_MODEL = 0, /* the model WebSocket (talven_initialize_llm) */
    TALVEN_CONNECTION_SPEECH = 1 /* the speech-synthesis WebSocket (talven_initialize_tts) */
} TalvenConnection;

typedef enum TalvenConnectionState {
    TALVEN_CONNECTION_IDLE = 0,         /* not initialised, or closed by the host */
    TALVEN_CONNECTION_CONNECTING = 1,   /* first attempt (or a new Initialize*) in progress */
    TALVEN_CONNECTION_CONNECTED = 2,    /* open: queries / speech text can go out */
    TALVEN_CONNECTION_RECONNECTING = 3, /* was open, lost, the library is trying again */
    TALVEN_CONNECTION_FAILED = 4        /* gave up (or the attempt failed and nothing retries) */
} TalvenConnectionState;

typedef void (*TalvenConnectionCallback)(int connection, int state, void* user_data);

/* Current state of one connection; -1 for a null helper or an unknown connection. Never blocks.
   Any thread, inside callbacks too. It may show a change whose callback is still to come. */
TALVEN_API int talven_get_connection_state(TalvenHelper* helper, int connection);
/* Told of every change of either connection (one call per change, never the same state twice in a
   row for one connection). Null unregisters. Returns at once; any thread, inside callbacks too.
   A change is handed to the callback registered when it is delivered; a call already running
   may finish after the callback was replaced. Threads and re-entry: see above. */
TALVEN_API void talven_set_connection_callback(TalvenHelper* helper,
                                               TalvenConnectionCallback callback, void* user_data);

#ifdef __cplusplus
} /* extern "C" */

/* The handle of an assistant a C++ host already holds (from CreateVoiceHelper). */
inline TalvenHelper* talven_from_voice_helper(IVoiceHelper* helper) {
    return reinterpret_cast<TalvenHelper*>(helper);
}
#endif

#endif /* TALVEN_TALVEN_C_H */
