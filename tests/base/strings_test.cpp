/*
 * Pins down the text helpers: quoting for messages and for JSON, UTF-8 decoding, trimming, number
 * parsing and the wording of system errors. Most tests are tables whose rows carry a reason that
 * is printed on failure. The UTF-8 tests share one rule, that a malformed sequence is refused as a
 * whole and its bytes are then treated singly. Helpers with an output argument are called with a
 * marker value in it, so that a write on failure shows up.
 */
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
      {"\a\b\f\v\r", "\"\\a\\b\\f\\v\\r\"", "every named control Go has"},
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

TEST(Utf8Test, DecodeRuneTable) {
  struct Case {
    std::string in;
    size_t len;
    char32_t rune;  // when len > 0
    const char* why;
  } cases[] = {
      {"a", 1, U'a', "ASCII"},
      {"\xc3\xa9x", 2, 0xE9, "two bytes, the rest left alone"},
      {"\xe2\x82\xac", 3, 0x20AC, "three bytes"},
      {"\xf0\x9f\x98\x80", 4, 0x1F600, "four bytes"},
      {"\xef\xbf\xbd", 3, 0xFFFD, "a real U+FFFD is valid"},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF, "the last code point"},
      {"", 0, 0, "nothing to decode"},
      {"\x80", 0, 0, "stray continuation byte"},
      {"\xc0\xaf", 0, 0, "overlong two-byte form"},
      {"\xc1\xbf", 0, 0, "overlong two-byte form (C1)"},
      {"\xe0\x80\xaf", 0, 0, "overlong three-byte form"},
      {"\xf0\x8f\xbf\xbf", 0, 0, "overlong four-byte form"},
      {"\xed\xa0\x80", 0, 0, "surrogate"},
      {"\xf4\x90\x80\x80", 0, 0, "past U+10FFFF"},
      {"\xf5\x80\x80\x80", 0, 0, "no lead byte past F4"},
      {"\xe2\x82", 0, 0, "truncated"},
      {"\xe2(\xac", 0, 0, "continuation missing"},
  };
  for (const Case& c : cases) {
    // No row expects 0x42, so a failed decode that stored something, even zero, would fail the
    // second check.
    char32_t rune = 0x42;
    EXPECT_EQ(DecodeRune(c.in, &rune), c.len) << c.why;
    EXPECT_EQ(rune, c.len > 0 ? c.rune : 0x42) << c.why << ": untouched when invalid";
  }
}

TEST(Utf8Test, RuneCountCountsEachBadByteOnce) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("caf\xc3\xa9"), 4u);
  // The lead byte e2 promises three bytes and two are there, so each counts as one.
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u) << "a truncated sequence is one column a byte";
  // Three refused bytes and the "!" make four.
  EXPECT_EQ(RuneCount("\xed\xa0\x80!"), 4u) << "so is a surrogate";
  EXPECT_EQ(RuneCount("\xf0\x9f\x98\x80\xff"), 2u);
}

TEST(TrimTest, BlanksAndUnicodeSpace) {
  struct Case {
    std::string in, trim, trim_space;
    const char* why;
  } cases[] = {
      {" \tgzip\t ", "gzip", "gzip", "spaces and tabs: both"},
      {"\n x \r", "\n x \r", "x", "line ends: only TrimSpace"},
      {"\v\fx", "\v\fx", "x", "vertical tab and form feed: only TrimSpace"},
      {"\xc2\xa0MB\xe3\x80\x80", "\xc2\xa0MB\xe3\x80\x80", "MB", "Unicode spaces: only TrimSpace"},
      {"\xc2", "\xc2", "\xc2", "a broken sequence is not space"},
      {"a b", "a b", "a b", "inner space stays"},
      {" \t ", "", "", "all blank"},
  };
  for (const Case& c : cases) {
    // Both functions run on the same input, so a row shows where they part: Trim takes off spaces
    // and tabs, TrimSpace also line ends and Unicode spaces.
    EXPECT_EQ(Trim(c.in), c.trim) << c.why;
    EXPECT_EQ(TrimSpace(c.in), c.trim_space) << c.why;
  }
}

TEST(ParseNumberTest, WholeTextOrNothing) {
  struct Case {
    std::string in;
    ParseStatus want;
    long long value;  // when kOk
    const char* why;
  } cases[] = {
      {"8080", ParseStatus::kOk, 8080, "plain"},
      {"-1", ParseStatus::kOk, -1, "a sign for signed types"},
      {"", ParseStatus::kInvalid, 0, "empty"},
      {"+1", ParseStatus::kInvalid, 0, "no plus sign"},
      {" 1", ParseStatus::kInvalid, 0, "no blanks"},
      {"12a", ParseStatus::kInvalid, 0, "trailing bytes"},
      {"9223372036854775808", ParseStatus::kOutOfRange, 0, "past the type"},
      {"9223372036854775808x", ParseStatus::kInvalid, 0, "trailing bytes win over range"},
  };
  for (const Case& c : cases) {
    // No row expects 7, so it marks a value left alone on failure.
    long long v = 7;
    EXPECT_EQ(ParseNumber(c.in, &v), c.want) << c.why;
    EXPECT_EQ(v, c.want == ParseStatus::kOk ? c.value : 7) << c.why << ": set only on success";
  }
  uint64_t u = 0;
  // Base 16 takes bare digits: 15 * 16 + 15 = 255.
  EXPECT_EQ(ParseNumber("ff", &u, 16), ParseStatus::kOk);
  EXPECT_EQ(u, 255u);
  EXPECT_EQ(ParseNumber("-1", &u), ParseStatus::kInvalid) << "no sign for unsigned types";
}

TEST(ParseNumberTest, Doubles) {
  double d = 0;
  EXPECT_EQ(ParseNumber("1.5e3", &d), ParseStatus::kOk);
  EXPECT_EQ(d, 1500);
  // Fixed notation reads 1.5 and leaves "e3" behind, and leftover bytes make the text invalid.
  EXPECT_EQ(ParseNumber("1.5e3", &d, std::chars_format::fixed), ParseStatus::kInvalid)
      << "the fixed format stops before the exponent";
  EXPECT_EQ(ParseNumber("1e999", &d), ParseStatus::kOutOfRange);
  EXPECT_EQ(ParseNumber("1e-999", &d), ParseStatus::kOutOfRange) << "underflow too";
  EXPECT_EQ(ParseNumber("inf", &d), ParseStatus::kOk) << "from_chars' words; callers check first";
  // No base prefix is accepted: the "0" is read as a number and "x10" is left over.
  EXPECT_EQ(ParseNumber("0x10", &d), ParseStatus::kInvalid);
}

TEST(JsonQuoteTest, EscapesLikeStandardEncoders) {
  EXPECT_EQ(JsonQuote("spacetally is running normally."), "\"spacetally is running normally.\"");
  EXPECT_EQ(JsonQuote("<a&b>\"\\\n"), "\"\\u003ca\\u0026b\\u003e\\\"\\\\\\n\"");
  // The bad byte is replaced by U+FFFD, so its value is lost, whereas Quote keeps it as \xff.
  EXPECT_EQ(JsonQuote("\xff"), "\"\\ufffd\"");
  EXPECT_EQ(JsonQuote("\b\f\v\r\t"), "\"\\u0008\\u000c\\u000b\\r\\t\"")
      << "JSON names fewer controls than Go's quoting";
  // U+2028 is escaped although it is valid UTF-8, while U+0085, which Quote escapes, passes
  // through unchanged.
  EXPECT_EQ(JsonQuote("\xe2\x80\xa8\xc2\x85"), "\"\\u2028\xc2\x85\"");
}

TEST(ErrorTest, SystemMessagesAreLowerCase) {
  Error e = Error::Sys("open", "/root/private", EACCES);
  EXPECT_EQ(e.message(), "open /root/private: permission denied");
  EXPECT_EQ(e.errnum(), EACCES);
  EXPECT_EQ(Error::Sys("lstat", "/x/y", ENOENT).message(), "lstat /x/y: no such file or directory");
  // A default-constructed Error means success.
  EXPECT_TRUE(Error().ok());
  // Wrap adds no separator of its own, so the prefix has to bring its colon and blank.
  EXPECT_EQ(e.Wrap("x: ").message(), "x: open /root/private: permission denied");
}

}  // namespace
}  // namespace spacetally
