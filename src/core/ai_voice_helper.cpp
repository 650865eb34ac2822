// Lifetime, configuration records and host callback registration of the assistant.
#include "core/ai_voice_helper.h"
#include "core/host_call.h"

#include "platform/audio/audio_engine.h"
#include "util/logger.h"
#include "util/peer_text.h"

namespace talven {
namespace {

// Builds and tears down the assistant and stores what the host hands in: callback pairs, settings,
// credentials, and mute or suppression flags. Settings, credentials and signal names are copied
// into owned strings under a mutex, so the host's text need only last for the call. A callback and
// its user data are replaced together under one lock, so a reader holding that lock never sees a
// mixed pair. The mute setters also pass a change on to the engine or room when there is one.
// Teardown depends on its order: sources of new work stop before the objects they use are
// destroyed.
std::string OrEmpty(const char* text) {
    return text ? text : "";
}
const char* SetOrCleared(bool set) {
    return set ? "set" : "cleared";
}
const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

}  // namespace

ai_voice_helper::ai_voice_helper(CoreTimings timings) : timings_(timings) {
    Log(LogLevel::INFO, "[ai_voice_helper] RTC version created");
    window_ =
        platform::CreateMessageWindow([this](std::uint32_t message, std::uintptr_t, std::intptr_t) {
            if (message == kSubsystemErrorMessage) OnSubsystemError();
        });
    mp3_decoder = std::make_unique<Mp3Decoder>();
    if (!mp3_decoder->Start()) {
        Log(LogLevel::ERROR,
            "[ai_voice_helper] Mp3Decoder start failed, PlayMp3File will be unavailable");
        mp3_decoder.reset();
    }
    // A thread that cannot start throws; the window goes with the half-built object.
    try {
        merge_timer_thread = std::thread(&ai_voice_helper::MergeTimerLoop, this);
        // Started here, on the host's thread: the round timer calls the host, and a thread
        // started by whichever thread first armed a bound (an RTC SDK thread, a raised audio
        // thread running a host callback) would keep that thread's scheduling.
        round_deadline_thread = std::thread(&ai_voice_helper::RoundDeadlineLoop, this);
    } catch (...) {
        StopMergeTimerThread();
        platform::DestroyMessageWindow(window_);
        throw;
    }
}

ai_voice_helper::~ai_voice_helper() {
    alive.store(0);
    // The host is told of no connection change from here on; a call already running ends before
    // the clients' threads are joined below.
    connection_status.Close();
    {
        std::lock_guard lock(pending_errors_mutex);
        pending_errors.clear();
    }
    platform::DestroyMessageWindow(window_);
    window_ = 0;
    // Model messages stop first: a voice-chat answer or a quit routed during the teardown below
    // would start or stop RTC sessions and threads behind it. Destroying the client waits for a
    // callback still running on its threads, and the host may be speaking from that callback:
    // the speech waits end first (a session that never starts would hold it for 5 s).
    CancelSpeechWaits();
    DestroyLLMClient();
    SetVADTimeoutDetection(false);
    StopMergeTimerThread();
    StopRoundDeadlineThread();
    StopTimeoutThread();
    StopRTCAudioPullThread();
    // A pull thread may hand over the end of an answer to a thread of its own until it is joined.
    while (retired_threads.JoinAll() != 0) {
    }
    if (mp3_decoder) {
        mp3_decoder->Stop();
        mp3_decoder.reset();
    }
    {
        std::shared_lock lock(tts_client_mutex);
        if (tts_client) tts_client->Stop();
    }
    StopRTCSession();
    DestroyRetiredClients(true);
    DestroyTTSClient();
    if (bytertc::IRTCEngine* engine = rtc_engine_instance.exchange(nullptr)) {
        engine->stopAudioCapture();
        engine->stopScreenAudioCapture();
        bytertc::destroyRTCEngine();
    }
    engine_handler.reset();
    Log(LogLevel::INFO, "[ai_voice_helper] RTC version destroyed");
}

// The exclusive lock waits for readers still using the client, then the pointer is moved out and
// its routing flag cleared. Destruction happens after unlocking: it waits for running callbacks,
// and one that needs llm_client_mutex would otherwise deadlock with it. With no client this does
// nothing.
void ai_voice_helper::DestroyLLMClient() {
    std::unique_ptr<LLMClient> client;
    {
        std::unique_lock lock(llm_client_mutex);
        client = std::move(llm_client);
        if (llm_client_routing) llm_client_routing->store(false);
        llm_client_routing.reset();
    }
    client.reset();
}

void ai_voice_helper::CancelSpeechWaits() {
    {
        std::shared_lock lock(tts_client_mutex);
        if (tts_client) tts_client->CancelWaits();
    }
    std::lock_guard lock(retired_clients_mutex);
    for (const auto& client : retired_tts_clients) client->CancelWaits();
}

int ai_voice_helper::GetState() {
    return state.load();
}

void ai_voice_helper::SetStateChangedCallback(StateChangedCallback callback, void* user_data) {
    StoreHostCallback(state_changed_callback, state_changed_user_data, callback, user_data);
    Log(LogLevel::DEBUG, "[ai_voice_helper] State changed callback ", SetOrCleared(callback));
}

void ai_voice_helper::SetTTSCompleteCallback(TTSCompleteCallback callback, void* user_data) {
    StoreHostCallback(tts_complete_callback, tts_complete_user_data, callback, user_data);
    Log(LogLevel::INFO, "[ai_voice_helper] TTS complete callback ", SetOrCleared(callback));
}

void ai_voice_helper::SetASRCallback(ASRCallback callback, void* user_data) {
    StoreHostCallback(asr_callback, asr_user_data, callback, user_data);
    Log(LogLevel::DEBUG, "[ai_voice_helper] ASR callback ", SetOrCleared(callback));
}

void ai_voice_helper::SetLLMCallback(LLMCallback callback, void* user_data) {
    StoreHostCallback(llm_callback, llm_user_data, callback, user_data);
    Log(LogLevel::INFO, "[ai_voice_helper] LLM callback ", SetOrCleared(callback));
}

// The pair is copied under the lock and called after it is released, so the host may set a new
// callback from inside this one. A call already past the copy still uses the old pair.
void ai_voice_helper::NotifyTTSComplete() {
    TTSCompleteCallback callback;
    void* user_data;
    {
        std::lock_guard lock(host_callbacks_mutex);
        callback = tts_complete_callback;
        user_data = tts_complete_user_data;
    }
    if (callback) CallHost("TTSCompleteCallback", [&] { callback(user_data); });
}

// This pair has its own mutex, so it cannot go through StoreHostCallback, which locks
// host_callbacks_mutex.
void ai_voice_helper::SetVoiceErrorCallback(VoiceErrorCallback callback, void* user_data) {
    std::lock_guard lock(voice_error_mutex);
    voice_error_callback = callback;
    voice_error_user_data = user_data;
    Log(LogLevel::INFO, "[ai_voice_helper] Voice error callback ", SetOrCleared(callback));
}

// The Logger instance keeps this pair, so no member here holds it and the destructor does not
// clear it.
void ai_voice_helper::SetLogCallback(LogCallback callback, void* user_data) {
    Logger::Instance().SetCallback(callback, user_data);
    Log(LogLevel::DEBUG, "[ai_voice_helper] Log callback ", SetOrCleared(callback));
}

ai_voice_helper::StateCallback ai_voice_helper::state_changed() {
    std::lock_guard lock(host_callbacks_mutex);
    return {state_changed_callback, state_changed_user_data};
}

// Each call replaces the whole record: a null language becomes zh-CN, other null texts become
// empty, and numbers are taken as given. A null config leaves the earlier settings in place.
void ai_voice_helper::SetAIConfig(const AIConfig* config) {
    if (!config) {
        Log(LogLevel::WARN, "[ai_voice_helper] SetAIConfig: config is null");
        return;
    }
    std::lock_guard lock(ai_config_mutex);
    language = config->language ? config->language : "zh-CN";
    llm_endpoint = OrEmpty(config->llm_endpoint);
    llm_option_text = OrEmpty(config->llm_option_text);
    llm_option_real = config->llm_option_real;
    llm_option_int = config->llm_option_int;
    tts_voice = OrEmpty(config->tts_voice);
    tts_option_real = config->tts_option_real;
    Log(LogLevel::INFO,
        "[ai_voice_helper] AI config set: llm_endpoint=", PeerTextForLog(llm_endpoint),
        ", tts_voice=", PeerTextForLog(tts_voice));
}

void ai_voice_helper::SetOpenAPIAuth(const OpenAPIAuth* auth) {
    if (!auth) {
        Log(LogLevel::WARN, "[ai_voice_helper] SetOpenAPIAuth: auth is null");
        return;
    }
    {
        std::lock_guard lock(ai_config_mutex);
        openapi_credential1 = OrEmpty(auth->credential1);
        openapi_credential2 = OrEmpty(auth->credential2);
    }
    Log(LogLevel::INFO, "[ai_voice_helper] OpenAPI auth set");
}

void ai_voice_helper::SetMicrophoneMuted(bool muted) {
    // The exchange returns the previous value, so repeating the current setting never reaches the
    // engine. Without an engine, only the flag changes.
    if (mic_muted.exchange(muted) == muted) return;
    // Applied during a session stop too: the engine outlives the session.
    ApplyMicrophoneMute(rtc_engine_instance.load(), false);
}

void ai_voice_helper::ApplyMicrophoneMute(bytertc::IRTCEngine* engine, bool only_if_muted) {
    if (!engine) return;
    // The flag is read under the lock, so whichever thread applies last applies the latest value.
    std::lock_guard lock(mic_mutex);
    const bool muted = mic_muted.load();
    // With the flag false, only_if_muted=true returns here, while only_if_muted=false goes on and
    // unmutes the capture. With the flag true, both mute it.
    if (only_if_muted && !muted) return;
    engine->muteAudioCapture(bytertc::StreamIndex::Main, muted);
}

bool ai_voice_helper::IsMicrophoneMuted() {
    return mic_muted.load();
}

// Returns -1 when there is no active capture device or the lookup fails, 0 when a device exists
// but the assistant is muted, and 1 otherwise. The checks short-circuit, so endpoints are listed
// only after the audio engine was created.
int ai_voice_helper::GetMicrophoneState() {
    std::unique_ptr<platform::AudioEngine> engine;
    std::vector<std::u16string> endpoints;
    if (platform::Failed(platform::CreateAudioEngine(&engine)) ||
        platform::Failed(engine->EnumAudioEndpoints(platform::DataFlow::kCapture,
                                                    platform::kDeviceStateActive, &endpoints)) ||
        endpoints.empty()) {
        return -1;
    }
    return mic_muted.load() ? 0 : 1;
}

void ai_voice_helper::SetVADTimeoutSuppressed(bool suppressed) {
    if (vad_timeout_suppressed.exchange(suppressed) == suppressed) return;
    Log(LogLevel::INFO, "[ai_voice_helper] VAD timeout suppressed: ", TrueFalse(suppressed));
}

// Names form a set, so suppressing one twice still needs only one call to lift it, and lifting an
// unknown name changes nothing. Null is refused because a std::string cannot be built from it.
void ai_voice_helper::SetSignalSuppressed(const char* signal, bool suppressed) {
    if (!signal) {
        Log(LogLevel::WARN, "[ai_voice_helper] SetSignalSuppressed: signal is null");
        return;
    }
    {
        std::lock_guard lock(suppressed_signals_mutex);
        if (suppressed) {
            suppressed_signals.insert(signal);
        } else {
            suppressed_signals.erase(signal);
        }
    }
    Log(LogLevel::INFO, "[ai_voice_helper] Signal '", signal,
        "' suppressed: ", TrueFalse(suppressed));
}

void ai_voice_helper::SetRemoteAudioMuted(bool muted) {
    if (remote_audio_muted.exchange(muted) == muted) return;
    Log(LogLevel::INFO, "[ai_voice_helper] Remote audio ", muted ? "muted" : "unmuted");
    std::lock_guard lock(rtc_room_mutex);
    // The room pointer is checked and used under one lock, so it cannot be replaced between the
    // two. With no room, or during teardown, only the flag records the request.
    if (!rtc_room_instance || tearing_down.load()) return;
    if (muted) {
        rtc_room_instance->pauseAllRemoteAudio();
    } else {
        rtc_room_instance->resumeAllRemoteAudio();
    }
}

}  // namespace talven
