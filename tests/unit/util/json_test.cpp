#include "util/json.h"

#include <gtest/gtest.h>

namespace talven {
namespace {

TEST(JsonWriter, CompactSortedUnescapedUtf8WithLineFeed) {
    Json::Value v;
    v["zeta"] = 1;
    v["alpha"] = "中文 \"q\" \\ \n";
    v["Beta"] = true;
    EXPECT_EQ(WriteJson(v), "{\"Beta\":true,\"alpha\":\"中文 \\\"q\\\" \\\\ \\n\",\"zeta\":1}\n");
}

TEST(JsonReader, RejectsMalformedAndTrailingText) {
    Json::Value out = "untouched";
    for (const char* bad : {"", "{", "{\"a\":}", "[1,2", "{} x"}) {
        EXPECT_FALSE(ParseJson(bad, out)) << bad;
        EXPECT_EQ(out.asString(), "untouched");
    }
    ASSERT_TRUE(ParseJson("{\"a\":[1,\"b\"]}\n", out));
    EXPECT_EQ(out["a"][1].asString(), "b");
}

}  // namespace
}  // namespace talven
