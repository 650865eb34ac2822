/*
 * Checks how received text becomes an LLMResponse and how special messages are told apart.
 * ParseResponse accepts only a JSON object and throws one fixed error for anything else; inside an
 * object, a field of the wrong type is converted or left at its default, never a reason to throw.
 * The other functions look at the raw text to recognise a pong or a voice-chat answer, and to
 * strip the token before text is logged.
 */
#include "llm/llm_response.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace talven {
namespace {

TEST(ParseResponse, FieldConversions) {
    struct Case {
        const char* json;
        std::function<void(const LLMResponse&)> check;
    };
    // String fields differ in strictness: image_index and sensitive_info take only strings, while
    // send_client_popup turns true into "true". multimodal is written back as compact JSON with
    // sorted keys, so a plain string keeps its quotes.
    const Case cases[] = {
        {R"({"result":{"status":"ok","message":"m"}})",
         [](const LLMResponse& r) { EXPECT_EQ(r.status + "/" + r.message, "ok/m"); }},
        {R"({"result":"ok"})", [](const LLMResponse& r) { EXPECT_EQ(r.status + r.message, ""); }},
        {R"({"image_index":3})", [](const LLMResponse& r) { EXPECT_EQ(r.image_index, ""); }},
        {R"({"image_index":"3"})", [](const LLMResponse& r) { EXPECT_EQ(r.image_index, "3"); }},
        {R"({"sensitive_info":true,"send_client_popup":true})",
         [](const LLMResponse& r) {
             EXPECT_EQ(r.sensitive_info, "");
             EXPECT_EQ(r.send_client_popup, "true");
         }},
        {R"({"multimodal":{"b":1,"a":[1,2]}})",
         [](const LLMResponse& r) { EXPECT_EQ(r.multimodal, R"({"a":[1,2],"b":1})"); }},
        {R"({"multimodal":"x"})", [](const LLMResponse& r) { EXPECT_EQ(r.multimodal, "\"x\""); }},
        {R"({"lane_info":{"lane_type":"slow_lane"}})",
         [](const LLMResponse& r) { EXPECT_EQ(r.lane_type, "slow_lane"); }},
        {R"({"lane_info":"slow_lane"})", [](const LLMResponse& r) { EXPECT_EQ(r.lane_type, ""); }},
        {R"({"create_time":1700000000})",
         [](const LLMResponse& r) { EXPECT_EQ(r.create_time, 1700000000u); }},
        {R"({"create_time":1700000000123})",
         [](const LLMResponse& r) { EXPECT_EQ(r.create_time, 0u); }},
        {R"({"create_time":-1,"ttft":true,"ttat":12.5})",
         [](const LLMResponse& r) {
             // create_time is 32 bits wide. A value of -1 wraps to 4294967295, while 1700000000123
             // lies beyond that limit and becomes 0 in the row above.
             EXPECT_EQ(r.create_time, 0xFFFFFFFFu);
             EXPECT_DOUBLE_EQ(r.ttft, 1.0);
             EXPECT_DOUBLE_EQ(r.ttat, 12.5);
         }},
        {R"({"ttft":1700000000123,"create_time":7.9})",
         [](const LLMResponse& r) {
             // The same large number also gives 0 for ttft, although a double could hold it.
             // Fractions are cut off, not rounded: 7.9 becomes 7.
             EXPECT_DOUBLE_EQ(r.ttft, 0.0);
             EXPECT_EQ(r.create_time, 7u);
         }},
        {R"({"content":"[done]"})", [](const LLMResponse& r) { EXPECT_TRUE(r.is_done); }},
        {R"({"content":"[DONE]"})", [](const LLMResponse& r) { EXPECT_FALSE(r.is_done); }},
        {R"({"content":"[done] "})", [](const LLMResponse& r) { EXPECT_FALSE(r.is_done); }},
        {R"({"content":null,"trace_id":false})",
         [](const LLMResponse& r) {
             EXPECT_EQ(r.content, "");
             EXPECT_EQ(r.trace_id, "false");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const LLMResponse r = ParseResponse(c.json);
        EXPECT_EQ(r.raw, c.json);
        c.check(r);
    }
}

TEST(ParseResponse, NonObjectTextThrowsTheParseError) {
    // The last three are valid JSON but not objects, and must fail with the same message as broken
    // text.
    for (const char* text : {"", "not json", "{\"a\":", "[1,2]", "42", "\"s\""}) {
        try {
            ParseResponse(text);
            // Reached only if nothing was thrown. An exception of another type is not caught below
            // and fails the test too.
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "JSON 解析错误");
        }
    }
}

TEST(MessageKinds, PongAndPreVolcanoRtcAnswer) {
    std::uint64_t ts = 0;
    EXPECT_TRUE(IsAppPong(R"({"type":"pong","timestamp":1700000000123})", &ts));
    EXPECT_EQ(ts, 1700000000123u);
    // Cleared so that the timestamp of the first pong cannot be mistaken for a result of the
    // second, which carries none.
    ts = 0;
    EXPECT_TRUE(IsAppPong(R"({"type":"pong"})", &ts));
    EXPECT_EQ(ts, 0u);
    EXPECT_FALSE(IsAppPong(R"({"type":"PONG"})", &ts));
    EXPECT_FALSE(IsAppPong("[\"pong\"]", &ts));

    EXPECT_TRUE(IsPreVolcanoRtcResponse(R"({"token":"x","result":{"error_code":0}})"));
    // What counts is a token next to a result object that has an error_code. Their types do not
    // matter, so a numeric token and a text code still match.
    EXPECT_TRUE(IsPreVolcanoRtcResponse(R"({"token":5,"result":{"error_code":"e"}})"));
    EXPECT_FALSE(IsPreVolcanoRtcResponse(R"({"token":"x","result":{"status":0}})"));
    EXPECT_FALSE(IsPreVolcanoRtcResponse(R"({"token":"x","result":0})"));
    EXPECT_FALSE(IsPreVolcanoRtcResponse(R"({"result":{"error_code":0}})"));
}

TEST(MessageKinds, TokenNeverSurvivesRedaction) {
    const std::string redacted =
        RedactToken(R"({"result":{"error_code":0},"task_id":"t","token":"secret-token"})");
    EXPECT_EQ(redacted.find("secret-token"), std::string::npos);
    EXPECT_NE(redacted.find("\"task_id\":\"t\""), std::string::npos);
    // Text that does not parse cannot have its token cut out, so all of it is replaced by its
    // size, here 23 bytes.
    EXPECT_EQ(RedactToken("{\"token\":\"secret-token\""), "<23 bytes, not a JSON object>");
}

}  // namespace
}  // namespace talven
