/*
 * Checks the small builders behind a voice chat: the game id read from text, fresh room ids, and
 * the request bodies that carry both. Requests are compared as whole strings, since their keys are
 * sorted and a line feed ends them.
 */
#include "rtc/voice_chat_messages.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace talven {
namespace {

TEST(VoiceChatMessages, NumericGameId) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    // Only empty text gives the default 2002052. Otherwise leading blanks and a sign are accepted
    // and digits are read up to the first other character, so "  42abc" gives 42 and text without
    // digits gives 0.
    const Case cases[] = {{"", 2002052}, {"123", 123}, {"  42abc", 42}, {"-7", -7},
                          {"+9", 9},     {"abc", 0},   {" ", 0}};
    for (const Case& c : cases) EXPECT_EQ(NumericGameId(c.text), c.value) << c.text;
}

// game + "_room_" + 13 digits + "_" + vek + "_" + 8 lower-case hex digits.
bool IsRoomId(const std::string& id, const std::string& prefix, const std::string& vek) {
    if (id.rfind(prefix + "_room_", 0) != 0) return false;
    // 6 is the length of "_room_".
    const std::string rest = id.substr(prefix.size() + 6);
    // For "vek" this is 13 + 1 + 3 + 1 + 8 = 26. Checking the size first keeps the indexes and
    // substr calls below in range.
    if (rest.size() != 13 + 1 + vek.size() + 1 + 8) return false;
    for (std::size_t i = 0; i < 13; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    }
    if (rest.substr(13, vek.size() + 2) != "_" + vek + "_") return false;
    for (const char c : rest.substr(rest.size() - 8)) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    }
    return true;
}

TEST(VoiceChatMessages, RoomIdsAreFreshAndWellFormed) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = NewRoomId(2002052, "vek");
        EXPECT_TRUE(IsRoomId(id, "2002052", "vek")) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so 50 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(VoiceChatMessages, RequestsAreCompactSortedAndEndInALineFeed) {
    // An empty account type becomes "orva"; the next check shows that a given one is kept.
    EXPECT_EQ(BuildPreRtcRequest(2002052, "r1", "u1", ""),
              R"({"account_type":"orva","from_src":"game_voice_chat","game_id":2002052,)"
              R"("instruction_info":"pre_volcano_rtc","room_id":"r1","type":"instruction",)"
              R"("user_id":"u1"})"
              "\n");
    EXPECT_NE(BuildPreRtcRequest(1, "r", "u", "steam").find(R"("account_type":"steam")"),
              std::string::npos);
    EXPECT_EQ(BuildStopRequest("v1", 7, "r1", "t1"),
              R"({"game_id":7,"head":{"vek_id":"v1"},"room_id":"r1","task_id":"t1"})"
              "\n");
}

}  // namespace
}  // namespace talven
