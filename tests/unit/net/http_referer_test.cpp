#include "net/http_client.h"

#include <gtest/gtest.h>

#include <string>

namespace talven::http_util {
namespace {

struct RefererCase {
    std::string url;
    std::string referer;
};

class RefererTest : public ::testing::TestWithParam<RefererCase> {};

TEST_P(RefererTest, KeepsSchemeHostAndPortOnly) {
    EXPECT_EQ(referer_for(GetParam().url), GetParam().referer) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefererTest,
    ::testing::Values(RefererCase{"https://rtc.example.com/api/v1/stop?x=1",
                                  "https://rtc.example.com/"},
                      RefererCase{"http://127.0.0.1:8080/a/b", "http://127.0.0.1:8080/"},
                      RefererCase{"https://host:443/", "https://host:443/"},
                      RefererCase{"https://host", ""},      // nothing after the host
                      RefererCase{"https://host?q=1", ""},  // a query is no "/"
                      RefererCase{"ftp://host/file", ""},
                      RefererCase{"HTTPS://host/", ""},      // the scheme is matched as written
                      RefererCase{"https:///path", ""},      // no host
                      RefererCase{"https://ho st/", ""},     // blank inside the host
                      RefererCase{"https://host/a\nb", ""},  // a line break is outside ".*"
                      RefererCase{"https://user@host:1/p", "https://user@host:1/"}));

}  // namespace
}  // namespace talven::http_util
