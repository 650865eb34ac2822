// The Python ctypes example holds one typed round against the model and speech simulators
// through the built libtalven.so.
#include "dev_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace talven::testing {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PythonExampleTest, TypedRoundPrintsTheAnswerAndItsLatency) {
#ifdef TALVEN_SANITIZED
    // An instrumented library needs its sanitizer runtime preloaded into the interpreter, whose
    // own allocations then drown the reports: the example runs in normal builds only.
    GTEST_SKIP() << "not run in sanitizer builds";
#endif
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    DevService model{"model_service.py", {"--piece-ms", "2"}};
    DevService speech{"tts_service.py",
                      {"--cert", pki.File("server.pem"), "--key", pki.File("server.key")}};
    ASSERT_NE(model.port(), 0);
    ASSERT_NE(speech.port(), 0);
    ScratchDir scratch{"talven-python-example"};
    const std::string output = scratch.path() + "/output.txt";

    const std::string command =
        "exec /usr/bin/python3 \"$0\" --library \"$1\" --model-port \"$2\" --tts-host \"$3\" "
        "--ca-file \"$4\" >\"$5\" 2>&1";
    const int status =
        RunProcess({"/bin/sh", "-c", command, SourceDir() + "/examples/python/talven_chat.py",
                    TALVEN_LIBRARY_FILE, std::to_string(model.port()),
                    "localhost:" + std::to_string(speech.port()), pki.File("ca.pem"), output},
                   {"TALVEN_AUDIO_BACKEND=virtual", "HOME=" + scratch.path()});
    const std::string printed = ReadFile(output);
    EXPECT_EQ(status, 0) << printed;
    EXPECT_NE(printed.find("\nanswer: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("latency: round=1 first_token_ms="), std::string::npos) << printed;
    EXPECT_EQ(printed.find("voice error"), std::string::npos) << printed;
    std::printf("%s", printed.c_str());
    // The example learns of its connections from the interface, never from the log.
    EXPECT_EQ(ReadFile(SourceDir() + "/examples/python/talven_chat.py").find("log_callback"),
              std::string::npos);
}

}  // namespace
}  // namespace talven::testing
