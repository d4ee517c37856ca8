/*
 * Pins down the conversion between duration text and a signed 64-bit count of nanoseconds. One
 * table lists text the parser must accept with its exact value, another lists text it must refuse
 * with the exact error message, and a third fixes the formatter's output. The last test feeds
 * formatted values back to the parser, so the two functions must agree on syntax and precision.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace spacetally {
namespace {

constexpr int64_t kS = 1'000'000'000;

// Terms add up: "1h1m1s1ms1us1ns" is 3600 + 60 + 1 seconds plus 1'000'000 + 1'000 + 1 ns. Zero
// alone may omit its unit. The minimum has a magnitude one above the maximum, so parsing it as a
// positive int64_t and then negating would overflow.
TEST(ParseDurationTest, Accepts) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1s", kS},
      {"1.5s", kS + kS / 2},
      {".5s", kS / 2},
      {"1.s", kS},
      {"1h30m", 5400 * kS},
      {"1h1m1s1ms1us1ns", 3661 * kS + 1'001'001},
      {"2\xC2\xB5s", 2000},  // micro sign
      {"2\xCE\xBCs", 2000},  // Greek mu
      {"-2m", -120 * kS},
      {"0.000000001s", 1},
      {"1.0000000001s", kS},  // below a nanosecond is cut
      {"168h", 604'800 * kS},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Overflow can come from one term, as in "2562048h", or only from the sum: in "2562047h48m" both
// terms fit, but the total passes the limit of 2562047h47m16.854775807s.
TEST(ParseDurationTest, Rejects) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"abc", "time: invalid duration \"abc\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"2562047h48m", "time: invalid duration \"2562047h48m\""},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = ParseDuration(c.text);
    // Stops the test here on a wrongly accepted text, since error() is read next.
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// From one second up, zero units after the leading one stay, so 3600 s gives "1h0m0s".
TEST(FormatDurationTest, UsualText) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1'000'000, "1ms"},
      {500'000'000, "500ms"},
      {kS, "1s"},
      {kS + 1, "1.000000001s"},
      {90 * kS, "1m30s"},
      {3600 * kS, "1h0m0s"},
      {604'800 * kS, "168h0m0s"},
      {-120 * kS, "-2m0s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
}

TEST(FormatDurationTest, ParsesBack) {
  // Values around unit boundaries, where the choice of unit changes.
  for (int64_t base : {int64_t{1}, int64_t{1000}, int64_t{1'000'000}, kS, 60 * kS, 3600 * kS}) {
    // Multiplying before dividing keeps the fraction: base 1000 gives 2333, not 2000.
    for (int64_t v : {base - 1, base, base + 1, base * 7 / 3, -base}) {
      Result<int64_t> back = ParseDuration(FormatDuration(v));
      ASSERT_TRUE(back.ok()) << FormatDuration(v);
      EXPECT_EQ(*back, v) << FormatDuration(v);
    }
  }
}

}  // namespace
}  // namespace spacetally
