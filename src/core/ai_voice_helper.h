// The assistant: the one implementation of IVoiceHelper. It owns the conversation state, the
// clients of the model, speech and RTC services, the audio output, its own worker threads and a
// hidden message window through which errors reach the thread that created it.
//
// Locking: every mutex guards only the members declared with it; the object never holds two of
// its own mutexes at once, and no host callback runs while one is held (the Logger's lock around
// the log callback aside).
#pragma once

#include "audio/mp3_decoder.h"
#include "core/connection_status.h"
#include "core/conversation_state.h"
#include "core/core_timings.h"
#include "core/round_latency.h"
#include "core/subsystem_error.h"
#include "llm/llm_client.h"
#include "platform/message_window.h"
#include "rtc/rtc_event_handlers.h"
#include "tts/tts_wrapper_bytedance.h"
#include "util/retired_threads.h"

#include <bytertc/rtc_engine.h>
#include <json/json.h>
#include <talven/voice_helper.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace talven {

class ai_voice_helper final : public IVoiceHelper {
  public:
    // Window message that carries queued subsystem errors to the creating thread.
    static constexpr std::uint32_t kSubsystemErrorMessage = platform::kWmUser + 101;

    explicit ai_voice_helper(CoreTimings timings = {});
    ~ai_voice_helper() override;

    ai_voice_helper(const ai_voice_helper&) = delete;
    ai_voice_helper& operator=(const ai_voice_helper&) = delete;

    // IVoiceHelper, in slot order.
    int GetState() override;
    void SetStateChangedCallback(StateChangedCallback callback, void* user_data) override;
    void SetTTSCompleteCallback(TTSCompleteCallback callback, void* user_data) override;
    bool InitializeRTC(const RTCConfig* config) override;
    void SetAIConfig(const AIConfig* config) override;
    void SetOpenAPIAuth(const OpenAPIAuth* auth) override;
    void UpdateAuthToken(const char* token) override;
    bool InitializeTTS(const char* appid, const char* access_token,
                       const char* voice_type) override;
    void SendTextToTTS(const char* json) override;
    bool PlayMp3File(const char* path) override;
    bool InitializeLLM(const char* host, int port, const char* path, const char* auth_token,
                       bool use_ssl) override;
    bool SendQueryToLLM(const char* json) override;
    bool SendQueryWithImageToLLM(const char* query, const char* image_base64, const char* filename,
                                 const char* session_id) override;
    void OnWakeEvent(bool silent) override;
    void OnManualClose() override;
    void SetASRCallback(ASRCallback callback, void* user_data) override;
    void SetLLMCallback(LLMCallback callback, void* user_data) override;
    void StopTTS() override;
    void SetMicrophoneMuted(bool muted) override;
    bool IsMicrophoneMuted() override;
    int GetMicrophoneState() override;
    void SetVADTimeoutSuppressed(bool suppressed) override;
    void SetSignalSuppressed(const char* signal, bool suppressed) override;
    void CancelPendingASRMerge() override;
    void SetRemoteAudioMuted(bool muted) override;
    void SetLogCallback(LogCallback callback, void* user_data) override;
    void SetVoiceErrorCallback(VoiceErrorCallback callback, void* user_data) override;
    void SetTTSPlaybackDone(bool done) override;
    bool SetOutputVolume(float volume) override;
    float GetOutputVolume() override;
    bool SetOutputMute(bool mute) override;
    bool GetOutputMute() override;
    void SetSessionDisplayName(const char* name) override;
    void SetSessionIconPath(const char* path) override;

    // Conversation state machine and round guards.
    void ChangeState(std::int32_t new_state, std::int32_t reason);
    // The change happens only when the state is still `expected` (the value a decision was
    // based on); false when another thread changed it first.
    bool ChangeStateFrom(std::int32_t expected, std::int32_t new_state, std::int32_t reason);
    // Any open state moves to `new_state`; false (nothing changed) when the state is Closed.
    bool ChangeStateUnlessClosed(std::int32_t new_state, std::int32_t reason);
    // True when this call returned the round to WaitingForInput.
    bool TryTransitionToWaiting();
    void ResetRoundGuards();
    void onTTSComplete();
    void ResetStateAfterLLMError(const char* code, const std::string& message);
    bool IsCurrentRound(const std::string& trace_id);

    // Error reporting: any thread posts, the creating thread delivers.
    void PostSubsystemError(const char* module, const char* code, const std::string& message);
    void OnSubsystemError();
    void EmitVoiceError(const char* module, const char* code, const std::string& message);

    // Idle timeouts.
    void SetVADTimeoutDetection(bool enable);
    void ResetTimeoutTimer();
    void OnVADTimeout(int timeout_type);

    // ASR merge window timer.
    void ArmAsrMergeTimer(std::int64_t milliseconds);
    void CancelAsrMergeTimer();
    void OnAsrMergeTimerExpired();

    // Bounds on SpeechInput and ModelResponse (each restarts with the state and with every
    // subtitle, or answer message, that keeps it).
    enum class RoundDeadline { kNone, kSpeech, kAnswer };
    void SyncRoundDeadline(std::int32_t new_state);
    void ArmRoundDeadline(RoundDeadline kind);
    void OnRoundDeadline(RoundDeadline kind);
    void StopRoundDeadlineThread();

    // Query submission and model response routing.
    std::string AddRtcInfo(const std::string& text);
    std::string AddRtcInfoTo(Json::Value query);
    void onLLMResponse(const LLMResponse& response);
    // The model connection came back, on socket number `restored_socket`, after an unexpected
    // close.
    void OnLLMConnectionRestored(std::uint64_t restored_socket);

    // Signals from the model service.
    void HandleStopSignal();
    void HandleQuitSignal();
    void HandleActionSignal(const LLMResponse& response);

    // Speech output.
    void onPCMPlaybackComplete();
    void OnAudioStart();
    // An MP3 file began decoding (true) or was queued or failed (false).
    void MarkMp3Decoding(bool started);
    // A new speech client's player waits for the files still decoding.
    void CarryMp3DecodingOver();
    // Takes the speech client out under its lock and destroys it outside, so a callback running
    // on one of its threads can still reach the assistant while it is torn down.
    void DestroyTTSClient();

    // Closing. The state becomes Closed at once (so that answers and subtitles racing with the
    // close are refused), the voice chat asked for is forgotten and, with `stop_session`, the RTC
    // session and its voice chat are stopped; only then is the host told. A wake from inside that
    // state callback, or from another thread once it runs, so opens an assistant that is
    // completely closed. `from` is the state the close was decided on, or kAnyOpenState.
    static constexpr std::int32_t kAnyOpenState = -1;
    bool CloseAssistant(std::int32_t from, std::int32_t reason, bool stop_session);
    // A wake waits for a close in progress on another thread to finish stopping.
    void WaitForCloseToFinish();

    // Voice chat and RTC session. `fell_back` (optional) tells whether a failed start has
    // already run OnRTCStartFailed.
    bool CallStartVoiceChat(bool* fell_back = nullptr);
    void OnPreVolcanoRtcResponse(const std::string& text);
    void OnRTCStartFailed();
    // The fallback's log line; true when the fallback closes (the wake was not silent).
    bool LogRTCStartFailed();
    bool CallStopVoiceChat();
    // Sends the stop request for one server-side voice chat.
    bool StopVoiceChatTask(const std::string& room, const std::string& task);
    // The room of the voice chat the latest wake asked for; empty when none is wanted.
    std::string WantedVoiceChatRoom();
    // The assistant was closed: the answer to the voice chat asked for in `room` starts nothing.
    // A chat asked for since, by a wake that reopened the assistant, stays wanted.
    void ForgetVoiceChatRequest(const std::string& room);
    // The model connection was lost: requests sent on it will not be answered.
    void DropVoiceChatRequestsInFlight();
    bool StartRTCSession();
    void StopRTCSession();

    // RTC notifications, on the SDK's threads.
    void OnEngineError(int code);
    void OnConnectionStateChanged(bytertc::ConnectionState state);
    void OnRoomStateChanged(const std::string& room, const std::string& user_id, int room_state,
                            const std::string& extra);
    void OnUserJoined(const std::string& user_id);
    void OnUserLeave(const std::string& user_id, bytertc::UserOfflineReason reason);
    void OnUserAudioStateChanged(const std::string& user_id, bool started);
    bool IsAiBot(const std::string& user_id);

    // Speech recognition from the room.
    void OnSubtitleBinaryMessage(const char* user_id, int size, const unsigned char* data);
    void OnSubtitleMessages(const bytertc::SubtitleMessage* messages, int count);
    void OnSubtitle(const std::string& text, bool definite, const std::string& user_id,
                    std::int64_t subtitle_round_id);
    void OnSubtitleState(bytertc::SubtitleState subtitle_state, bytertc::SubtitleErrorCode error,
                         const std::string& message);

    // The bot's audio, pulled from the room every 10 ms.
    void StartRTCAudioPullThread();
    // Signals the pull thread to stop; never joins it (see retired_threads).
    void StopRTCAudioPullThread();
    void RTCAudioPullLoop(std::uint64_t generation, RetiredThreads::FinishedFlag finished);
    // The bot's answer fell silent: ends the round once the device has played it out, off the
    // pull thread (see rtc_audio_pull.cpp).
    void EndRoomAnswer(std::shared_ptr<std::atomic<std::uint64_t>> voice_starts,
                       std::uint64_t starts_at_silence, std::uint64_t round_at_silence);

    platform::WindowHandle window() const { return window_; }

  private:
    struct StateCallback {
        StateChangedCallback callback = nullptr;
        void* user_data = nullptr;
    };

    void OnStateChanged(std::int32_t old_state, std::int32_t new_state, std::int32_t reason);
    void SyncIdleDetection(bool entered_waiting);
    void TimeoutCheckLoop();
    void StartTimeoutThread();
    void MergeTimerLoop();
    void RoundDeadlineLoop();
    void StopMergeTimerThread();
    void StopTimeoutThread();
    StateCallback state_changed();
    template <typename Callback>
    void StoreHostCallback(Callback& slot, void*& slot_user_data, Callback callback,
                           void* user_data) {
        std::lock_guard lock(host_callbacks_mutex);
        slot = callback;
        slot_user_data = user_data;
    }
    // Model client life: the answer callbacks of a replaced client stop routing at once; a client
    // replaced from inside its own callback is destroyed later, off its threads.
    void RetireLLMClient(std::unique_ptr<LLMClient> client);
    void RetireTTSClient(std::unique_ptr<TTSWrapperByteDance> client);
    void DestroyRetiredClients(bool all);
    // Takes the model client out and destroys it (not from one of its own threads).
    void DestroyLLMClient();
    // Ends the waits of every speech client for its service (teardown).
    void CancelSpeechWaits();
    void RecordTraceSendTime(const std::string& trace_id, std::int64_t sent_ns);
    bool HasLLMClient();
    bool SendToLLM(const std::string& request);
    // Sends a query that opened a round and notes the connection it went out on.
    bool SendRoundQuery(const std::string& request);
    // Tells the engine the host's microphone mute; with `only_if_muted`, only a mute (a fresh
    // engine or capture is live by default).
    void ApplyMicrophoneMute(bytertc::IRTCEngine* engine, bool only_if_muted);
    // Calls the host's TTSCompleteCallback, when set.
    void NotifyTTSComplete();
    // Calls the host's LLMCallback, when set, with one text.
    void DeliverToHost(const std::string& text);
    bool HasLLMCallback();
    void DeliverAnswer(Json::Value& piece, const LLMResponse& response);
    // The speech client's next audio counts as the first of an answer.
    void ResetTTSFirstAudio();

    const CoreTimings timings_;

  public:
    // Members. The class is internal to the library; its parts (one file per concern) and its
    // tests reach the members by these names.
    std::atomic<std::int32_t> state{kClosed};

    // Host callbacks. The four plain pairs are copied under host_callbacks_mutex and called
    // without it, so a host may replace them while a conversation runs.
    std::mutex host_callbacks_mutex;
    StateChangedCallback state_changed_callback = nullptr;
    void* state_changed_user_data = nullptr;
    TTSCompleteCallback tts_complete_callback = nullptr;
    void* tts_complete_user_data = nullptr;
    ASRCallback asr_callback = nullptr;
    void* asr_user_data = nullptr;
    LLMCallback llm_callback = nullptr;
    void* llm_user_data = nullptr;

    // The model and speech connections' latest states and the host's callback for their changes.
    ConnectionStatus connection_status;

    VoiceErrorCallback voice_error_callback = nullptr;  // guarded by voice_error_mutex
    void* voice_error_user_data = nullptr;
    std::mutex voice_error_mutex;

    std::deque<SubsystemError> pending_errors;  // guarded by pending_errors_mutex
    std::mutex pending_errors_mutex;
    std::atomic<std::int32_t> alive{1};

    // RTC engine, room and handlers.
    std::atomic<bytertc::IRTCEngine*> rtc_engine_instance{nullptr};
    bytertc::IRTCRoom* rtc_room_instance = nullptr;  // guarded by rtc_room_mutex
    std::mutex rtc_room_mutex;
    std::unique_ptr<RTCEngineHandler> engine_handler;  // created under rtc_engine_mutex
    std::mutex rtc_engine_mutex;
    std::unique_ptr<RTCRoomHandler> room_handler;

    // RTC configuration and session; the texts are guarded by rtc_texts_mutex.
    std::string app_id, room_id, uid, token, vek_id, game_id, account_type;
    std::mutex rtc_texts_mutex;
    std::atomic<std::int64_t> round_id{0};
    std::string auth_token;  // rtc_texts_mutex
    std::atomic<bool> rtc_initialized{false};
    std::atomic<bool> tearing_down{false};
    // A start waits here for a stop in progress to end.
    std::mutex session_stop_mutex;
    std::condition_variable session_stopped;

    // AI settings.
    std::string language = "zh-CN";
    std::string llm_endpoint;
    std::string llm_option_text;
    float llm_option_real = 0.7f;
    std::int32_t llm_option_int = 1024;
    std::string tts_voice;
    float tts_option_real = 1.0f;

    std::mutex ai_config_mutex;  // guards the AI settings above and the two credentials
    std::string openapi_credential1, openapi_credential2;
    std::string task_id;              // rtc_texts_mutex
    std::string task_room;            // rtc_texts_mutex: the room task_id's chat was opened for
    std::string stop_voice_chat_url;  // rtc_texts_mutex
    std::string ai_bot_uid;           // rtc_texts_mutex
    std::atomic<bool> mic_muted{false};
    // Held while the flag is read and applied to the engine, so racing mutes end in the last.
    std::mutex mic_mutex;
    // Voice chats asked for, by room, in request order (rtc_texts_mutex), and the one the
    // assistant still wants: the latest wake's, until it is closed.
    std::deque<std::string> voice_chat_requests;
    std::string wanted_voice_chat_room;
    std::atomic<bool> rtc_session_active{false};
    // Threads between a close's change to Closed and the end of its session stop
    // (close_mutex).
    std::mutex close_mutex;
    std::condition_variable close_finished;
    std::vector<std::thread::id> closing_threads;
    // Threads between the end of a close's stop and the return of its Closed callback
    // (close_mutex).
    std::vector<std::thread::id> reporting_threads;
    // Counts the closes: work decided before a host callback tells by it whether the assistant
    // was closed meanwhile, even when the host has opened it again since.
    std::atomic<std::uint64_t> closes{0};
    // A wake from inside a host callback while another thread's close is still stopping: that
    // close runs it once it has told the host (close_mutex). 0 none, 1 wake, 2 silent wake.
    int deferred_wake = 0;

    std::string stale_trace_id;   // guarded by trace_mutex
    std::string active_trace_id;  // guarded by trace_mutex
    std::mutex trace_mutex;

    std::atomic<bool> silent_wake{false};
    std::atomic<bool> remote_audio_muted{false};
    std::atomic<bool> vad_timeout_suppressed{false};
    std::unordered_set<std::string> suppressed_signals;  // guarded by suppressed_signals_mutex
    std::mutex suppressed_signals_mutex;
    std::atomic<bool> slow_lane{false};

    // Idle timeouts.
    std::atomic<bool> vad_timeout_enabled{false};
    std::atomic<bool> first_timeout_fired{false};
    std::int64_t last_activity_ns = 0;  // guarded by timeout_mutex
    std::mutex timeout_mutex;
    std::thread timeout_thread;  // guarded by timeout_thread_mutex
    std::mutex timeout_thread_mutex;
    std::atomic<bool> timeout_thread_running{false};
    std::condition_variable timeout_cv;
    std::mutex timeout_wait_mutex;

    // ASR merge window (guarded by asr_merge_mutex) and its timer (guarded by
    // merge_timer_mutex).
    std::mutex asr_merge_mutex;
    bool asr_merge_pending = false;
    bool asr_has_new = false;
    std::string asr_cached_text;
    std::mutex merge_timer_mutex;
    std::condition_variable merge_timer_cv;
    bool merge_timer_stop = false;
    bool merge_timer_armed = false;
    std::int64_t merge_timer_deadline = 0;
    std::uint64_t merge_timer_generation = 0;

    // Round deadline (guarded by round_deadline_mutex); its thread is started by the constructor.
    std::mutex round_deadline_mutex;
    std::condition_variable round_deadline_cv;
    RoundDeadline round_deadline_kind = RoundDeadline::kNone;
    std::int64_t round_deadline_ns = 0;
    std::uint64_t round_deadline_generation = 0;
    bool round_deadline_stop = false;
    std::thread round_deadline_thread;

    // Model conversation. Readers hold the shared lock while they use the client; InitializeLLM
    // swaps it.
    std::unique_ptr<LLMClient> llm_client;
    std::shared_mutex llm_client_mutex;
    // Number of the model client's socket the awaited round's query went out on; 0 when no
    // answer is awaited, kSocketBeingSent while its send has not returned.
    static constexpr std::uint64_t kSocketBeingSent = ~std::uint64_t{0};
    std::atomic<std::uint64_t> awaiting_answer_socket{0};
    std::atomic<bool> llm_initialized{false};
    std::atomic<bool> first_chunk_received{false};
    std::atomic<bool> llm_done{false};
    std::atomic<bool> tts_done{false};
    // Rounds begun (each ResetRoundGuards: a decision taken for one round is stale in the next), and the one whose reply the host last ended with
    // "[done]": a playback completion is that reply's, and sets tts_done only while its round
    // is still the current one.
    std::atomic<std::uint64_t> round_number{0};
    std::atomic<std::uint64_t> reply_done_round{0};
    std::unordered_map<std::string, std::int64_t> trace_send_times;  // trace_send_times_mutex
    std::mutex trace_send_times_mutex;
    RoundLatencyRecorder round_latency;  // its own leaf lock: nothing is called while it is held

    // Readers hold the shared lock while they use the client; InitializeTTS swaps it.
    std::unique_ptr<TTSWrapperByteDance> tts_client;
    std::shared_mutex tts_client_mutex;
    std::atomic<bool> tts_initialized{false};
    std::unique_ptr<Mp3Decoder> mp3_decoder;
    // MP3 files submitted and not yet queued: the player's completion waits for them. The count
    // and the player's file source change together under the mutex, so that a file starting as
    // another is queued, or a speech client replaced meanwhile, cannot leave them apart.
    std::mutex mp3_decodes_mutex;
    int mp3_decodes_pending = 0;  // guarded by mp3_decodes_mutex
    std::thread pull_thread;  // guarded by pull_thread_mutex
    std::mutex pull_thread_mutex;
    std::atomic<bool> pull_running{false};
    // Identifies the current pull thread: a stopped one leaves its loop even when a new one has
    // started before it got there.
    std::atomic<std::uint64_t> pull_generation{0};
    RetiredThreads::FinishedFlag pull_finished;  // pull_thread_mutex
    // Stopped threads not joined where they were stopped; all joined by the destructor.
    RetiredThreads retired_threads;
    // Clients replaced from inside their own callbacks, destroyed later (retired_clients_mutex).
    std::vector<std::unique_ptr<LLMClient>> retired_llm_clients;
    std::vector<std::unique_ptr<TTSWrapperByteDance>> retired_tts_clients;
    std::mutex retired_clients_mutex;
    // Cleared when the client they belong to is replaced; its callbacks then route nothing.
    std::shared_ptr<std::atomic<bool>> llm_client_routing;  // llm_client_mutex
    std::shared_ptr<std::atomic<bool>> tts_client_routing;  // tts_client_mutex

  private:
    platform::WindowHandle window_ = 0;
    // Declared last: started by the constructor once every member above exists.
    std::thread merge_timer_thread;
};

}  // namespace talven
