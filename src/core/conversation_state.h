// The five conversation states and the reasons reported with each change.
#pragma once

#include <talven/voice_helper.h>

#include <cstdint>

namespace talven {

enum ConversationState : std::int32_t {
    kClosed = 0,
    kWaitingForInput = 1,
    kSpeechInput = 2,
    kModelResponse = 3,
    kTTSPlaying = 4,
};

enum StateChangeReason : std::int32_t {
    kNormal = 0,
    kIdleNotice = 1,
    kIdleClose = 2,
    kQuiet = 3,
};

// Hosts see these numbers through the public enumerations.
constexpr bool SameNumber(int internal, int published) {
    return internal == published;
}
static_assert(SameNumber(kClosed, TALVEN_STATE_CLOSED) &&
              SameNumber(kWaitingForInput, TALVEN_STATE_WAITING_FOR_INPUT) &&
              SameNumber(kSpeechInput, TALVEN_STATE_SPEECH_INPUT) &&
              SameNumber(kModelResponse, TALVEN_STATE_MODEL_RESPONSE) &&
              SameNumber(kTTSPlaying, TALVEN_STATE_TTS_PLAYING));
static_assert(SameNumber(kNormal, TALVEN_REASON_NORMAL) &&
              SameNumber(kIdleNotice, TALVEN_REASON_IDLE_NOTICE) &&
              SameNumber(kIdleClose, TALVEN_REASON_IDLE_CLOSE) &&
              SameNumber(kQuiet, TALVEN_REASON_QUIET));

// "Closed" ... "TTSPlaying"; "Unknown" for any other number.
const char* StateName(std::int32_t state);

}  // namespace talven
