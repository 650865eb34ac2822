// TALVEN voice assistant: the one header a host application includes.
//
// A host loads libtalven.so, obtains an IVoiceHelper with CreateVoiceHelper, registers its
// callbacks, configures and initialises the subsystems it needs and drives conversations through
// the interface. Every string that crosses the interface is NUL-terminated UTF-8; a null optional
// string counts as empty. Structured data comes back as JSON text.
//
// Threads
// - Operations may be called from any host thread.
// - The thread that calls CreateVoiceHelper owns the assistant's message window: voice errors are
//   delivered on it, from TalvenDispatchMessages, so that thread must pump messages, and it is the
//   thread that calls DestroyVoiceHelper.
// - Callbacks run synchronously on library threads:
//     StateChangedCallback  whichever thread changed the state (a host call, the model
//                           connection, the RTC threads, playback completion, the end of the
//                           bot's room audio, the idle timer, the round timer that ends a
//                           SpeechInput without subtitles for 10 s)
//     LLMCallback           the model connection's dispatch thread
//     ASRCallback           the RTC thread that delivers subtitles
//     TTSCompleteCallback   the playback completion thread, or the thread that ends the bot's
//                           room audio; it comes once the reply's audio has ended (its speech
//                           session finished or was cancelled, or the bot fell silent) and the
//                           device has played the last sample of it
//     VoiceErrorCallback    the creating thread, inside TalvenDispatchMessages
//     LogCallback           any thread, serialised by the library's log lock
//   None of these runs on a thread of raised priority: the audio threads (renderer, bot-audio
//   pull) run raised and hand every state change and completion to an ordinary thread.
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
// - A callback should return promptly. It must not call DestroyVoiceHelper (which joins the
//   threads that deliver callbacks), and the LogCallback must not call into the library at all.
//   DestroyVoiceHelper called from inside a callback (a state callback running inside the
//   host's own OnWakeEvent call included) or on one of the library's threads is refused: it
//   logs an ERROR line and destroys nothing; call it again from outside every callback.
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

// Host callbacks. A null pointer unregisters; user_data is passed back unchanged.
typedef void (*StateChangedCallback)(int state, int reason, void* user_data);
typedef void (*TTSCompleteCallback)(void* user_data);
typedef void (*ASRCallback)(const char* json, void* user_data);
typedef void (*LLMCallback)(const char* json, void* user_data);
// VoiceErrorCallback receives {"code":...,"message":...,"module":...}. Codes of module "llm"
// (each also ends the round in progress, back to WaitingForInput):
//   "SEND_FAIL_NOT_CONNECTED"  a query could not be sent: the model connection is down
//   "WS_CONNECTION_ERROR"      the model connection failed, or was lost before an answer completed
//   "PARSE_ERROR"              a model message could not be read
//   "ANSWER_TIMEOUT"           a round waited 60 s in ModelResponse without any answer message
typedef void (*VoiceErrorCallback)(const char* json, void* user_data);
typedef void (*LogCallback)(int level, const char* message, void* user_data);

#ifdef __cplusplus

// Conversation states passed to StateChangedCallback and returned by GetState:
//   0 Closed, 1 WaitingForInput, 2 SpeechInput, 3 ModelResponse, 4 TTSPlaying.
// Reasons: 0 Normal, 1 IdleNotice, 2 IdleClose, 3 Quiet.
// Log levels passed to LogCallback: 0 DEBUG, 1 INFO, 2 WARN, 3 ERROR.

// RTC settings for InitializeRTC. app_id, room_id, uid and vek_id are required; the others may be
// null. The assistant copies every value.
struct RTCConfig {
    const char* app_id;
    const char* reserved;
    const char* room_id;
    const char* uid;
    const char* token;
    const char* vek_id;
    const char* game_id;
    const char* account_type;
    const char* stop_voice_chat_url;
};

// AI settings for SetAIConfig; kept by the assistant. A null language means "zh-CN".
struct AIConfig {
    const char* language;
    const char* llm_endpoint;
    const char* llm_option_text;
    float llm_option_real;
    int llm_option_int;
    const char* tts_voice;
    float tts_option_real;
};

struct OpenAPIAuth {
    const char* credential1;
    const char* credential2;
};

// The assistant. The slot order, argument types and default bodies are a binary contract.
//
// On Windows the object CreateVoiceHelper returns is laid out as Microsoft's x64 C++ ABI lays out
// this class (Visual C++, clang-cl): its virtual table has one slot for the destructor (the scalar
// deleting destructor), then the operations in the order below. Hosts built with MinGW (GCC, or
// clang in its GNU mode) lay virtual tables out differently, with two destructor slots, so every
// call through this class would land one slot off: they use the C functions of
// <talven/talven_c.h>, which every compiler calls alike. A host releases the object with
// DestroyVoiceHelper; `delete` also works from a Microsoft-ABI host, on the creating thread.
class IVoiceHelper {
  public:
    virtual ~IVoiceHelper() {}

    virtual int GetState() = 0;
    virtual void SetStateChangedCallback(StateChangedCallback callback, void* user_data) = 0;
    virtual void SetTTSCompleteCallback(TTSCompleteCallback callback, void* user_data) = 0;
    virtual bool InitializeRTC(const RTCConfig* config) = 0;
    virtual void SetAIConfig(const AIConfig* config) = 0;
    virtual void SetOpenAPIAuth(const OpenAPIAuth* auth) = 0;
    virtual void UpdateAuthToken(const char* token) = 0;
    virtual bool InitializeTTS(const char* appid, const char* access_token,
                               const char* voice_type) = 0;
    // May block the calling thread for several seconds: while the speech client connects, while
    // the previous reply's synthesis session ends (at most 5 s, then a fresh connection carries
    // the new one) and while the new session starts (at most 5 s).
    virtual void SendTextToTTS(const char* json) = 0;
    virtual bool PlayMp3File(const char* /*path*/) { return false; }
    virtual bool InitializeLLM(const char* host, int port, const char* path, const char* auth_token,
                               bool use_ssl) = 0;
    virtual bool SendQueryToLLM(const char* json) = 0;
    virtual bool SendQueryWithImageToLLM(const char* query, const char* image_base64,
                                         const char* filename, const char* session_id) = 0;
    virtual void OnWakeEvent(bool silent) = 0;
    virtual void OnManualClose() = 0;
    virtual void SetASRCallback(ASRCallback callback, void* user_data) = 0;
    virtual void SetLLMCallback(LLMCallback callback, void* user_data) = 0;
    // Silences speech at once; blocks at most about 1 s more while an open synthesis session is
    // cancelled.
    virtual void StopTTS() = 0;
    virtual void SetMicrophoneMuted(bool muted) = 0;
    virtual bool IsMicrophoneMuted() = 0;
    // -1: no active capture device; 0: muted by SetMicrophoneMuted; 1: live.
    virtual int GetMicrophoneState() = 0;
    virtual void SetVADTimeoutSuppressed(bool suppressed) = 0;
    virtual void SetSignalSuppressed(const char* signal, bool suppressed) = 0;
    virtual void CancelPendingASRMerge() = 0;
    virtual void SetRemoteAudioMuted(bool muted) = 0;
    virtual void SetLogCallback(LogCallback callback, void* user_data) = 0;
    virtual void SetVoiceErrorCallback(VoiceErrorCallback /*callback*/, void* /*user_data*/) {}
    virtual void SetTTSPlaybackDone(bool /*done*/) {}
    virtual bool SetOutputVolume(float /*volume*/) { return false; }
    virtual float GetOutputVolume() { return 1.0f; }
    virtual bool SetOutputMute(bool /*mute*/) { return false; }
    virtual bool GetOutputMute() { return false; }
    virtual void SetSessionDisplayName(const char* /*name*/) {}
    virtual void SetSessionIconPath(const char* /*path*/) {}
};

extern "C" {
#endif  // __cplusplus

#ifdef __cplusplus
// Returns a new assistant, or null when it could not be built.
TALVEN_API IVoiceHelper* CreateVoiceHelper();
// Destroys an assistant on the thread that created it; null is accepted.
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
