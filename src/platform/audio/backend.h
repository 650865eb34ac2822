// Which audio backends the engine and WaveOut stand-ins use, from TALVEN_AUDIO_BACKEND:
//   auto     the engine on PulseAudio when a server answers; WaveOut on ALSA's default PCM
//   pulse    the engine on PulseAudio; WaveOut on ALSA
//   alsa     no engine; WaveOut on ALSA
//   virtual  both on the virtual device (virtual_audio.h)
//   none     neither: both fail to open
// Unset, empty or unknown values mean auto.
#pragma once

#include <optional>
#include <string_view>

namespace talven::platform {

enum class AudioBackend { kAuto, kPulse, kAlsa, kVirtual, kNone };

std::optional<AudioBackend> ParseAudioBackend(std::string_view text);
// The override when one is set, else the environment; read at every open.
AudioBackend SelectedAudioBackend();
// For tests and tools that choose the backend in code; nullopt returns to the environment.
void SetAudioBackendOverride(std::optional<AudioBackend> backend);

}  // namespace talven::platform
