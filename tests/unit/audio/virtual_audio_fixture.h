// A fixture that routes the audio stand-ins to the virtual device, reset for every test, with
// the log captured.
#pragma once

#include "log_capture.h"
#include "platform/audio/backend.h"
#include "platform/audio/virtual_audio.h"
#include "util/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace talven::testing {

class VirtualAudioTest : public ::testing::Test {
  protected:
    static constexpr auto kTimeout = std::chrono::seconds(10);

    void SetUp() override {
        platform::SetAudioBackendOverride(platform::AudioBackend::kVirtual);
        virtual_audio().Reset();
        virtual_audio().SetCaptureEnabled(true);
    }

    void TearDown() override {
        Logger::Instance().SetMinLevel(LogLevel::INFO);
        virtual_audio().Reset();
        platform::SetAudioBackendOverride(std::nullopt);
    }

    static platform::VirtualAudio& virtual_audio() { return platform::VirtualAudio::Instance(); }
    static std::u16string speakers() {
        return std::u16string(platform::VirtualAudio::kDefaultRenderId);
    }

    // Waits for a condition that other threads make true; false after `timeout`.
    static bool Eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout = kTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    bool LogHas(int level, std::string_view message) const { return log.Contains(level, message); }
    std::size_t LinesWithPrefix(std::string_view prefix) const {
        return log.LinesStartingWith(prefix).size();
    }

    // Mono 16-bit samples as bytes.
    static std::vector<char> Bytes(const std::vector<std::int16_t>& samples) {
        std::vector<char> out(samples.size() * 2);
        if (!out.empty()) std::memcpy(out.data(), samples.data(), out.size());
        return out;
    }

    // `count` samples, none of them zero, so played audio tells itself apart from silence.
    static std::vector<std::int16_t> Ramp(std::size_t count) {
        std::vector<std::int16_t> out(count);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = static_cast<std::int16_t>(1 + (i / 2) % 30000);
        return out;
    }

    LogCapture log;
};

// The played samples of one channel from the first frame that is not silence on.
inline std::vector<float> FromFirstSound(const std::vector<float>& interleaved, int channels,
                                         int channel = 0) {
    std::vector<float> out;
    bool started = false;
    for (std::size_t i = channel; i < interleaved.size(); i += channels) {
        if (!started && interleaved[i] == 0.0f) continue;
        started = true;
        out.push_back(interleaved[i]);
    }
    return out;
}

// Samples that are not silence, in order.
inline std::vector<float> Sounding(const std::vector<float>& interleaved, int channels) {
    std::vector<float> out;
    for (std::size_t i = 0; i < interleaved.size(); i += channels) {
        if (interleaved[i] != 0.0f) out.push_back(interleaved[i]);
    }
    return out;
}

}  // namespace talven::testing
