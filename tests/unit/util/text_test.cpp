/*
 * Checks character counts, byte spans and conversions of UTF-8 text. Counting and spans trust the
 * first byte of each character and give a figure even for broken text, whereas Utf8ToWide
 * validates and answers with an empty string and a logged error.
 */
#include "util/text.h"

#include "log_capture.h"
#include "util/logger.h"

#include <gtest/gtest.h>

namespace talven {
namespace {

// 1, 2, 3 and 4 byte characters: "a", "é", "中", "😀".
const std::string kMixed = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";

TEST(Utf8Text, CountsCharactersAndSpans) {
    EXPECT_EQ(Utf8CharCount(kMixed), 4u);
    // The first three characters take 1 + 2 + 3 bytes. Asking for 99 characters stops at the end
    // of the text.
    EXPECT_EQ(Utf8ByteSpan(kMixed, 0, 3), 6u);
    EXPECT_EQ(Utf8ByteSpan(kMixed, 1, 2), 5u);
    EXPECT_EQ(Utf8ByteSpan(kMixed, 0, 99), kMixed.size());
    EXPECT_EQ(Utf8CharCount(""), 0u);
}

TEST(Utf8Text, TruncatedSequenceSpanRunsPastTheEnd) {
    const std::string truncated = "ab\xE4\xB8";  // "中" cut after two bytes
    EXPECT_EQ(Utf8CharCount(truncated), 3u);
    // E4 announces three bytes though two are left, so offset plus span passes the end; substr
    // clamps that, plain indexing would not.
    EXPECT_EQ(Utf8ByteSpan(truncated, 2, 1), 3u);
    EXPECT_EQ(truncated.substr(2, Utf8ByteSpan(truncated, 2, 1)), "\xE4\xB8");
}

TEST(Utf8Text, StrayContinuationByteCountsAsFourBytes) {
    // 80 takes a, b and c with it, leaving d as the second character. The literal is split because
    // the hex escape would swallow the letters.
    EXPECT_EQ(Utf8CharCount("\x80"
                            "abcd"),
              2u);
}

TEST(Utf8Text, WideConversionRoundTripsIncludingSurrogatePairs) {
    const std::u16string wide = Utf8ToWide(kMixed);
    EXPECT_EQ(wide, (std::u16string{u'a', u'\u00E9', u'\u4E2D', 0xD83D, 0xDE00}));
    EXPECT_EQ(WideToUtf8(wide), kMixed);
    // Empty input also gives an empty result, so emptiness alone does not mean failure.
    EXPECT_TRUE(Utf8ToWide("").empty());
}

TEST(Utf8Text, InvalidUtf8YieldsEmptyWideStringAndLogsError) {
    testing::LogCapture capture;
    const char* invalid[] = {"a\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE4\xB8", "\xF4\x90\x80\x80"};
    for (const char* text : invalid) {
        // Without this the error of an earlier text could satisfy the check for this one.
        capture.Clear();
        EXPECT_TRUE(Utf8ToWide(text).empty()) << text;
        EXPECT_TRUE(capture.Contains(LogLevel::ERROR,
                                     "[utils] Failed to convert UTF-8 to UTF-16: bad conversion"));
    }
}

TEST(Utf8Text, AnsiConversionOfUtf8LocaleKeepsText) {
    EXPECT_EQ(Utf8ToAnsi(kMixed), kMixed);
    EXPECT_EQ(Utf8ToAnsi(""), "");
}

}  // namespace
}  // namespace talven
