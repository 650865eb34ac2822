// The ALSA WaveOut backend over a given libasound table and PCM name; OpenSystemWaveOut
// (waveout.h) opens it on the system's libasound and the default PCM.
#pragma once

#include "platform/audio/alsa_library.h"
#include "platform/audio/waveout.h"

#include <memory>

namespace talven::platform {

MmResult OpenAlsaWaveOut(const AlsaLibrary& alsa, const char* pcm_name,
                         std::unique_ptr<WaveOutDevice>* device, const WaveFormatEx& format);

}  // namespace talven::platform
