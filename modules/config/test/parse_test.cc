/*
 * Pins the text-to-number and number-to-text rules that the config code relies on. The parsers
 * take the whole text and return either a value or an error whose message quotes the input, and
 * these tests compare both. ParseInt and ParseUint take a base and a bit width, ParseFloat a
 * width; base 0 means that the text's own prefix chooses the base.
 */
#include "tev/config/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace tev::config {
namespace {

TEST(ParseBool, AcceptsOnlyTheTwelveSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // Case is matched by whole spelling, so "tRUE" fails although "TRUE" and "True" pass. Blanks are
  // not trimmed.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) {
    auto r = ParseBool(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("strconv.ParseBool: parsing \"") + bad +
                                       "\": invalid syntax");
  }
}

TEST(ParseInt, BasePrefixesWidthsAndSeparators) {
  struct Case {
    const char* text;
    int base, bits;
    std::optional<std::int64_t> want;  // nullopt: error
    const char* error = "";
  };
  // Underscores are accepted with base 0 only, between digits or right after a prefix: 1_000
  // passes, while 1__0 and _1 fail, as does 1_000 with base 10. A leading 0 means octal, so 017 is
  // 15 and 09 is a syntax error. With an explicit base 8, 0644 is 420 but the 0o prefix is
  // refused.
  const Case cases[] = {
      {"42", 0, 64, 42},
      {"-42", 0, 64, -42},
      {"+7", 0, 64, 7},
      {"0x1F", 0, 64, 31},
      {"0X1f", 0, 64, 31},
      {"0o17", 0, 64, 15},
      {"017", 0, 64, 15},
      {"0b101", 0, 64, 5},
      {"0", 0, 64, 0},
      {"1_000", 0, 64, 1000},
      {"0x_1F", 0, 64, 31},
      {"1__0", 0, 64, std::nullopt, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_1", 0, 64, std::nullopt, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1_000", 10, 64, std::nullopt, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"09", 0, 64, std::nullopt, "strconv.ParseInt: parsing \"09\": invalid syntax"},
      {"0x", 0, 64, std::nullopt, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"", 0, 64, std::nullopt, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"127", 0, 8, 127},
      {"-128", 0, 8, -128},
      {"128", 0, 8, std::nullopt, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"-129", 0, 8, std::nullopt, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"9223372036854775807", 0, 64, INT64_MAX},
      {"-9223372036854775808", 0, 64, INT64_MIN},
      {"9223372036854775808", 0, 64, std::nullopt,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"0644", 8, 32, 0644},
      {"0o644", 8, 32, std::nullopt, "strconv.ParseInt: parsing \"0o644\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.text, c.base, c.bits);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A sign is a syntax error even when the value would fit, as in "+1". The 64-bit limit is tested
// at 2^64 - 1, which passes, and one above it, which is out of range.
TEST(ParseUint, RefusesSignsAndOverflow) {
  EXPECT_EQ(ParseUint("18446744073709551615", 0, 64), UINT64_MAX);
  EXPECT_EQ(ParseUint("0xff", 0, 8), 255u);
  EXPECT_EQ(ParseUint("256", 0, 8).error().message(),
            "strconv.ParseUint: parsing \"256\": value out of range");
  EXPECT_EQ(ParseUint("18446744073709551616", 0, 64).error().message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint("-1", 0, 64).error().message(),
            "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_EQ(ParseUint("+1", 0, 64).error().message(),
            "strconv.ParseUint: parsing \"+1\": invalid syntax");
}

TEST(ParseFloat, DecimalHexSpecialAndRange) {
  EXPECT_EQ(ParseFloat("1.5", 64), 1.5);
  EXPECT_EQ(ParseFloat("-2e3", 64), -2000.0);
  EXPECT_EQ(ParseFloat(".5", 64), 0.5);
  EXPECT_EQ(ParseFloat("5.", 64), 5.0);
  // Hexadecimal 1.8 is 1.5, and p1 doubles it to 3. The exponent is required, so "0x1.8" is among
  // the bad texts below.
  EXPECT_EQ(ParseFloat("0x1.8p1", 64), 3.0);
  EXPECT_EQ(ParseFloat("1_000.5", 64), 1000.5);
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf", 64)));
  EXPECT_TRUE(std::isinf(*ParseFloat("infinity", 64)));
  // NaN is not equal to itself, so an equality check could not succeed here.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN", 64)));
  EXPECT_EQ(ParseFloat("1e400", 64).error().message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
  // The width sets the range: 1e39 is above the float maximum of about 3.4e38 but fits a double,
  // as the next check shows.
  EXPECT_EQ(ParseFloat("1e39", 32).error().message(),
            "strconv.ParseFloat: parsing \"1e39\": value out of range");
  EXPECT_TRUE(ParseFloat("1e39", 64));
  for (const char* bad : {"", "abc", "1.2.3", "0x1.8", "1e", "1e+", "--1", "1 "}) {
    auto r = ParseFloat(bad, 64);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("strconv.ParseFloat: parsing \"") + bad +
                                       "\": invalid syntax");
  }
}

// The output has no exponent, even for 1e21, and no more digits than are needed to identify the
// double: 0.1 stays "0.1".
TEST(FormatFloat, ShortestFixedForm) {
  EXPECT_EQ(FormatFloat(1.5), "1.5");
  EXPECT_EQ(FormatFloat(5), "5");
  EXPECT_EQ(FormatFloat(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloat(0.1), "0.1");
  EXPECT_EQ(FormatFloat(-0.25), "-0.25");
}

}  // namespace
}  // namespace tev::config
