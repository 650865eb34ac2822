/*
 * Follows subtitle data from binary frame to outgoing JSON. A frame is the magic "subv", a
 * four-byte big-endian length and a JSON payload; decoding hands out the payload, parsing turns
 * its data array into entries, and BuildAsrJson writes recognized text as JSON. Malformed input
 * gives no payload or no entries.
 */
#include "rtc/subtitles.h"

#include "util/json.h"

#include <gtest/gtest.h>

#include <vector>

namespace talven {
namespace {

// The length is passed apart from the payload so that tests can make the two disagree. The 11
// bytes of {"data":[]} are announced as 0, 0, 0, 11.
std::vector<unsigned char> Frame(const std::string& magic, std::uint32_t length,
                                 const std::string& payload) {
    std::vector<unsigned char> bytes(magic.begin(), magic.end());
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back((length >> shift) & 0xFF);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

TEST(SubtitleFrame, OnlyExactFramesYieldTheirPayload) {
    const std::string payload = R"({"data":[]})";
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        bool frame;
    };
    // The length must match the remaining bytes exactly. 0xFFFFFFFF plus the 8 header bytes would
    // wrap to 7 in 32 bits, so that case catches a check done in too narrow a type.
    const std::vector<Case> cases = {
        {"exact", Frame("subv", payload.size(), payload), true},
        {"empty payload", Frame("subv", 0, ""), true},
        {"other magic", Frame("subx", payload.size(), payload), false},
        {"length too short", Frame("subv", payload.size() - 1, payload), false},
        {"length too long", Frame("subv", payload.size() + 1, payload), false},
        {"huge length", Frame("subv", 0xFFFFFFFF, payload), false},
        {"seven bytes", {'s', 'u', 'b', 'v', 0, 0, 0}, false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        const auto decoded = DecodeSubtitleFrame(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(decoded.has_value(), c.frame) << c.name;
        // The frame with an empty payload is just 8 bytes long and has nothing to compare.
        if (decoded && c.bytes.size() > 8) {
            EXPECT_EQ(*decoded, payload) << c.name;
        }
    }
    EXPECT_FALSE(DecodeSubtitleFrame(nullptr, 20));
}

TEST(SubtitlePayload, EntriesTakeTheirMembersByExactName) {
    const auto entries = ParseSubtitlePayload(
        R"({"data":[{"definite":true,"language":"zh","paragraph":true,"sequence":3,"text":"你好",)"
        R"("userId":"u1","roundId":12345678901},{"text":"x","UserId":"wrong case"},7]})");
    // The array has three elements, but the bare 7 is no object and is skipped without losing its
    // neighbours.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].definite);
    EXPECT_EQ(entries[0].language, "zh");
    EXPECT_TRUE(entries[0].paragraph);
    EXPECT_EQ(entries[0].sequence, 3);
    EXPECT_EQ(entries[0].text, "你好");
    EXPECT_EQ(entries[0].user_id, "u1");
    // This value does not fit in 32 bits, so it shows that the id is read as a wider integer.
    EXPECT_EQ(entries[0].round_id, 12345678901);
    EXPECT_EQ(entries[1].user_id, "");
    EXPECT_FALSE(entries[1].definite);
    for (const char* bad : {"", "not json", "[1]", R"({"data":{}})", R"({"other":[]})"}) {
        EXPECT_TRUE(ParseSubtitlePayload(bad).empty()) << bad;
    }
}

TEST(AsrJson, KeepsItsShapeAndIsAlwaysValidJson) {
    // The merged member is written only when true; it is left out, not set to false.
    EXPECT_EQ(BuildAsrJson("AB", true, "u1", true),
              R"({"code":0,"text":"AB","definite":true,"user_id":"u1","merged":true})");
    EXPECT_EQ(BuildAsrJson("A", false, "u1", false),
              R"({"code":0,"text":"A","definite":false,"user_id":"u1"})");
    const std::string odd = "q\"b\\n\nt\tr\r\x01中";
    const std::string json = BuildAsrJson(odd, true, "u\"\t", false);
    Json::Value parsed;
    // Parsing the result back checks the escaping of quotes, backslashes and control characters
    // without fixing how each is spelled.
    ASSERT_TRUE(ParseJson(json, parsed)) << json;
    EXPECT_EQ(parsed["text"].asString(), odd);
    EXPECT_EQ(parsed["user_id"].asString(), "u\"\t");
    EXPECT_NE(json.find("中"), std::string::npos);  // UTF-8 stays as it is
}

}  // namespace
}  // namespace talven
