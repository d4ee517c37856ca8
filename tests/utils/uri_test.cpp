/*
 * Holds ValidateURI to the exact errors it returns for unsupported schemes and control characters,
 * and to the shared prefix of its other parse errors.
 */
#include "utils/uri.h"

#include <gtest/gtest.h>

namespace spacetally::utils {
namespace {

TEST(ValidateURITest, Cases) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    const char* why;
  } cases[] = {
      {"http://localhost:9100/metrics", "", "plain http"},
      {"https://host/m?x=1", "", "https with a query"},
      {"HTTPS://HOST/", "", "scheme compared in lower case"},
      {"http:relative", "", "an absolute URI needs no authority"},
      {"ftp://host/x", "unsupported scheme: ftp", "other schemes"},
      {"FTP://host/x", "unsupported scheme: ftp", "named in lower case"},
      {"localhost:9100/metrics", "unsupported scheme: localhost",
       "a host and port read as a scheme"},
      {"/metrics", "unsupported scheme: ", "a bare path has no scheme"},
      {"http://a\nb/",
       "invalid URI format: parse \"http://a\\nb/\": invalid control character in URL",
       "line feed"},
      {std::string("/m\x7f", 3),
       "invalid URI format: parse \"/m\\x7f\": invalid control character in URL", "DEL"},
  };
  for (const auto& c : cases) {
    Error err = ValidateURI(c.text);
    // An accepted URI is compared as an empty message, so one table holds both outcomes; `why`
    // names the failing row.
    EXPECT_EQ(err.ok() ? "" : err.message(), c.error) << c.why;
  }
}

TEST(ValidateURITest, NeitherFormIsInvalid) {
  // Only the common prefix is checked, not the reason after it. An accepted text ends the test at
  // the assertion, before its message is read.
  for (const char* text : {"", "metrics", "http://[::1/x", "://x", "/a b", "h ttp://x"}) {
    Error err = ValidateURI(text);
    ASSERT_FALSE(err.ok()) << text;
    EXPECT_TRUE(err.message().starts_with("invalid URI format: parse \"")) << err.message();
  }
}

}  // namespace
}  // namespace spacetally::utils
