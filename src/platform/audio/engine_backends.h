// Backend factories of the audio engine, for CreateAudioEngine.
#pragma once

#include "platform/audio/audio_engine.h"

namespace talven::platform {

HResult CreateVirtualAudioEngine(std::unique_ptr<AudioEngine>* engine);
// The platform's own sound system: PulseAudio on Linux; on Windows an engine without endpoints
// until the Core Audio backend exists.
HResult CreateSystemAudioEngine(std::unique_ptr<AudioEngine>* engine);

}  // namespace talven::platform
