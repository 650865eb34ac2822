// The flat C interface: each call checks the handle, forwards to the assistant and keeps every
// exception on this side of the boundary.
#include "api/guarded_voice_helper.h"
#include "audio/underrun_stats.h"
#if defined(_WIN32)
#include "api/msvc_voice_helper.h"
#endif
#include "core/ai_voice_helper.h"
#include "util/logger.h"

#include <talven/talven_c.h>

#include <exception>

namespace {

using talven::Log;
using talven::LogLevel;

// Turns the opaque handle back into the interface pointer. The final cast adjusts no address, so
// the handle must hold the address of the IVoiceHelper part itself, not that of a derived object
// whose base lies elsewhere.
IVoiceHelper* Voice(TalvenHelper* helper) {
#if defined(_WIN32)
    // The handle from talven_create is the object Windows hosts call through their own table.
    if (talven::MsvcVoiceHelper* adapter = talven::MsvcVoiceHelper::FromHandle(helper)) {
        // The adapter carries a hand-built table and does not derive from IVoiceHelper, so calls
        // from C go straight to the guarded helper it owns.
        return &adapter->voice();
    }
#endif
    return reinterpret_cast<IVoiceHelper*>(helper);
}

// Runs op on the assistant; a null handle or an exception gives `failed`.
template <typename Result, typename Op>
Result Call(const char* name, TalvenHelper* helper, Result failed, Op op) {
    // Tested before Voice runs, so neither the adapter lookup nor an operation is given a null
    // handle.
    if (!helper) {
        Log(LogLevel::WARN, "[talven_c] ", name, ": null helper");
        return failed;
    }
    // A guarded helper already turns exceptions from its operations into failure values. This
    // block covers what runs outside that wall: the handle lookup, the lambdas' own code and a
    // helper that is not wrapped.
    try {
        // The type of the failure value alone fixes Result, and op's value is converted to it
        // here. A caller must therefore pass a failure value of the exact type it wants back.
        return op(Voice(helper));
    } catch (const std::exception& e) {
        Log(LogLevel::ERROR, "[talven_c] ", name, ": ", e.what());
    } catch (...) {
        Log(LogLevel::ERROR, "[talven_c] ", name, ": unknown exception");
    }
    return failed;
}

// Gives operations without a result the same null check and exception handling. The 0 exists to
// satisfy Call and is dropped, so a C caller learns of a failure from the log, not from the call.
template <typename Op>
void Do(const char* name, TalvenHelper* helper, Op op) {
    Call(name, helper, 0, [&](IVoiceHelper* voice) {
        op(voice);
        return 0;
    });
}

int Flag(bool value) {
    return value ? 1 : 0;
}

// The library's assistant behind a handle: the handle from talven_create is the guarded
// assistant; a test may hand the assistant itself. Null for another implementation.
talven::ai_voice_helper* AssistantOf(IVoiceHelper* voice) {
    auto* guarded = dynamic_cast<talven::GuardedVoiceHelper*>(voice);
    // A guarded helper's answer stands even when it is null; the direct cast is tried only for a
    // handle that is not guarded.
    return guarded ? guarded->assistant() : dynamic_cast<talven::ai_voice_helper*>(voice);
}

}  // namespace

extern "C" {

// A null handle or a caught exception gives -1; otherwise the value of GetState passes through
// unchanged.
TALVEN_API int talven_get_state(TalvenHelper* helper) {
    return Call("talven_get_state", helper, -1, [](IVoiceHelper* v) { return v->GetState(); });
}

// The lambda captures the arguments by reference, here and in the calls below. That holds because
// Call runs it before returning and does not keep it; an operation deferred to another thread
// would need copies.
TALVEN_API void talven_set_state_changed_callback(TalvenHelper* helper,
                                                  StateChangedCallback callback, void* user_data) {
    Do("talven_set_state_changed_callback", helper,
       [&](IVoiceHelper* v) { v->SetStateChangedCallback(callback, user_data); });
}

TALVEN_API void talven_set_tts_complete_callback(TalvenHelper* helper, TTSCompleteCallback callback,
                                                 void* user_data) {
    Do("talven_set_tts_complete_callback", helper,
       [&](IVoiceHelper* v) { v->SetTTSCompleteCallback(callback, user_data); });
}

// A result of 0 covers a refusal by InitializeRTC as well as a null handle or an exception. Only
// the handle is tested at this level: config is forwarded as given, null included.
TALVEN_API int talven_initialize_rtc(TalvenHelper* helper, const TalvenRTCConfig* config) {
    return Call("talven_initialize_rtc", helper, 0,
                [&](IVoiceHelper* v) { return Flag(v->InitializeRTC(config)); });
}

// TalvenAIConfig and AIConfig are one type, so the pointer is forwarded without conversion or
// copying.
TALVEN_API void talven_set_ai_config(TalvenHelper* helper, const TalvenAIConfig* config) {
    Do("talven_set_ai_config", helper, [&](IVoiceHelper* v) { v->SetAIConfig(config); });
}

TALVEN_API void talven_set_openapi_auth(TalvenHelper* helper, const TalvenOpenAPIAuth* auth) {
    Do("talven_set_openapi_auth", helper, [&](IVoiceHelper* v) { v->SetOpenAPIAuth(auth); });
}

TALVEN_API void talven_update_auth_token(TalvenHelper* helper, const char* token) {
    Do("talven_update_auth_token", helper, [&](IVoiceHelper* v) { v->UpdateAuthToken(token); });
}

TALVEN_API int talven_initialize_tts(TalvenHelper* helper, const char* appid,
                                     const char* access_token, const char* voice_type) {
    return Call("talven_initialize_tts", helper, 0, [&](IVoiceHelper* v) {
        return Flag(v->InitializeTTS(appid, access_token, voice_type));
    });
}

TALVEN_API void talven_send_text_to_tts(TalvenHelper* helper, const char* json) {
    Do("talven_send_text_to_tts", helper, [&](IVoiceHelper* v) { v->SendTextToTTS(json); });
}

TALVEN_API int talven_play_mp3_file(TalvenHelper* helper, const char* path) {
    return Call("talven_play_mp3_file", helper, 0,
                [&](IVoiceHelper* v) { return Flag(v->PlayMp3File(path)); });
}

// Flags cross the C boundary as int. Comparing with 0 makes any nonzero value true, so 1, 2 and -1
// all ask for SSL; port is passed on without a range check here.
TALVEN_API int talven_initialize_llm(TalvenHelper* helper, const char* host, int port,
                                     const char* path, const char* auth_token, int use_ssl) {
    return Call("talven_initialize_llm", helper, 0, [&](IVoiceHelper* v) {
        return Flag(v->InitializeLLM(host, port, path, auth_token, use_ssl != 0));
    });
}

TALVEN_API int talven_send_query_to_llm(TalvenHelper* helper, const char* json) {
    return Call("talven_send_query_to_llm", helper, 0,
                [&](IVoiceHelper* v) { return Flag(v->SendQueryToLLM(json)); });
}

// The four strings have the same type, so the compiler would accept them in a wrong order: the
// argument order here must follow SendQueryWithImageToLLM.
TALVEN_API int talven_send_query_with_image_to_llm(TalvenHelper* helper, const char* query,
                                                   const char* image_base64, const char* filename,
                                                   const char* session_id) {
    return Call("talven_send_query_with_image_to_llm", helper, 0, [&](IVoiceHelper* v) {
        return Flag(v->SendQueryWithImageToLLM(query, image_base64, filename, session_id));
    });
}

TALVEN_API void talven_on_wake_event(TalvenHelper* helper, int silent) {
    Do("talven_on_wake_event", helper, [&](IVoiceHelper* v) { v->OnWakeEvent(silent != 0); });
}

TALVEN_API void talven_on_manual_close(TalvenHelper* helper) {
    Do("talven_on_manual_close", helper, [](IVoiceHelper* v) { v->OnManualClose(); });
}

TALVEN_API void talven_set_asr_callback(TalvenHelper* helper, ASRCallback callback,
                                        void* user_data) {
    Do("talven_set_asr_callback", helper,
       [&](IVoiceHelper* v) { v->SetASRCallback(callback, user_data); });
}

TALVEN_API void talven_set_llm_callback(TalvenHelper* helper, LLMCallback callback,
                                        void* user_data) {
    Do("talven_set_llm_callback", helper,
       [&](IVoiceHelper* v) { v->SetLLMCallback(callback, user_data); });
}

TALVEN_API void talven_stop_tts(TalvenHelper* helper) {
    Do("talven_stop_tts", helper, [](IVoiceHelper* v) { v->StopTTS(); });
}

TALVEN_API void talven_set_microphone_muted(TalvenHelper* helper, int muted) {
    Do("talven_set_microphone_muted", helper,
       [&](IVoiceHelper* v) { v->SetMicrophoneMuted(muted != 0); });
}

// The answer 0 means either not muted or that the call failed. A caller that must tell these apart
// needs a handle known to be valid, or the log.
TALVEN_API int talven_is_microphone_muted(TalvenHelper* helper) {
    return Call("talven_is_microphone_muted", helper, 0,
                [](IVoiceHelper* v) { return Flag(v->IsMicrophoneMuted()); });
}

// Unlike the muted query above, this returns the state as a plain int and keeps -1 for a null
// handle or a caught exception.
TALVEN_API int talven_get_microphone_state(TalvenHelper* helper) {
    return Call("talven_get_microphone_state", helper, -1,
                [](IVoiceHelper* v) { return v->GetMicrophoneState(); });
}

TALVEN_API void talven_set_vad_timeout_suppressed(TalvenHelper* helper, int suppressed) {
    Do("talven_set_vad_timeout_suppressed", helper,
       [&](IVoiceHelper* v) { v->SetVADTimeoutSuppressed(suppressed != 0); });
}

TALVEN_API void talven_set_signal_suppressed(TalvenHelper* helper, const char* signal,
                                             int suppressed) {
    Do("talven_set_signal_suppressed", helper,
       [&](IVoiceHelper* v) { v->SetSignalSuppressed(signal, suppressed != 0); });
}

TALVEN_API void talven_cancel_pending_asr_merge(TalvenHelper* helper) {
    Do("talven_cancel_pending_asr_merge", helper,
       [](IVoiceHelper* v) { v->CancelPendingASRMerge(); });
}

TALVEN_API void talven_set_remote_audio_muted(TalvenHelper* helper, int muted) {
    Do("talven_set_remote_audio_muted", helper,
       [&](IVoiceHelper* v) { v->SetRemoteAudioMuted(muted != 0); });
}

TALVEN_API void talven_set_log_callback(TalvenHelper* helper, LogCallback callback,
                                        void* user_data) {
    Do("talven_set_log_callback", helper,
       [&](IVoiceHelper* v) { v->SetLogCallback(callback, user_data); });
}

TALVEN_API void talven_set_voice_error_callback(TalvenHelper* helper, VoiceErrorCallback callback,
                                                void* user_data) {
    Do("talven_set_voice_error_callback", helper,
       [&](IVoiceHelper* v) { v->SetVoiceErrorCallback(callback, user_data); });
}

TALVEN_API void talven_set_tts_playback_done(TalvenHelper* helper, int done) {
    Do("talven_set_tts_playback_done", helper,
       [&](IVoiceHelper* v) { v->SetTTSPlaybackDone(done != 0); });
}

// The volume is not clamped at this level; the 1 or 0 returned reports whether SetOutputVolume
// accepted it.
TALVEN_API int talven_set_output_volume(TalvenHelper* helper, float volume) {
    return Call("talven_set_output_volume", helper, 0,
                [&](IVoiceHelper* v) { return Flag(v->SetOutputVolume(volume)); });
}

// The failure value must be written as a float because it decides the result type. With a plain -1
// the type would be int, and a volume of 0.5 would come back as 0.
TALVEN_API float talven_get_output_volume(TalvenHelper* helper) {
    return Call("talven_get_output_volume", helper, -1.0f,
                [](IVoiceHelper* v) { return v->GetOutputVolume(); });
}

TALVEN_API int talven_set_output_mute(TalvenHelper* helper, int mute) {
    return Call("talven_set_output_mute", helper, 0,
                [&](IVoiceHelper* v) { return Flag(v->SetOutputMute(mute != 0)); });
}

// As with the microphone query, 0 stands for both not muted and a failed call.
TALVEN_API int talven_get_output_mute(TalvenHelper* helper) {
    return Call("talven_get_output_mute", helper, 0,
                [](IVoiceHelper* v) { return Flag(v->GetOutputMute()); });
}

TALVEN_API void talven_set_session_display_name(TalvenHelper* helper, const char* name) {
    Do("talven_set_session_display_name", helper,
       [&](IVoiceHelper* v) { v->SetSessionDisplayName(name); });
}

TALVEN_API void talven_set_session_icon_path(TalvenHelper* helper, const char* path) {
    Do("talven_set_session_icon_path", helper,
       [&](IVoiceHelper* v) { v->SetSessionIconPath(path); });
}

// Reads the figures from the library's own assistant class, since they are not reached through an
// IVoiceHelper operation. A return of 1 means the four fields were filled in; on 0 the output
// record has not been touched.
TALVEN_API int talven_get_round_latency(TalvenHelper* helper, TalvenRoundLatency* out) {
    return Call("talven_get_round_latency", helper, 0, [&](IVoiceHelper* v) {
        talven::ai_voice_helper* assistant = AssistantOf(v);
        // One branch handles both refusals. If the output is null and the helper is foreign as
        // well, the log names the null output.
        if (!out || !assistant) {
            Log(LogLevel::WARN, "[talven_c] talven_get_round_latency: ",
                out ? "not an assistant of this library" : "null output");
            return 0;
        }
        // Latest is called once and its result kept in a local, so the four fields come from a
        // single reading. Calling it again for each field could mix two rounds.
        const talven::RoundLatency latest = assistant->round_latency.Latest();
        out->first_token_ms = latest.first_token_ms;
        out->first_audio_ms = latest.first_audio_ms;
        out->round_ms = latest.round_ms;
        out->round = latest.round;
        return 1;
    });
}

// The figures belong to the process, not to one helper: the lambda ignores its argument, and two
// helpers read the same counters. The handle must still be non-null, because Call tests it before
// the lambda runs.
TALVEN_API int talven_get_audio_underruns(TalvenHelper* helper, TalvenAudioUnderruns* out) {
    return Call("talven_get_audio_underruns", helper, 0, [&](IVoiceHelper*) {
        if (!out) {
            Log(LogLevel::WARN, "[talven_c] talven_get_audio_underruns: null output");
            return 0;
        }
        // Taken once before the output is written, so an exception while reading leaves the
        // caller's record as it was.
        const talven::UnderrunFigures figures = talven::UnderrunStats::Process().Figures();
        out->endpoint_underruns = figures.endpoint_underruns;
        out->endpoint_gap_us = figures.endpoint_gap_us;
        out->starvations = figures.starvations;
        out->starved_us = figures.starved_us;
        out->buffer_ms = figures.buffer_ms;
        out->jitter_ms = figures.jitter_ms;
        return 1;
    });
}

// Here -1 can come from a null handle, a caught exception or a helper that is not this library's
// assistant; the log line tells which. The connection number is handed to Get without a check at
// this level.
TALVEN_API int talven_get_connection_state(TalvenHelper* helper, int connection) {
    return Call("talven_get_connection_state", helper, -1, [&](IVoiceHelper* v) {
        talven::ai_voice_helper* assistant = AssistantOf(v);
        if (!assistant) {
            Log(LogLevel::WARN,
                "[talven_c] talven_get_connection_state: not an assistant of this library");
            return -1;
        }
        return assistant->connection_status.Get(connection);
    });
}

// With a foreign helper the callback is not registered, and since the function returns nothing,
// the warning in the log is the sole sign of it.
TALVEN_API void talven_set_connection_callback(TalvenHelper* helper,
                                               TalvenConnectionCallback callback, void* user_data) {
    Do("talven_set_connection_callback", helper, [&](IVoiceHelper* v) {
        talven::ai_voice_helper* assistant = AssistantOf(v);
        if (!assistant) {
            Log(LogLevel::WARN,
                "[talven_c] talven_set_connection_callback: not an assistant of this library");
            return;
        }
        assistant->connection_status.SetCallback(callback, user_data);
    });
}

}  // extern "C"
