// talven.dll as a Windows host loads it: its exports, and an assistant made and destroyed through
// the flat C interface.
#include <gtest/gtest.h>
#include <talven/talven_c.h>
#include <windows.h>

namespace {

TEST(TalvenDll, ExportsTheEntryPointsButNotThePosixMessagePump) {
    const HMODULE dll = GetModuleHandleA("talven.dll");
    ASSERT_NE(dll, nullptr);
    for (const char* name :
         {"CreateVoiceHelper", "DestroyVoiceHelper", "talven_create", "talven_destroy",
          "talven_get_state", "talven_play_mp3_file", "talven_get_round_latency"}) {
        EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(dll, name)), nullptr) << name;
    }
    for (const char* name : {"TalvenDispatchMessages", "TalvenMessageFd"}) {
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(dll, name)), nullptr) << name;
    }
}

TEST(TalvenDll, CreatesAndDestroysAnAssistant) {
    TalvenHelper* helper = talven_create();
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(talven_get_state(helper), 0);  // Closed
    // No decoder exists in this build yet: playback is refused, not crashed.
    EXPECT_EQ(talven_play_mp3_file(helper, "C:\\missing.mp3"), 0);
    talven_destroy(helper);
}

}  // namespace
