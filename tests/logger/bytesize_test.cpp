/*
 * Checks how size strings become byte counts, or an exact error text. ParseBytes is run over a
 * table whose rows hold either a wanted value or a wanted message. ParseLogSize is then checked
 * around its lower, signed ceiling.
 */
#include "logger/bytesize.h"

#include <gtest/gtest.h>

#include <string>

namespace spacetally::logger {
namespace {

TEST(ParseBytesTest, Syntax) {
  struct Case {
    std::string in;
    uint64_t want;  // when err is empty
    std::string err;
    // Streamed into every check, since all rows fail on the same few source lines.
    std::string why;
  } cases[] = {
      {"10MB", 10'000'000, "", "the default is decimal"},
      {"10MiB", 10'485'760, "", "i units are powers of 1024"},
      {"10 mb", 10'000'000, "", "blank before the unit, any case"},
      {"10\xc2\xa0MB", 10'000'000, "", "no-break space counts as white space"},
      {"1,5KB", 15'000, "", "a comma is dropped, not a decimal point"},
      {"1.5KiB", 1'536, "", "fraction"},
      {"0.9b", 0, "", "cut, not rounded"},
      {"512", 512, "", "no unit means bytes"},
      {"0", 0, "", "zero is a size"},
      {"2eib  ", 2ull << 60, "", "largest units, trailing blanks"},
      {"18446744073709551615", 0, "too large: 18446744073709551615",
       "2^64-1 rounds to 2^64 as a double"},
      {"16EiB", 0, "too large: 16EiB", "exactly 2^64"},
      {std::string(400, '9'), 0, "parsing \"" + std::string(400, '9') + "\": value out of range",
       "beyond any double"},
      {"ten", 0, "parsing \"\": invalid syntax", "no digits"},
      {"-5MB", 0, "parsing \"\": invalid syntax", "a sign is not part of the number"},
      {" 10MB", 0, "parsing \"\": invalid syntax", "leading blank"},
      {"1.2.3MB", 0, "parsing \"1.2.3\": invalid syntax", "two points"},
      {".", 0, "parsing \".\": invalid syntax", "a point alone"},
      {"5XB", 0, "unhandled size name: xb", "unit named lower-cased"},
      {"10 M B", 0, "unhandled size name: m b", "inner blank stays"},
  };
  for (const auto& c : cases) {
    Result<uint64_t> got = ParseBytes(c.in);
    if (c.err.empty()) {
      // ASSERT leaves the whole test at the first mismatch, so an error result is not dereferenced
      // below and later rows do not run.
      ASSERT_TRUE(got.ok()) << c.why << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.why;
    } else {
      ASSERT_FALSE(got.ok()) << c.why;
      EXPECT_EQ(got.error().message(), c.err) << c.why;
    }
  }
}

// The rotator counts in signed 64 bits, so the log size stops short of 2^63.
TEST(ParseLogSizeTest, RefusesWhatDoesNotFitSigned) {
  // 7.99 * 2^60 is about 9.212e18, just under 2^63 at about 9.223e18.
  Result<int64_t> fits = ParseLogSize("7.99EiB");
  ASSERT_TRUE(fits.ok());
  EXPECT_GT(*fits, 0);
  EXPECT_EQ(*ParseLogSize("10MB"), 10'000'000);

  // 8EiB is exactly 2^63; 9223372036854775807 is 2^63-1, which int64_t could hold but a double
  // rounds up to 2^63; 15EiB fits only unsigned.
  for (std::string big : {"8EiB", "9223372036854775807", "15EiB"}) {
    Result<int64_t> got = ParseLogSize(big);
    ASSERT_FALSE(got.ok()) << big;
    EXPECT_EQ(got.error().message(), "too large: " + big);
  }
  // A bad unit gives the same message as from ParseBytes.
  EXPECT_EQ(ParseLogSize("5XB").error().message(), "unhandled size name: xb");
}

}  // namespace
}  // namespace spacetally::logger
