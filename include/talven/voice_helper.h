// TALVEN voice assistant: the one header a host application includes.
//
// A host loads libtalven.so, obtains an IVoiceHelper with CreateVoiceHelper, registers its
// callbacks, configures and initialises the subsystems it needs and drives conversations through
// the interface. Every string that crosses the interface is NUL-terminated UTF-8; a null optional
// string counts as empty. Structured data comes back as JSON text. The enumerations and records
// below are C as well; C hosts use them through <talven/talven_c.h>.
//
// A round (states and reasons: TalvenState, TalvenStateReason)
//   Closed --OnWakeEvent--> WaitingForInput --SendQueryToLLM, or a final subtitle--> ModelResponse
//   --the answer's "[done]" piece--> TTSPlaying --reply played (or SetTTSPlaybackDone(true))-->
//   WaitingForInput (reason Quiet). Subtitles pass through SpeechInput on the way. The state
//   callback of each step comes first: TTSPlaying before the "[done]" piece reaches the
//   LLMCallback, WaitingForInput before the TTSCompleteCallback of the reply. The
//   round only ends once the reply's speech has been played: the host forwards every answer
//   piece to SendTextToTTS and ends with {"text":"[done]"} (see LLMCallback); a host without
//   speech (no InitializeTTS) ends each round with SetTTSPlaybackDone(true) instead.
//   Bounds the library keeps on its own: SpeechInput without a new subtitle for 10 s returns to
//   WaitingForInput (Quiet); ModelResponse without any answer message for 60 s ends with the voice
//   error "ANSWER_TIMEOUT". Idle: WaitingForInput for 5 s without a subtitle or a round reports
//   (WaitingForInput, IdleNotice) once; at 10 s the assistant closes itself (Closed, IdleClose) and
//   leaves the RTC room. Both are measured from entering WaitingForInput or the latest subtitle,
//   checked once a second (so up to 1 s late), and held off by SetVADTimeoutSuppressed(true) and
//   while the model answers in its slow lane.
//
// Threads
// - Operations may be called from any host thread.
// - The thread that calls CreateVoiceHelper owns the assistant's message window: voice errors are
//   delivered on it, from TalvenDispatchMessages (on Windows from the thread's own message loop),
//   so that thread must pump messages, and it is the thread that calls DestroyVoiceHelper.
// - Callbacks run synchronously on library threads:
//     StateChangedCallback  whichever thread changed the state (a host call, the model
//                           connection, the RTC threads, playback completion, the end of the
//                           bot's room audio, the idle timer, the round timer of the two bounds
//                           above, the creating thread inside TalvenDispatchMessages when a
//                           voice error ends a round)
//     LLMCallback           the model connection's dispatch thread
//     ASRCallback           the RTC thread that delivers subtitles (never the merge timer, which
//                           only closes the merge window)
//     TTSCompleteCallback   the playback completion thread, or the thread that ends the bot's
//                           room audio; it comes once the reply's audio has ended (its speech
//                           session finished or was cancelled, or the bot fell silent) and the
//                           device has played the last sample of it
//     VoiceErrorCallback    the creating thread, inside TalvenDispatchMessages (Windows: its
//                           message loop)
//     LogCallback           any thread, serialised by the library's log lock
//   None of these runs on a thread of raised priority: the audio threads (renderer, bot-audio
//   pull) run raised and hand every state change and completion to an ordinary thread.
// - Callback registrations are guarded: a host may replace one at any time; a call already under
//   way when it is replaced may still reach the earlier pair once.
// - Priority (Linux): the audio threads raise themselves only as far as the process may
//   (root or RLIMIT_RTPRIO: real-time; RLIMIT_NICE: a lower nice value). Asking the desktop's
//   RealtimeKit for more is opt-in, with the environment variable TALVEN_REALTIME_KIT=1: it
//   lowers the process's hard RLIMIT_RTTIME to the service's limit (200 ms by default), after
//   which the kernel kills the process when one of its real-time threads runs that long
//   without blocking.
// - Re-entry: from inside every callback but the LogCallback, a host may call every operation
//   except DestroyVoiceHelper, including closing the assistant, stopping speech and replacing a
//   client with Initialize*. Nothing deadlocks or joins the calling thread: a thread that
//   cannot be joined where it is stopped is joined later (at the next start, or by
//   DestroyVoiceHelper), and a client replaced from inside its own callback is silenced at once
//   and destroyed later, off its threads.
// - A callback should return promptly (the LLMCallback holds up the next model message). It must
//   not call DestroyVoiceHelper (which joins the threads that deliver callbacks), and the
//   LogCallback must not call into the library at all. DestroyVoiceHelper called from inside a
//   callback (a state callback running inside the host's own OnWakeEvent call included) or on
//   one of the library's threads is refused: it logs an ERROR line and destroys nothing; call it
//   again from outside every callback.
// - No exception crosses the interface: an operation that fails inside returns its failure
//   value and logs an ERROR line. An exception a C++ host throws from a callback is caught and
//   logged where the library called it; on Windows that holds for hosts built with Microsoft's
//   compiler too (their C++ exceptions are stopped right above the host's frames, which unwind
//   by their own rules; the exception object itself is not destroyed).
// - Windows: the library may be unloaded (FreeLibrary) once the last assistant is destroyed,
//   and loaded again; the last DestroyVoiceHelper joins the library's process-wide threads
//   (a stop request still in flight gets up to 2 s, then is cut short). Operations leave the
//   COM apartment of the calling thread as it was.
// - DestroyVoiceHelper is safe whatever is in flight: model messages stop being handled first,
//   a voice-chat answer that arrives after the assistant closed (or while it is destroyed)
//   starts nothing, and every thread is joined; it returns within a few seconds even when every
//   peer is dead.
// - The json/message arguments of callbacks are valid only during the call.
#ifndef TALVEN_VOICE_HELPER_H
#define TALVEN_VOICE_HELPER_H

#if defined(_WIN32)
// TALVEN_BUILDING_LIBRARY is defined only while talven.dll itself is compiled.
#if defined(TALVEN_BUILDING_LIBRARY)
#define TALVEN_API __declspec(dllexport)
#else
#define TALVEN_API __declspec(dllimport)
#endif
#else
#define TALVEN_API __attribute__((visibility("default")))
#endif

/* Conversation states: the `state` of StateChangedCallback and the result of GetState. */
typedef enum TalvenState {
    TALVEN_STATE_CLOSED = 0,            /* not woken, or closed again */
    TALVEN_STATE_WAITING_FOR_INPUT = 1, /* open, no round in progress; idle timing runs */
    TALVEN_STATE_SPEECH_INPUT = 2,      /* the user is speaking (partial subtitles) */
    TALVEN_STATE_MODEL_RESPONSE = 3,    /* a question is out, its answer is coming */
    TALVEN_STATE_TTS_PLAYING = 4        /* the answer is complete, its reply is being played */
} TalvenState;

/* Why the state changed: the `reason` of StateChangedCallback. */
typedef enum TalvenStateReason {
    TALVEN_REASON_NORMAL = 0,      /* host calls, subtitles, answers; any close but the idle one */
    TALVEN_REASON_IDLE_NOTICE = 1, /* 5 s idle in WaitingForInput; the state itself is unchanged */
    TALVEN_REASON_IDLE_CLOSE = 2,  /* 10 s idle: the assistant closed itself */
    TALVEN_REASON_QUIET = 3        /* a silent wake, or a round that ended without the host
                                      (played out, stopped or ended by the model, timed out,
                                      ended by a voice error) */
} TalvenStateReason;

/* The `level` of LogCallback. Only INFO and above reach the callback. */
typedef enum TalvenLogLevel {
    TALVEN_LOG_DEBUG = 0,
    TALVEN_LOG_INFO = 1,
    TALVEN_LOG_WARN = 2,
    TALVEN_LOG_ERROR = 3
} TalvenLogLevel;

/* The result of GetMicrophoneState. */
typedef enum TalvenMicrophoneState {
    TALVEN_MICROPHONE_NO_DEVICE = -1, /* no active capture device (or the query failed) */
    TALVEN_MICROPHONE_MUTED = 0,      /* a device exists, muted by SetMicrophoneMuted */
    TALVEN_MICROPHONE_LIVE = 1        /* a device exists and is not muted */
} TalvenMicrophoneState;

/* Host callbacks. A null pointer unregisters; user_data is passed back unchanged. */

/* state: a TalvenState, reason: a TalvenStateReason. Called once per change, and for
 * (WaitingForInput, IdleNotice) without a change. */
typedef void (*StateChangedCallback)(int state, int reason, void* user_data);

/* Local playback of a reply has ended (armed by its "[done]" to SendTextToTTS; MP3 audio queued
 * behind it included); also for an earlier round's reply that ends after a new round began,
 * which does not end the new round. In a voice chat also when the bot's voice in the room has
 * been silent for 1.5 s and that ended the round. */
typedef void (*TTSCompleteCallback)(void* user_data);

/* One speech recognition result of the local user, while the assistant is open:
 *   {"code":0,"text":"turn on the light","definite":true,"user_id":"user-1"}
 * "definite" false: a partial result, replaced by the next one. A final result that comes within
 * 4 s of the previous final one is appended to it: "text" is the whole utterance so far and
 * "merged":true is added (also to partial results inside that window), so the host replaces its
 * previous query with the longer one (CancelPendingASRMerge closes the window). No blanks, keys
 * in this order. Only the user of RTCConfig.uid is reported. The library never sends recognised
 * text to the model: the host's SendQueryToLLM does. */
typedef void (*ASRCallback)(const char* json, void* user_data);

/* One message of the model, compact JSON, keys in ascending order. An answer piece has "type":"":
 *   {"content":"Hello","is_done":false,"raw":{...},"reasoning_content":"","type":""}
 * "content" is the text to speak, "reasoning_content" the model's reasoning, "raw" the model's
 * message as it came (left out when it was not JSON); "emotion", "lane_type", "multimodal",
 * "plan_id" and "send_client_action" are added when the model sent them. A piece with more than
 * 10 characters and no "send_client_action" comes as several pieces of 2 characters each
 * ("raw"."content" cut alike). The answer ends with the piece
 * {"content":"[done]","is_done":true,...}, which moves the state to TTSPlaying. Pieces reach the
 * host only while a round waits for them (ModelResponse, TTSPlaying; any state in the model's
 * slow lane). The host forwards every piece, in order, to SendTextToTTS as {"text": content}:
 * the "[done]" piece's content is the "[done]" that ends the reply.
 * Messages that are not part of an answer pass through with their own "type" and "raw":
 *   {"raw":{...},"type":"report"}                       a report (in every state)
 *   {"raw":{...},"send_client_popup":"...","type":"..."} a pop-up (in every state; with
 *                                                        "conversation_id" when the model sent it)
 *   {"raw":{...},"sensitive_info":"...","type":"sensitive_word_hit"}
 *   {"raw":{...},"type":"<the model's type>"}           any other typed message; in
 *                                                        WaitingForInput it opens a round
 *                                                        (ModelResponse) */
typedef void (*LLMCallback)(const char* json, void* user_data);

/* A failure of the model connection, module "llm" (the only module that reports), as compact
 * JSON with the keys in this order, followed by one line feed:
 *   {"code":"WS_CONNECTION_ERROR","message":"Unable to connect","module":"llm"}
 * Codes:
 *   "SEND_FAIL_NOT_CONNECTED"  a query or a voice-chat start could not be sent: the model
 *                              connection is not open (still connecting, or reconnecting)
 *   "WS_CONNECTION_ERROR"      a connection attempt failed (the first and each reconnection), or
 *                              the connection was lost before the answer in flight completed
 *   "WS_MESSAGE_TOO_LARGE"     a model message exceeded the size limit (8 MiB, or the environment
 *                              variable TALVEN_LLM_MAX_MESSAGE_BYTES); the connection is replaced
 *   "PARSE_ERROR"              a model message was not a JSON object, or had too many values
 *   "ANSWER_TIMEOUT"           a round waited 60 s in ModelResponse without any answer message
 *   "UNKNOWN"                  (defensive: a failure reported without a code)
 * Before the callback runs, each error stops speech output and ends the round in progress
 * (back to WaitingForInput, reason Quiet). "message" is readable text, not for matching. */
typedef void (*VoiceErrorCallback)(const char* json, void* user_data);

/* level: a TalvenLogLevel (INFO or above). Runs with the log lock held: it must not call into
 * the library. */
typedef void (*LogCallback)(int level, const char* message, void* user_data);

/* RTC settings for InitializeRTC; the assistant copies every value during the call. app_id,
 * room_id, uid and vek_id are required; the others may be null (read as empty). */
typedef struct RTCConfig {
    const char* app_id;              /* the RTC service's application id (creates the engine) */
    const char* reserved;            /* ignored */
    const char* room_id;             /* sent with queries ("rtc_info"); each wake names a new one */
    const char* uid;                 /* the local user's id in the room ("user_id") */
    const char* token;               /* room join token; the voice-chat start supplies its own */
    const char* vek_id;              /* the platform's user id, for the voice-chat requests */
    const char* game_id;             /* sent as "game_id" */
    const char* account_type;        /* sent with the voice-chat start */
    const char* stop_voice_chat_url; /* HTTP endpoint that stops the voice chat; empty: none */
} RTCConfig;

/* AI settings for SetAIConfig; the assistant copies every value during the call and only logs
 * llm_endpoint and tts_voice: the services are set up by InitializeLLM and InitializeTTS. A null
 * language means "zh-CN". */
typedef struct AIConfig {
    const char* language;
    const char* llm_endpoint;
    const char* llm_option_text;
    float llm_option_real;
    int llm_option_int;
    const char* tts_voice;
    float tts_option_real;
} AIConfig;

/* Credentials for SetOpenAPIAuth; copied during the call, never logged, read by nothing. */
typedef struct OpenAPIAuth {
    const char* credential1;
    const char* credential2;
} OpenAPIAuth;

#ifdef __cplusplus

// The assistant. The slot order, argument types and default bodies are a binary contract.
//
// On Windows the object CreateVoiceHelper returns is laid out as Microsoft's x64 C++ ABI lays out
// this class (Visual C++, clang-cl): its virtual table has one slot for the destructor (the scalar
// deleting destructor), then the operations in the order below. Hosts built with MinGW (GCC, or
// clang in its GNU mode) lay virtual tables out differently, with two destructor slots, so every
// call through this class would land one slot off: they use the C functions of
// <talven/talven_c.h>, which every compiler calls alike. A host releases the object with
// DestroyVoiceHelper; `delete` also works from a Microsoft-ABI host, on the creating thread.
//
// Unless an operation says otherwise it returns at once, may be called from any thread (and
// from inside callbacks, see above), and a void operation reports a refusal only by a log line.
class IVoiceHelper {
  public:
    virtual ~IVoiceHelper() {}

    // 1. The current TalvenState.
    virtual int GetState() = 0;
    // 2. The state callback (see StateChangedCallback).
    virtual void SetStateChangedCallback(StateChangedCallback callback, void* user_data) = 0;
    // 3. The playback completion callback (see TTSCompleteCallback).
    virtual void SetTTSCompleteCallback(TTSCompleteCallback callback, void* user_data) = 0;
    // 4. Copies the RTC settings and creates the RTC engine once (a later call only replaces
    // the settings); needed for voice rounds. Does not wait for the network. False: null
    // record, a required field null, or no engine.
    virtual bool InitializeRTC(const RTCConfig* config) = 0;
    // 5. Copies the AI settings; null: a WARN line, nothing changes.
    virtual void SetAIConfig(const AIConfig* config) = 0;
    // 6. Copies the credentials; null: a WARN line, nothing changes.
    virtual void SetOpenAPIAuth(const OpenAPIAuth* auth) = 0;
    // 7. Replaces the authentication token (the model connection's "Cookie:" header from its
    // next connection attempt on, and the stop-voice-chat request's); null or empty: ignored.
    virtual void UpdateAuthToken(const char* token) = 0;
    // 8. Connects the speech service (TLS to openspeech.bytedance.com:443, or the environment
    // variable TALVEN_TTS_HOST as host[:port]; TLS trusts as for InitializeLLM) and opens the
    // audio output. An earlier speech client is torn down first, even when this one then fails.
    // Blocks until the service has accepted the connection: at most about 15 s (5 s for the socket
    // to open, 10 s for the service's answer), plus the earlier client's teardown. False: appid or
    // access_token null or empty, the connection failed, timed out or was refused (see the ERROR
    // log line); a lost connection is later reconnected on its own.
    virtual bool InitializeTTS(const char* appid, const char* access_token,
                               const char* voice_type) = 0;
    // 9. Speech text of the reply, as a JSON object:
    //   {"text":"Hello"}                    a piece of the reply, spoken in order
    //   {"text":"Hello","emotion":"happy"}  also sets the speaking context from now on
    //   {"text":"[done]"}                   ends the reply: the round ends once it has played
    // The first text of a reply opens a speech session and blocks until it starts: at most 5 s,
    // after at most 10 s more for the previous reply's session to end (5 s from its "[done]" for
    // its finish, then 5 s more before a fresh connection carries the new one), and, when the
    // connection is down, up to about 15 s per attempt to open one. Later texts and "[done]" do
    // not wait for the service. A "[done]" after no text
    // plays nothing and completes nothing: that round ends only by SetTTSPlaybackDone(true), a
    // new question or a close.
    // Without InitializeTTS, or for text that is not JSON: a log line, nothing is spoken.
    virtual void SendTextToTTS(const char* json) = 0;
    // 10. Decodes an MP3 file (UTF-8 path) on the decoder thread and plays it behind the speech
    // already queued; a reply's completion waits for a file still decoding. Returns at once.
    // False: empty path, no InitializeTTS, no decoder; a file that fails to decode is logged.
    virtual bool PlayMp3File(const char* /*path*/) { return false; }
    // 11. Creates the model client and starts connecting to the WebSocket endpoint
    // ws[s]://host:port/path (auth_token, when not empty, as the "Cookie:" header; TLS trusts the
    // system's store and the files named by TALVEN_CA_FILE and SSL_CERT_FILE, each when set).
    // Asynchronous: true once the attempt has started, also for an endpoint that cannot be
    // reached; a failed attempt arrives as the voice error "WS_CONNECTION_ERROR", and the client
    // retries after 0.5 s, doubling up to 10 s, until replaced or destroyed. Queries sent before
    // the connection is open fail: wait for TALVEN_CONNECTION_CONNECTED (the connection status of
    // <talven/talven_c.h>). An earlier client is disconnected first (its
    // threads joined; from inside a callback, later). False: host or path null, the attempt
    // could not start, or the assistant is being destroyed.
    virtual bool InitializeLLM(const char* host, int port, const char* path, const char* auth_token,
                               bool use_ssl) = 0;
    // 12. Sends a question, a JSON object of the host's own keys, and opens a round
    // (ModelResponse, reason Normal, from any open state; the round in progress is replaced):
    //   {"type":"text","query":"What time is it?","trace_id":"r1"}
    // goes out as {"done":true,"query":"What time is it?","rtc_info":{"game_id":"",
    // "room_id":"","round_id":0,"user_id":""},"trace_id":"r1","type":"text"} and a line feed.
    // "trace_id" names the round: once a later one is sent, the earlier round's "[done]" and
    // signals are ignored (its other pieces still reach the LLMCallback). A "type" other than
    // "text" also gets "scene":"boss", "model":"active", "location":"forward", "type":"image" and
    // "filename":"voice_query.jpg" where absent; a non-empty "image" marks a side question that
    // keeps the current trace id. {"type":"instruction", "instruction_info":"research_report"}
    // passes through in every state (Closed included) without opening a round. Returns once the
    // text is queued on the socket. False: no InitializeLLM, not a JSON object, Closed, or the
    // connection is not open (that also gives the voice error "SEND_FAIL_NOT_CONNECTED", which ends
    // the round just opened).
    virtual bool SendQueryToLLM(const char* json) = 0;
    // 13. A question with a picture: sends {"filename":filename or "voice_query.png",
    // "image_base64":...,"query":query,"rtc_info":{...},"session_id":...} (empty ones left
    // out), completed as a query without "type" above ("done":true, "location":"forward",
    // "model":"active", "scene":"boss", "type":"image"), and opens a round like
    // SendQueryToLLM, without a trace id. A query that is the
    // pass-through JSON above is sent as it is instead, in every state. False: no InitializeLLM,
    // Closed, or the connection is not open (with the voice error, as above).
    virtual bool SendQueryWithImageToLLM(const char* query, const char* image_base64,
                                         const char* filename, const char* session_id) = 0;
    // 14. Opens a Closed assistant (WaitingForInput; reason Quiet when silent, else Normal) and
    // asks the model service to start the voice chat, which then joins the RTC room and starts
    // the microphone and subtitles on a library thread. Does not wait for the voice chat (only
    // for a close still running on another thread). When the voice chat cannot start (no
    // InitializeRTC, the model connection not open, the service refused it, the room could not
    // be joined) a silent wake stays
    // open for typed questions only; any other wake closes again (Closed, Normal). A host
    // without RTC therefore wakes with silent = true. In any other state: nothing.
    virtual void OnWakeEvent(bool silent) = 0;
    // 15. Closes the assistant (Closed, Normal) from any open state: the round's late answers
    // are dropped, the merge window closed, the RTC room left and the voice chat stopped (its
    // HTTP request is sent without waiting for its answer). Returns once the room is left.
    // Speech already playing goes on: call StopTTS too. Closed, or another thread is stopping the
    // RTC session: nothing.
    virtual void OnManualClose() = 0;
    // 16. The recognition callback (see ASRCallback).
    virtual void SetASRCallback(ASRCallback callback, void* user_data) = 0;
    // 17. The model answer callback (see LLMCallback).
    virtual void SetLLMCallback(LLMCallback callback, void* user_data) = 0;
    // 18. Silences speech at once (queued audio dropped, the open session cancelled); blocks at
    // most about 1 s more while the service confirms the cancel. The state does not change: the
    // round still ends with the reply's "[done]" (or SetTTSPlaybackDone(true)).
    virtual void StopTTS() = 0;
    // 19. Mutes or unmutes the microphone in the RTC engine (kept for the next voice chat).
    virtual void SetMicrophoneMuted(bool muted) = 0;
    // 20. The flag SetMicrophoneMuted set.
    virtual bool IsMicrophoneMuted() = 0;
    // 21. A TalvenMicrophoneState. Asks the system for its capture devices each time: on Linux
    // that waits for the sound server, at most about 3.5 s when it does not answer.
    virtual int GetMicrophoneState() = 0;
    // 22. While true, the idle timeouts do not fire (each restarts the idle time), e.g. while the
    // host shows a large panel. Cleared when a voice chat's RTC session stops.
    virtual void SetVADTimeoutSuppressed(bool suppressed) = 0;
    // 23. Ignores (true) or obeys again (false) a signal of the model, by its exact name. The
    // one name consulted is "quit", the model's request to close the assistant; others are
    // kept and change nothing. Null name: a WARN line. The set empties when a voice chat's RTC
    // session stops.
    virtual void SetSignalSuppressed(const char* signal, bool suppressed) = 0;
    // 24. Closes the ASR merge window: the next final result starts a new text instead of being
    // appended to the previous one (see ASRCallback).
    virtual void CancelPendingASRMerge() = 0;
    // 25. Pauses (true) or resumes the room's remote audio; while true, the bot's voice is not
    // played locally either. Cleared when a voice chat's RTC session stops.
    virtual void SetRemoteAudioMuted(bool muted) = 0;
    // 26. The log callback (see LogCallback). It belongs to the process, not to this assistant:
    // it outlives DestroyVoiceHelper, and the latest registration of any assistant wins, so a
    // host clears it (null) before what it points to goes away.
    virtual void SetLogCallback(LogCallback callback, void* user_data) = 0;
    // 27. The voice error callback (see VoiceErrorCallback).
    virtual void SetVoiceErrorCallback(VoiceErrorCallback /*callback*/, void* /*user_data*/) {}
    // 28. For a host that plays the reply itself, or not at all: true marks the reply's playback
    // as done, which ends the round once its answer is complete ("[done]" received); false takes
    // that back. Each new round starts not done, so call it after the question.
    virtual void SetTTSPlaybackDone(bool /*done*/) {}
    // 29. This application's output volume, 0.0 .. 1.0 (clamped). False: no InitializeTTS, or the
    // output cannot set it (as on the fallback output).
    virtual bool SetOutputVolume(float /*volume*/) { return false; }
    // 30. The output volume; 1.0 without InitializeTTS.
    virtual float GetOutputVolume() { return 1.0f; }
    // 31. Mutes this application's output. False as for SetOutputVolume.
    virtual bool SetOutputMute(bool /*mute*/) { return false; }
    // 32. The output mute; false without InitializeTTS.
    virtual bool GetOutputMute() { return false; }
    // 33. The name the system's mixer shows for this application's sound (UTF-8); null, empty or
    // no InitializeTTS: ignored.
    virtual void SetSessionDisplayName(const char* /*name*/) {}
    // 34. The icon the system's mixer shows for it (UTF-8 path); ignored as for the name.
    virtual void SetSessionIconPath(const char* /*path*/) {}
};

extern "C" {
#endif  // __cplusplus

#ifdef __cplusplus
// A new assistant in state Closed with no callback set, owned by the calling thread (see
// Threads), or null when it could not be built. Sets the process's log threshold to INFO.
// Returns at once: nothing connects until Initialize*.
TALVEN_API IVoiceHelper* CreateVoiceHelper();
// Destroys an assistant on the thread that created it, outside every callback (refused with an
// ERROR line otherwise); null is accepted. Returns within a few seconds even with dead peers.
TALVEN_API void DestroyVoiceHelper(IVoiceHelper* helper);
#endif

#if !defined(_WIN32)
// Windows hosts need neither: voice errors reach them through their own message loop, as
// messages to the assistant's message-only window.

// Dispatches the messages posted to the message windows of the calling thread (voice errors of
// the assistants it created). timeout_ms: 0 polls, -1 waits until at least one message arrives,
// a positive value waits at most that long. Returns the number of messages dispatched.
TALVEN_API int TalvenDispatchMessages(int timeout_ms);

// A file descriptor that is readable while the calling thread has messages waiting, for hosts
// with a poll loop; call TalvenDispatchMessages(0) when it is. Owned by the library and valid
// until the calling thread exits; -1 on failure.
TALVEN_API int TalvenMessageFd(void);
#endif

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TALVEN_VOICE_HELPER_H
