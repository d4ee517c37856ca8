#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace spacetally {
namespace {

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string in, want, why;
  } cases[] = {
      {"plain", "\"plain\"", "printable ASCII stays"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "quote and backslash"},
      {"line\nfeed\t", "\"line\\nfeed\\t\"", "named control escapes"},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\"", "other control bytes in hex"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "valid UTF-8 kept"},
      {"bad\xff", "\"bad\\xff\"", "invalid byte in hex"},
      {"\xc2\x85", "\"\\u0085\"", "C1 control as \\u"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.why;
}

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("/usr/lib"));
  EXPECT_TRUE(IsValidUtf8("\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\xff"));
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf")) << "overlong";
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80")) << "surrogate";
  EXPECT_FALSE(IsValidUtf8("\xe2\x82")) << "truncated";
}

TEST(JsonQuoteTest, EscapesLikeStandardEncoders) {
  EXPECT_EQ(JsonQuote("spacetally is running normally."), "\"spacetally is running normally.\"");
  EXPECT_EQ(JsonQuote("<a&b>\"\\\n"), "\"\\u003ca\\u0026b\\u003e\\\"\\\\\\n\"");
  EXPECT_EQ(JsonQuote("\xff"), "\"\\ufffd\"");
}

TEST(ErrorTest, SystemMessagesAreLowerCase) {
  Error e = Error::Sys("open", "/root/private", EACCES);
  EXPECT_EQ(e.message(), "open /root/private: permission denied");
  EXPECT_EQ(e.errnum(), EACCES);
  EXPECT_EQ(Error::Sys("lstat", "/x/y", ENOENT).message(), "lstat /x/y: no such file or directory");
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(e.Wrap("x: ").message(), "x: open /root/private: permission denied");
}

}  // namespace
}  // namespace spacetally
