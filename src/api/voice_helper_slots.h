// The operations of IVoiceHelper in virtual-table order, after the destructor, as one list that
// the adapters over the interface expand, so none of them can drift from the header.
//
//   X(result type, name, (parameters), (arguments), value when the call fails)
#pragma once

#include <talven/voice_helper.h>

// Each entry's parameter and argument lists stand in parentheses so that their commas do not split
// them into further macro arguments; an expansion can put the name straight before either list, as
// in a definition and in the call it forwards. The last argument is left empty for void
// operations, so a return statement built from it becomes a bare return. Failure values are -1 for
// int results and false for bool results, while GetOutputVolume gives 1.0f, which reads as full
// volume. An operation's place here is its slot, so a new one goes where the header declares it.
#define TALVEN_VOICE_HELPER_SLOTS(X)                                                               \
    X(int, GetState, (), (), -1)                                                                   \
    X(void, SetStateChangedCallback, (StateChangedCallback callback, void* user_data),             \
      (callback, user_data), )                                                                     \
    X(void, SetTTSCompleteCallback, (TTSCompleteCallback callback, void* user_data),               \
      (callback, user_data), )                                                                     \
    X(bool, InitializeRTC, (const RTCConfig* config), (config), false)                             \
    X(void, SetAIConfig, (const AIConfig* config), (config), )                                     \
    X(void, SetOpenAPIAuth, (const OpenAPIAuth* auth), (auth), )                                   \
    X(void, UpdateAuthToken, (const char* token), (token), )                                       \
    X(bool, InitializeTTS, (const char* appid, const char* access_token, const char* voice_type),  \
      (appid, access_token, voice_type), false)                                                    \
    X(void, SendTextToTTS, (const char* json), (json), )                                           \
    X(bool, PlayMp3File, (const char* path), (path), false)                                        \
    X(bool, InitializeLLM,                                                                         \
      (const char* host, int port, const char* path, const char* auth_token, bool use_ssl),        \
      (host, port, path, auth_token, use_ssl), false)                                              \
    X(bool, SendQueryToLLM, (const char* json), (json), false)                                     \
    X(bool, SendQueryWithImageToLLM,                                                               \
      (const char* query, const char* image_base64, const char* filename, const char* session_id), \
      (query, image_base64, filename, session_id), false)                                          \
    X(void, OnWakeEvent, (bool silent), (silent), )                                                \
    X(void, OnManualClose, (), (), )                                                               \
    X(void, SetASRCallback, (ASRCallback callback, void* user_data), (callback, user_data), )      \
    X(void, SetLLMCallback, (LLMCallback callback, void* user_data), (callback, user_data), )      \
    X(void, StopTTS, (), (), )                                                                     \
    X(void, SetMicrophoneMuted, (bool muted), (muted), )                                           \
    X(bool, IsMicrophoneMuted, (), (), false)                                                      \
    X(int, GetMicrophoneState, (), (), -1)                                                         \
    X(void, SetVADTimeoutSuppressed, (bool suppressed), (suppressed), )                            \
    X(void, SetSignalSuppressed, (const char* signal, bool suppressed), (signal, suppressed), )    \
    X(void, CancelPendingASRMerge, (), (), )                                                       \
    X(void, SetRemoteAudioMuted, (bool muted), (muted), )                                          \
    X(void, SetLogCallback, (LogCallback callback, void* user_data), (callback, user_data), )      \
    X(void, SetVoiceErrorCallback, (VoiceErrorCallback callback, void* user_data),                 \
      (callback, user_data), )                                                                     \
    X(void, SetTTSPlaybackDone, (bool done), (done), )                                             \
    X(bool, SetOutputVolume, (float volume), (volume), false)                                      \
    X(float, GetOutputVolume, (), (), 1.0f)                                                        \
    X(bool, SetOutputMute, (bool mute), (mute), false)                                             \
    X(bool, GetOutputMute, (), (), false)                                                          \
    X(void, SetSessionDisplayName, (const char* name), (name), )                                   \
    X(void, SetSessionIconPath, (const char* path), (path), )

namespace talven {

// Turns an entry into +1 and ignores its five arguments, so the list can be counted without naming
// an operation. It is undefined right after use, which leaves the name free for includers.
#define TALVEN_COUNT_SLOT(result, name, params, args, failed) +1
// The expansion reads 0 +1 +1 and so on, one +1 for each entry, which gives 34 for the list above.
// The leading 0 would keep the expression valid even with an empty list. As a constant expression
// the result can also size an array at compile time.
inline constexpr int kVoiceHelperSlotCount = 0 TALVEN_VOICE_HELPER_SLOTS(TALVEN_COUNT_SLOT);
#undef TALVEN_COUNT_SLOT
// Stops the build when an entry is added or dropped without changing the number here. Only the
// count is compared: two swapped entries or a changed parameter still give 34, so order and types
// have to be checked against the header by hand.
static_assert(kVoiceHelperSlotCount == 34, "IVoiceHelper has 34 operations after its destructor");

}  // namespace talven
