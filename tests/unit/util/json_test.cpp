/*
 * Pins down the text WriteJson produces and the input ParseJson accepts. Writer cases compare
 * whole strings, so key order, spacing, escaping and the closing line feed are fixed together.
 * Refused input is parsed into a value holding "untouched", which has to survive. The last case
 * joins both sides: text the reader accepts can still hold bytes the writer must replace.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>

namespace talven {
namespace {

TEST(JsonWriter, CompactSortedUnescapedUtf8WithLineFeed) {
    Json::Value v;
    v["zeta"] = 1;
    v["alpha"] = "中文 \"q\" \\ \n";
    v["Beta"] = true;
    // Keys are sorted by byte, so "Beta" (B is 0x42) precedes "alpha" (a is 0x61).
    EXPECT_EQ(WriteJson(v), "{\"Beta\":true,\"alpha\":\"中文 \\\"q\\\" \\\\ \\n\",\"zeta\":1}\n");
}

TEST(JsonReader, RejectsMalformedAndTrailingText) {
    Json::Value out = "untouched";
    for (const char* bad : {"", "{", "{\"a\":}", "[1,2", "{} x"}) {
        EXPECT_FALSE(ParseJson(bad, out)) << bad;
        EXPECT_EQ(out.asString(), "untouched");
    }
    // The closing line feed is accepted, unlike the x after "{}" above: trailing white space is
    // not trailing text.
    ASSERT_TRUE(ParseJson("{\"a\":[1,\"b\"]}\n", out));
    EXPECT_EQ(out["a"][1].asString(), "b");
}

// Wraps the number 1 in depth pairs: Nested("[", "]", 2) gives "[[1]]".
std::string Nested(const std::string& open, const std::string& close, int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

// jsoncpp reports nesting past its limit by throwing; none of that may leave ParseJson.
TEST(JsonReader, DeepNestingIsAFailureNotAnException) {
    // In the cut object case each opening takes 5 bytes, so 400 of them fill 2000; the 1 and 47
    // closing braces make up 2048, and 353 objects stay open.
    const struct {
        const char* name;
        std::string text;
        bool parses;
    } cases[] = {
        {"arrays within the limit", Nested("[", "]", kMaxJsonDepth - 1), true},
        {"objects within the limit", Nested("{\"a\":", "}", kMaxJsonDepth - 1), true},
        {"arrays past the limit", Nested("[", "]", kMaxJsonDepth + 1), false},
        {"2 KB of open brackets", std::string(2048, '['), false},
        {"2 KB of open objects", Nested("{\"a\":", "}", 400).substr(0, 2048), false},
        {"deep inside a message", "{\"content\":" + Nested("[", "]", 1000) + "}", false},
    };
    for (const auto& c : cases) {
        Json::Value out = "untouched";
        std::string error;
        // A throw would leave this false, just what a refused case expects, so only the no-throw
        // check tells the two apart.
        bool parsed = false;
        EXPECT_NO_THROW(parsed = ParseJson(c.text, out, &error)) << c.name;
        EXPECT_EQ(parsed, c.parses) << c.name;
        if (!c.parses) {
            EXPECT_EQ(out.asString(), "untouched") << c.name;
            EXPECT_FALSE(error.empty()) << c.name;
        }
    }
}

TEST(JsonWriter, IllFormedUtf8BecomesReplacementCharacters) {
    // A cut-off but valid beginning such as E4 B8 becomes one replacement character, while in
    // sequences that could never be valid each byte gets its own: C0 AF gives two, ED A0 80 three.
    const struct {
        const char* name;
        std::string value;
        std::string written;
    } cases[] = {
        {"well-formed text stays", "a\u00e9\u4e2d\U0001F600", "a\u00e9\u4e2d\U0001F600"},
        {"stray byte",
         "a\xff"
         "b",
         "a\uFFFDb"},
        {"truncated sequence at the end", "a\xe4\xb8", "a\uFFFD"},
        {"overlong slash", "\xc0\xaf", "\uFFFD\uFFFD"},
        {"encoded surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        Json::Value v;
        v["k"] = c.value;
        EXPECT_EQ(WriteJson(v), "{\"k\":\"" + c.written + "\"}\n") << c.name;
    }
    Json::Value bad_key;
    // Keys go through the same replacement as values.
    bad_key["\xff"] = 1;
    EXPECT_EQ(WriteJson(bad_key), "{\"\uFFFD\":1}\n");
}

// The reader decodes a lone low surrogate into bytes that are no UTF-8 (a lone high one it
// refuses).
TEST(JsonWriter, EscapedLoneSurrogateIsWrittenAsReplacementCharacter) {
    Json::Value v;
    ASSERT_TRUE(ParseJson(R"({"k":"a\udc00b","pair":"\ud83d\ude00"})", v));
    EXPECT_EQ(WriteJson(v), "{\"k\":\"a\uFFFD\uFFFD\uFFFDb\",\"pair\":\"\U0001F600\"}\n");
}

}  // namespace
}  // namespace talven
