// Timing constants of the assistant core; tests may shorten them.
#pragma once

#include "llm/llm_client.h"
#include "tts/tts_wrapper_bytedance.h"

#include <chrono>

namespace talven {

struct CoreTimings {
    std::chrono::milliseconds idle_check_period{1000};
    std::chrono::milliseconds idle_notice_after{5000};
    std::chrono::milliseconds idle_close_after{10000};
    std::chrono::milliseconds asr_merge_window{4000};
    // SpeechInput without a new subtitle for this long returns to WaitingForInput.
    std::chrono::milliseconds speech_input_silence{10000};
    // ModelResponse without an answer message for this long ends the round as a model error.
    std::chrono::milliseconds answer_wait{60000};
    LLMClientTimings llm_client;
    TTSTimings tts_client;
};

}  // namespace talven
