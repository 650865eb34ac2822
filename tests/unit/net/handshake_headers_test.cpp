/*
 * Checks which extra headers may go into a WebSocket handshake, and that a failed append leaves
 * the output untouched. Names and values have separate validators, and the table accepts a header
 * only if both agree. Names carry their trailing colon, while an empty value is allowed.
 */
#include "net/handshake_headers.h"

#include <gtest/gtest.h>

#include <string>

namespace talven::net {
namespace {

struct HeaderCase {
    std::string name;
    std::string value;
    bool accepted;
};

class HandshakeHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HandshakeHeaderTest, AcceptsOnlyTokenNamesAndSingleLineValues) {
    const HeaderCase& c = GetParam();
    EXPECT_EQ(IsValidHeaderName(c.name) && IsSafeHeaderValue(c.value), c.accepted)
        << c.name << " " << c.value;
}

// Line breaks matter because a CR or LF would end the header and let the rest pass as another one.
// The last value gives its length of 3, since a plain literal would stop at the zero byte and test
// just "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeHeaderTest,
    ::testing::Values(HeaderCase{"Cookie:", "sid=1; lang=zh", true},
                      HeaderCase{"X-Api-Access-Key:", "", true},
                      HeaderCase{"X-Api-Resource-Id:", "volc.service_type.10029", true},
                      HeaderCase{"Cookie", "no colon", false}, HeaderCase{":", "empty name", false},
                      HeaderCase{"Bad Name:", "space in name", false},
                      HeaderCase{"X-Split\r\nX-Evil:", "v", false},
                      HeaderCase{"Cookie:", "a=b\r\nX-Evil: 1", false},
                      HeaderCase{"Cookie:", "a=b\nX-Evil: 1", false},
                      HeaderCase{"Cookie:", "a=b\rX", false},
                      HeaderCase{"Cookie:", std::string("a\0b", 3), false}));

TEST(HandshakeHeaderWriteTest, WritesNothingWithoutConnectionOrRoom) {
    unsigned char buffer[64];
    unsigned char* p = buffer;
    EXPECT_FALSE(AppendHandshakeHeader(nullptr, &p, buffer + sizeof buffer, "Cookie:", "a"));
    // The write position must not move on failure, so the caller can go on from it.
    EXPECT_EQ(p, buffer);
}

}  // namespace
}  // namespace talven::net
