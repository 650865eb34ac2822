/*
 * Resolves the backend from an in-process override or else from the environment, afresh on every
 * call, so a change takes effect at the next selection.
 */
#include "platform/audio/backend.h"

#include <atomic>
#include <cstdlib>

namespace talven::platform {
namespace {

// -1 when no override is set, else the AudioBackend value.
std::atomic<int> g_override{-1};

}  // namespace

// Matching is exact and case-sensitive: "Pulse" yields nullopt, which SelectedAudioBackend turns
// into kAuto.
std::optional<AudioBackend> ParseAudioBackend(std::string_view text) {
    if (text == "auto") return AudioBackend::kAuto;
    if (text == "pulse") return AudioBackend::kPulse;
    if (text == "alsa") return AudioBackend::kAlsa;
    if (text == "virtual") return AudioBackend::kVirtual;
    if (text == "none") return AudioBackend::kNone;
    return std::nullopt;
}

AudioBackend SelectedAudioBackend() {
    // Zero counts as set because it is kAuto, so an override to auto hides the environment as
    // well.
    if (const int value = g_override.load(); value >= 0) return static_cast<AudioBackend>(value);
    const char* text = std::getenv("TALVEN_AUDIO_BACKEND");
    if (text == nullptr) return AudioBackend::kAuto;
    return ParseAudioBackend(text).value_or(AudioBackend::kAuto);
}

void SetAudioBackendOverride(std::optional<AudioBackend> backend) {
    g_override.store(backend ? static_cast<int>(*backend) : -1);
}

}  // namespace talven::platform
