/*
 * Checks what PeerTextForLog makes of a text before it is logged. Short texts are compared whole,
 * to show which parts are redacted or escaped and that the rest stays as it was. Long ones are
 * built around kPeerTextLogCap, to show where the cut falls and which size the marker after it
 * reports.
 */
#include "util/peer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace talven {
namespace {

TEST(PeerTextForLog, RedactsSecretsAndEscapesControlCharacters) {
    // Redaction also works on text that does not parse, and keeps the spacing around the colon.
    // The whole value of a secret key goes, whatever its type: 12345 and {"sid":"x"} both become
    // "***". Key names match across case, hyphens and underscores, but a quoted word counts as a
    // key only outside another string and before a colon.
    const struct {
        const char* name;
        std::string text;
        std::string logged;
    } cases[] = {
        {"plain text stays", "going away", "going away"},
        {"JSON without secrets stays", R"({"content":"hi","trace_id":"t"})",
         R"({"content":"hi","trace_id":"t"})"},
        {"room token", R"({"content":"hi","token":"secret-1"})",
         R"({"content":"hi","token":"***"})"},
        {"secret keys of every spelling",
         R"({"Auth_Token":"a","access-token":"b","app_key":"c","X-Api-Access-Key":"d","cookie":"e"})",
         R"({"Auth_Token":"***","access-token":"***","app_key":"***","X-Api-Access-Key":"***","cookie":"***"})"},
        {"nested, spaced and non-string values",
         R"({"a":{"token" : 12345,"b":1},"cookie":{"sid":"x"},"c":[1]})",
         R"({"a":{"token" : "***","b":1},"cookie":"***","c":[1]})"},
        {"text that only looks like JSON", R"({"token":"secret-2" garbage)",
         R"({"token":"***" garbage)"},
        {"a value that is only a string is no key", R"(["token","x"])", R"(["token","x"])"},
        {"escaped quote inside a value", R"({"q":"say \"token\": no","token":"s\"3"})",
         R"({"q":"say \"token\": no","token":"***"})"},
        {"line breaks cannot fake a log line", "a\nfake line\r\tb", "a\\nfake line\\r\\tb"},
        {"other control characters and DEL", std::string("a\x01\x1b[31m\x7f", 8),
         "a\\x01\\x1b[31m\\x7f"},
        {"ill-formed UTF-8 is shown byte by byte", "\xe4\xb8\xad\xff\xe4",
         "\xe4\xb8\xad\\xff\\xe4"},
    };
    // In the last case E4 B8 AD is a complete character and stays, while FF and the lone E4 turn
    // into the visible escapes \xff and \xe4.
    for (const auto& c : cases) EXPECT_EQ(PeerTextForLog(c.text), c.logged) << c.name;
}

TEST(PeerTextForLog, CapsLongTextAtACharacterBoundary) {
    // A text of exactly the cap is not cut and gets no marker.
    const std::string exact(kPeerTextLogCap, 'a');
    EXPECT_EQ(PeerTextForLog(exact), exact);

    // The three-byte character starts one byte before the cap and would end two past it, so it is
    // dropped whole. The marker gives the size of the source, here the cap plus 6.
    const std::string longer = std::string(kPeerTextLogCap - 1, 'a') + "\xe4\xb8\xad" + "tail";
    EXPECT_EQ(PeerTextForLog(longer), std::string(kPeerTextLogCap - 1, 'a') + "…(" +
                                          std::to_string(longer.size()) + " bytes)");

    // Escapes count against the cap and are never split.
    const std::string breaks(kPeerTextLogCap, '\n');
    // Each line feed is logged as two characters, so half of them fill the cap; the marker still
    // counts source bytes.
    std::string halves;
    for (std::size_t i = 0; i < kPeerTextLogCap / 2; ++i) halves += "\\n";
    EXPECT_EQ(PeerTextForLog(breaks), halves + "…(" + std::to_string(kPeerTextLogCap) + " bytes)");

    // A token past the cap is cut off with the rest; one before it is redacted.
    const std::string message =
        R"({"token":"s1","content":")" + std::string(1 << 20, 'x') + R"(","token":"s2"})";
    const std::string logged = PeerTextForLog(message);
    EXPECT_EQ(logged.find("s1"), std::string::npos);
    EXPECT_EQ(logged.find("s2"), std::string::npos);
    // The allowance covers the marker, 18 bytes here: 3 for the ellipsis, 1 for the bracket, 7
    // digits and 7 for " bytes)".
    EXPECT_LE(logged.size(), kPeerTextLogCap + 32);
    EXPECT_NE(logged.find("…(" + std::to_string(message.size()) + " bytes)"), std::string::npos);

    // The start of a longer text, with the size of the whole.
    EXPECT_EQ(PeerTextForLog("abc", 5000), "abc…(5000 bytes)");
}

}  // namespace
}  // namespace talven
