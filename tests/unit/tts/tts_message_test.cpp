// How the speech service's status answers and frames read in the log.
#include "tts/tts_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talven {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Each payload goes through DescribeStatus as raw bytes, and the whole log line is compared, so a
// missing code must still print as "-".
TEST(DescribeStatus, ReadsTheServiceAnswerAndEscapesItsText) {
    struct Case {
        std::string payload;
        std::string line;
    };
    const Case cases[] = {
        {R"({"status_code":45000001,"message":"unauthorized"})",
         "status_code=45000001, message=unauthorized"},
        {R"({"message":"no code"})", "status_code=-, message=no code"},
        {R"({"status_code":"55000000","message":"code as text"})",
         "status_code=-, message=code as text"},
        {"{\"status_code\":1,\"message\":\"a\\nb\\u001b[2J\"}",
         "status_code=1, message=a\\nb\\x1b[2J"},
        {"not json\n", "status_code=-, message=not json\\n"},
        {"[1,2]", "status_code=-, message=[1,2]"},
        {"", "status_code=-, message="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DescribeStatus(Bytes(c.payload)), c.line) << c.payload;
    }
    // Too big to be parsed: logged as text, capped at the peer-text limit.
    const std::string huge = R"({"status_code":1,"message":")" + std::string(70000, 'x') + "\"}";
    const std::string line = DescribeStatus(Bytes(huge));
    // rfind with position 0 matches only a prefix; the brace after "message=" shows the raw
    // payload was logged.
    EXPECT_EQ(line.rfind("status_code=-, message={\"status_code\":1", 0), 0u);
    EXPECT_LT(line.size(), 2200u);
    // The suffix gives the full payload size, here 70000 + 30 = 70030, not the length kept.
    EXPECT_NE(line.find("…(" + std::to_string(huge.size()) + " bytes)"), std::string::npos);
}

TEST(DescribeMessage, PayloadTextIsEscapedAndCapped) {
    TTSMessage error;
    error.message_type = kErrorResponse;
    error.error_code = 55000000;
    error.payload = Bytes("bad\r\nline\x1b[31m");
    EXPECT_EQ(DescribeMessage(error),
              "MsgType: 15, EventType: 0, ErrorCode: 55000000, Payload: bad\\r\\nline\\x1b[31m");
    error.payload = Bytes(std::string(300000, 'y'));
    const std::string line = DescribeMessage(error);
    EXPECT_LT(line.size(), 2200u);
    EXPECT_NE(line.find("…(300000 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace talven
