// The audio engine does its COM work on a host's thread without changing that thread's
// apartment: a thread without COM stays free to become single-threaded (a UI thread must, for
// OLE, drag and drop and the shell's dialogs), and a single-threaded one keeps its apartment and
// works.
#include "platform/audio/audio_engine.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <objbase.h>

#include <memory>
#include <thread>

namespace talven::platform {
namespace {

// Runs `body` on a thread of its own, as a host's thread would call in.
template <typename Body>
void OnNewThread(Body body) {
    std::thread thread(body);
    thread.join();
}

// What the engine is used for on a host's thread: endpoints, the default one, its mix format.
void UseEngine(AudioEngine& engine) {
    std::vector<std::u16string> ids;
    EXPECT_TRUE(Succeeded(engine.EnumAudioEndpoints(DataFlow::kRender, kDeviceStateActive, &ids)));
    std::shared_ptr<AudioDevice> device;
    ASSERT_TRUE(
        Succeeded(engine.GetDefaultAudioEndpoint(DataFlow::kRender, Role::kConsole, &device)));
    std::unique_ptr<AudioClient> client;
    ASSERT_TRUE(Succeeded(device->ActivateAudioClient(&client)));
    std::unique_ptr<WaveFormatExtensible> format;
    EXPECT_TRUE(Succeeded(client->GetMixFormat(&format)));
}

TEST(ComApartment, ThreadWithoutComCanStillBecomeSingleThreaded) {
    std::unique_ptr<AudioEngine> engine;
    OnNewThread([&] {
        ASSERT_TRUE(Succeeded(CreateAudioEngine(&engine)));
        UseEngine(*engine);
        // While the engine lives, and after it is gone (destroyed on another thread below).
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        EXPECT_EQ(hr, S_OK) << std::hex << hr;
        if (SUCCEEDED(hr)) CoUninitialize();
    });
    engine.reset();
}

TEST(ComApartment, SingleThreadedThreadKeepsItsApartmentAndWorks) {
    OnNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        {
            std::unique_ptr<AudioEngine> engine;
            ASSERT_TRUE(Succeeded(CreateAudioEngine(&engine)));
            UseEngine(*engine);
        }
        APTTYPE type{};
        APTTYPEQUALIFIER qualifier{};
        ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA) << type;
        CoUninitialize();
    });
}

}  // namespace
}  // namespace talven::platform
