// Backend factories of the audio engine, for CreateAudioEngine.
#pragma once

#include "platform/audio/audio_engine.h"

namespace talven::platform {

HResult CreateVirtualAudioEngine(std::unique_ptr<AudioEngine>* engine);
// The platform's own sound system: PulseAudio on Linux, Core Audio on Windows.
HResult CreateSystemAudioEngine(std::unique_ptr<AudioEngine>* engine);

}  // namespace talven::platform
