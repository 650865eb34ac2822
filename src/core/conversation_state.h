// The five conversation states and the reasons reported with each change.
#pragma once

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

// "Closed" ... "TTSPlaying"; "Unknown" for any other number.
const char* StateName(std::int32_t state);

}  // namespace talven
