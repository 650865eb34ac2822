// The sound system's client libraries, opened at run time: a missing library or one without the
// expected entry points is reported, never half loaded.
#include "log_capture.h"
#include "platform/audio/alsa_library.h"
#include "platform/audio/pulse_library.h"
#include "platform/audio/shared_library.h"
#include "util/logger.h"

#include <gtest/gtest.h>

#include <string>

namespace talven::platform {
namespace {

struct UnloadableCase {
    const char* file;
    const char* reason;  // part of the reported error
};

// A file that is not there, and a library that lacks the entry points.
const UnloadableCase kUnloadable[] = {
    {"libtalven-absent.so.0", "libtalven-absent.so.0"},
    {"libm.so.6", "undefined symbol"},
};

TEST(SoundLibrariesTest, UnloadableLibraryIsReportedAndLeavesNoTable) {
    for (const UnloadableCase& c : kUnloadable) {
        SCOPED_TRACE(c.file);
        std::string error;
        PulseLibrary pulse;
        EXPECT_FALSE(OpenPulseLibrary(c.file, &pulse, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(pulse.stream_write, nullptr);
        error.clear();
        AlsaLibrary alsa;
        EXPECT_FALSE(OpenAlsaLibrary(c.file, &alsa, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(alsa.pcm_writei, nullptr);
    }
}

TEST(SoundLibrariesTest, InstalledLibrariesLoad) {
    std::string error;
    PulseLibrary pulse;
    EXPECT_TRUE(OpenPulseLibrary(kPulseLibraryFile, &pulse, &error)) << error;
    AlsaLibrary alsa;
    EXPECT_TRUE(OpenAlsaLibrary(kAlsaLibraryFile, &alsa, &error)) << error;
}

// A fake library whose opening fails until `opens_until_success` attempts have been made.
struct FakeTable {
    int value = 0;
};
int g_opens = 0;
int g_opens_until_success = 0;

bool OpenFake(const char*, FakeTable* out, std::string* error) {
    if (++g_opens < g_opens_until_success) {
        *error = "no such file";
        return false;
    }
    out->value = 7;
    return true;
}

TEST(SoundLibrariesTest, FailureIsLoggedOnceAndRetriedUntilLoaded) {
    testing::LogCapture log;
    g_opens = 0;
    g_opens_until_success = 3;
    LoadedOnce<FakeTable> library;
    EXPECT_EQ(library.Get("libfake.so.1", &OpenFake), nullptr);
    EXPECT_EQ(library.Get("libfake.so.1", &OpenFake), nullptr);
    const FakeTable* table = library.Get("libfake.so.1", &OpenFake);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->value, 7);
    EXPECT_EQ(library.Get("libfake.so.1", &OpenFake), table);
    EXPECT_EQ(&library.Loaded(), table);
    EXPECT_EQ(g_opens, 3);
    EXPECT_EQ(log.Lines(),
              (std::vector<testing::LogLine>{
                  {LogLevel::WARN, "[audio] libfake.so.1 could not be loaded: no such file"}}));
}

}  // namespace
}  // namespace talven::platform
