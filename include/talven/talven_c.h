/* TALVEN voice assistant: a flat C interface, for C hosts and foreign-function interfaces.
 *
 * It is the same for every compiler, so it is also the interface for Windows hosts built with
 * MinGW: IVoiceHelper's virtual table on Windows has the layout of Microsoft's C++ ABI, which
 * MinGW's C++ does not share (see <talven/voice_helper.h>).
 *
 * Every function mirrors one IVoiceHelper operation of <talven/voice_helper.h> with the same
 * meaning and the same thread contract (see that header): the thread that calls talven_create
 * owns the assistant's message window, pumps it with TalvenDispatchMessages (on Windows with
 * its own message loop) and is the thread that calls talven_destroy; callbacks run on the
 * library's threads and must not call talven_destroy.
 *
 * Truth values are int: 0 false, any other value true; results are 0 or 1. States, reasons, log
 * levels and microphone states are the enumerations TalvenState, TalvenStateReason,
 * TalvenLogLevel and TalvenMicrophoneState, passed as int.
 * A null helper is never dereferenced: the call logs a warning and returns the documented failure
 * result (0, -1 or -1.0f); functions without a result do nothing. No exception leaves a call.
 * Unless the operation's comment in <talven/voice_helper.h> says otherwise, a call returns at
 * once and may be made from any thread.
 */
#ifndef TALVEN_TALVEN_C_H
#define TALVEN_TALVEN_C_H

#include <talven/voice_helper.h>

/* The assistant itself: the same object as the IVoiceHelper a C++ host holds. */
typedef struct TalvenHelper TalvenHelper;

/* The configuration records of <talven/voice_helper.h> under the names C hosts have used; the
 * same types, so the same layout. Macros rather than typedefs: C hosts also wrote the struct
 * tags (`struct TalvenRTCConfig`), which a typedef cannot name. */
#define TalvenRTCConfig RTCConfig
#define TalvenAIConfig AIConfig
#define TalvenOpenAPIAuth OpenAPIAuth

/* talven_get_round_latency's figures; steady-clock milliseconds. */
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

/* Each function below is the IVoiceHelper operation named with it (see <talven/voice_helper.h>
 * for what it does, how long it may block, its threads and its JSON); only what the C form adds
 * is said here. */

/* CreateVoiceHelper: a new assistant owned by the calling thread, or null. */
TALVEN_API TalvenHelper* talven_create(void);
/* DestroyVoiceHelper: on the creating thread, outside every callback; null is accepted. */
TALVEN_API void talven_destroy(TalvenHelper* helper);

/* GetState: a TalvenState; -1 for a null helper. */
TALVEN_API int talven_get_state(TalvenHelper* helper);
/* SetStateChangedCallback. */
TALVEN_API void talven_set_state_changed_callback(TalvenHelper* helper,
                                                  StateChangedCallback callback, void* user_data);
/* SetTTSCompleteCallback. */
TALVEN_API void talven_set_tts_complete_callback(TalvenHelper* helper, TTSCompleteCallback callback,
                                                 void* user_data);
/* InitializeRTC: copies the record; 1 on success, 0 on failure. */
TALVEN_API int talven_initialize_rtc(TalvenHelper* helper, const TalvenRTCConfig* config);
/* SetAIConfig: copies the record. */
TALVEN_API void talven_set_ai_config(TalvenHelper* helper, const TalvenAIConfig* config);
/* SetOpenAPIAuth: copies the record. */
TALVEN_API void talven_set_openapi_auth(TalvenHelper* helper, const TalvenOpenAPIAuth* auth);
/* UpdateAuthToken. */
TALVEN_API void talven_update_auth_token(TalvenHelper* helper, const char* token);
/* InitializeTTS: blocks up to about 15 s; 1 when connected, 0 on failure. */
TALVEN_API int talven_initialize_tts(TalvenHelper* helper, const char* appid,
                                     const char* access_token, const char* voice_type);
/* SendTextToTTS: {"text":"..."} per answer piece, {"text":"[done]"} to end the reply; the first
 * text of a reply may block for seconds. */
TALVEN_API void talven_send_text_to_tts(TalvenHelper* helper, const char* json);
/* PlayMp3File: 1 when the file was taken for decoding, 0 otherwise. */
TALVEN_API int talven_play_mp3_file(TalvenHelper* helper, const char* path);
/* InitializeLLM: asynchronous; 1 once connecting has started (also for an unreachable endpoint),
 * 0 when it could not start. use_ssl: nonzero for TLS. */
TALVEN_API int talven_initialize_llm(TalvenHelper* helper, const char* host, int port,
                                     const char* path, const char* auth_token, int use_ssl);
/* SendQueryToLLM: 1 when the query went to the socket, 0 when it was refused or not sent. */
TALVEN_API int talven_send_query_to_llm(TalvenHelper* helper, const char* json);
/* SendQueryWithImageToLLM: 1 or 0 as talven_send_query_to_llm. */
TALVEN_API int talven_send_query_with_image_to_llm(TalvenHelper* helper, const char* query,
                                                   const char* image_base64, const char* filename,
                                                   const char* session_id);
/* OnWakeEvent: silent nonzero for a silent wake (stays open without RTC). */
TALVEN_API void talven_on_wake_event(TalvenHelper* helper, int silent);
/* OnManualClose. */
TALVEN_API void talven_on_manual_close(TalvenHelper* helper);
/* SetASRCallback. */
TALVEN_API void talven_set_asr_callback(TalvenHelper* helper, ASRCallback callback,
                                        void* user_data);
/* SetLLMCallback. */
TALVEN_API void talven_set_llm_callback(TalvenHelper* helper, LLMCallback callback,
                                        void* user_data);
/* StopTTS: blocks at most about 1 s. */
TALVEN_API void talven_stop_tts(TalvenHelper* helper);
/* SetMicrophoneMuted. */
TALVEN_API void talven_set_microphone_muted(TalvenHelper* helper, int muted);
/* IsMicrophoneMuted: 1 or 0 (0 for a null helper). */
TALVEN_API int talven_is_microphone_muted(TalvenHelper* helper);
/* GetMicrophoneState: a TalvenMicrophoneState; -1 for a null helper as well. */
TALVEN_API int talven_get_microphone_state(TalvenHelper* helper);
/* SetVADTimeoutSuppressed. */
TALVEN_API void talven_set_vad_timeout_suppressed(TalvenHelper* helper, int suppressed);
/* SetSignalSuppressed: "quit" is the one name consulted. */
TALVEN_API void talven_set_signal_suppressed(TalvenHelper* helper, const char* signal,
                                             int suppressed);
/* CancelPendingASRMerge. */
TALVEN_API void talven_cancel_pending_asr_merge(TalvenHelper* helper);
/* SetRemoteAudioMuted. */
TALVEN_API void talven_set_remote_audio_muted(TalvenHelper* helper, int muted);
/* SetLogCallback: process-wide, outlives talven_destroy. */
TALVEN_API void talven_set_log_callback(TalvenHelper* helper, LogCallback callback,
                                        void* user_data);
/* SetVoiceErrorCallback: called inside TalvenDispatchMessages on the creating thread. */
TALVEN_API void talven_set_voice_error_callback(TalvenHelper* helper, VoiceErrorCallback callback,
                                                void* user_data);
/* SetTTSPlaybackDone. */
TALVEN_API void talven_set_tts_playback_done(TalvenHelper* helper, int done);
/* SetOutputVolume: volume 0.0 .. 1.0 (clamped); 1 when applied, 0 otherwise. */
TALVEN_API int talven_set_output_volume(TalvenHelper* helper, float volume);
/* GetOutputVolume: 0.0 .. 1.0; -1.0f for a null helper. */
TALVEN_API float talven_get_output_volume(TalvenHelper* helper);
/* SetOutputMute: 1 when applied, 0 otherwise. */
TALVEN_API int talven_set_output_mute(TalvenHelper* helper, int mute);
/* GetOutputMute: 1 or 0 (0 for a null helper). */
TALVEN_API int talven_get_output_mute(TalvenHelper* helper);
/* SetSessionDisplayName. */
TALVEN_API void talven_set_session_display_name(TalvenHelper* helper, const char* name);
/* SetSessionIconPath. */
TALVEN_API void talven_set_session_icon_path(TalvenHelper* helper, const char* path);

/* Figures of the latest round (finished or in progress). Returns 1 when filled, 0 otherwise. */
TALVEN_API int talven_get_round_latency(TalvenHelper* helper, TalvenRoundLatency* out);
/* The process's sound gaps (see TalvenAudioUnderruns). Returns 1 when filled, 0 otherwise. */
TALVEN_API int talven_get_audio_underruns(TalvenHelper* helper, TalvenAudioUnderruns* out);

/* ---- Connection status ------------------------------------------------------------------------
 * The state of the model and the speech connection, so that a host waits for CONNECTED before it
 * sends a query or speech text, and can show a lost connection.
 *
 *   model  (talven_initialize_llm): CONNECTING from the call on, CONNECTED once the WebSocket
 *          opens, RECONNECTING when an open connection is lost, CONNECTED again when a
 *          reconnection opens. Failed attempts (refused, unreachable, bad certificate ...) are
 *          retried for as long as the client lives, 0.5 s growing to 10 s apart, each one also the
 *          voice error "WS_CONNECTION_ERROR": the state stays CONNECTING (never open yet) or
 *          RECONNECTING. FAILED only when the call could not start an attempt (it returns 0).
 *   speech (talven_initialize_tts): CONNECTING inside the call, which ends in CONNECTED (returns
 *          1) or FAILED (returns 0: refused, unreachable or no handshake in time; nothing
 *          retries). A lost connection is RECONNECTING until the client's retries (same backoff)
 *          make it CONNECTED again.
 *   IDLE: before the first talven_initialize_* of that connection; nothing but talven_destroy
 *   closes one. A call refused for a null argument (host or path; appid or token) changes
 *   nothing; an empty appid or token is a failed call (CONNECTING, then FAILED).
 *   A new talven_initialize_* starts again from CONNECTING, and from then on nothing of the
 *   replaced client (not even an event already on its way) changes the state.
 *
 * Threads: the callback runs on the library thread that saw the change, never raised, and with no
 * lock held that a call of this interface needs:
 *   model CONNECTED, RECONNECTING   the model connection's dispatch thread, which delivers its
 *                                   answers: CONNECTED comes before the connection's first answer
 *                                   piece, RECONNECTING after its last (unless handed over, below)
 *   model CONNECTING, FAILED        inside talven_initialize_llm, CONNECTING before the attempt
 *   speech CONNECTING, CONNECTED,   inside talven_initialize_tts
 *   FAILED of that call
 *   speech, later changes           the speech connection's network thread (a loss), its
 *                                   reconnect thread, or inside talven_send_text_to_tts when that
 *                                   call connects again (once it has let go of its locks, before
 *                                   it returns)
 * For one connection the calls never overlap and come in the order of the changes: a change made
 * while that connection's callback runs on another thread (or further up on the same one) is
 * delivered by the thread running it, once it returns. The two connections' calls may overlap.
 *
 * Re-entry: every operation but talven_destroy may be called from inside the callback; a change
 * it causes is delivered after the callback returns, never nested in it. Teardown: nothing is
 * called once talven_destroy has begun (a call under way finishes before it returns). A C++
 * exception thrown by the callback is caught and logged.
 */

/* Which connection a status is about. */
typedef enum TalvenConnection {
    TALVEN_CONNECTION_MODEL = 0, /* the model WebSocket (talven_initialize_llm) */
    TALVEN_CONNECTION_SPEECH = 1 /* the speech-synthesis WebSocket (talven_initialize_tts) */
} TalvenConnection;

typedef enum TalvenConnectionState {
    TALVEN_CONNECTION_IDLE = 0,         /* no talven_initialize_* of it yet */
    TALVEN_CONNECTION_CONNECTING = 1,   /* not open yet since the latest talven_initialize_* */
    TALVEN_CONNECTION_CONNECTED = 2,    /* open: queries / speech text can go out */
    TALVEN_CONNECTION_RECONNECTING = 3, /* was open, lost, the library is trying again */
    TALVEN_CONNECTION_FAILED = 4        /* the latest talven_initialize_* failed; nothing retries */
} TalvenConnectionState;

/* connection: a TalvenConnection, state: its new TalvenConnectionState. */
typedef void (*TalvenConnectionCallback)(int connection, int state, void* user_data);

/* The TalvenConnectionState of one connection; -1 for a null helper or an unknown connection.
 * Never blocks; any thread, callbacks included. It may show a change whose callback is still to
 * come. */
TALVEN_API int talven_get_connection_state(TalvenHelper* helper, int connection);
/* Tells the callback of every change of either connection: one call per change, never the same
 * state twice in a row for one connection. Null unregisters. A change goes to the callback
 * registered when it is delivered; a call under way may finish after the callback was replaced.
 * Returns at once; any thread, callbacks included. */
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
