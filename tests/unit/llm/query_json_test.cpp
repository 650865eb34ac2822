/*
 * Pins the exact text of the JSON queries that BuildQueryJson makes from a caller's input, and the
 * delays of ReconnectBackoffMs. A query is parsed, completed with defaults and written back with
 * sorted keys and a closing line feed, so whole strings can be compared. Input that cannot be
 * parsed still yields a complete default query, with the failure visible only in the log.
 */
#include "llm/llm_client.h"

#include "log_capture.h"
#include "util/logger.h"

#include <gtest/gtest.h>

namespace talven {
namespace {

TEST(BuildQueryJson, CompletesQueriesWithTheServiceDefaults) {
    struct Case {
        const char* input;
        const char* sent;
    };
    // Defaults fill absent keys only, so an explicit false or null stays. The type is matched by
    // case: "Text" keeps its spelling yet gets the image fields, which "text" does not.
    const Case cases[] = {
        {R"({"type":"text","query":"hi","trace_id":"t1"})",
         R"({"done":true,"query":"hi","trace_id":"t1","type":"text"})"},
        {R"({"query":"q","image_base64":"AA==","filename":"voice_query.png"})",
         R"({"done":true,"filename":"voice_query.png","image_base64":"AA==","location":"forward","model":"active","query":"q","scene":"boss","type":"image"})"},
        {R"({"type":"Text"})",
         R"({"done":true,"filename":"voice_query.jpg","location":"forward","model":"active","scene":"boss","type":"Text"})"},
        {R"({"type":"text","done":false})", R"({"done":false,"type":"text"})"},
        {R"({"type":"text","scene":null,"q":"中文"})",
         R"({"done":true,"q":"中文","scene":null,"type":"text"})"},
        {"",
         R"({"done":true,"filename":"voice_query.jpg","location":"forward","model":"active","scene":"boss","type":"image"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildQueryJson(c.input), std::string(c.sent) + "\n") << c.input;
    }
}

TEST(BuildQueryJson, InputThatIsNotJsonIsLoggedAndSentAsDefaults) {
    testing::LogCapture log;
    EXPECT_EQ(
        BuildQueryJson("not json"),
        R"({"done":true,"filename":"voice_query.jpg","location":"forward","model":"active","scene":"boss","type":"image"})"
        "\n");
    EXPECT_TRUE(
        log.Contains(LogLevel::ERROR, "[LLMClient] Failed to parse input JSON, input: not json"));
}

TEST(ReconnectBackoff, DoublesFromHalfASecondUpToTen) {
    // The delay is 500 ms doubled n times: n=4 gives 8000, and n=5 would give 16000 but is held at
    // 10000.
    const std::int64_t expected[] = {500, 1000, 2000, 4000, 8000, 10000, 10000, 10000};
    for (int n = 0; n < 8; ++n) EXPECT_EQ(ReconnectBackoffMs(n), expected[n]) << n;
    // A negative count is treated like zero.
    EXPECT_EQ(ReconnectBackoffMs(-3), 500);
}

}  // namespace
}  // namespace talven
