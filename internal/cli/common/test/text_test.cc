/*
 * Checks the text helpers of the command-line tools against exact results and messages. The
 * duration and padding tests run fixed inputs through one call each, while the file test builds a
 * small directory under the test temp path and reads from it. Error texts are compared in full, so
 * rewording a message in the helpers breaks these tests.
 */
#include "tev/cli/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tev::cli {
namespace {

using std::chrono::nanoseconds;

// Only "0" may stand without a unit. Fractions scale by their unit: 1.5h is 5400 s, or
// 5,400,000,000,000 ns.
TEST(ParseGoDuration, AcceptsGoForms) {
  struct Case {
    const char* text;
    long long nanos;
  } cases[] = {
      {"0", 0},
      {"30s", 30'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-2ms", -2'000'000},
      {"+5us", 5'000},
      {"7\u00b5s", 7'000},
      {".5s", 500'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
  };
  for (const auto& c : cases) {
    auto d = ParseGoDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
}

// "3d" fails because there is no day unit, ".s" because it has no digits, and the long number
// because it exceeds the signed 64-bit range.
TEST(ParseGoDuration, RefusesWithGoMessages) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"soon", "time: invalid duration \"soon\""},
      {"30", "time: missing unit in duration \"30\""},
      {"3d", "time: unknown unit \"d\" in duration \"3d\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseGoDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().message(), c.error);
  }
}

TEST(ReadFile, ContentAndErrors) {
  auto dir = std::filesystem::path(testing::TempDir()) / "cli_text_test";
  std::filesystem::create_directories(dir);
  {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // ReadFile runs.
    std::ofstream(dir / "f") << "a\nb";
  }
  auto data = ReadFile(dir / "f");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "a\nb");

  auto missing = ReadFile(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
  EXPECT_EQ(missing.error().message(), "open " + (dir / "missing").string() + ": no such file or directory");

  // A directory can be opened for reading but not read, hence the "read" prefix instead of "open".
  auto directory = ReadFile(dir);
  ASSERT_FALSE(directory.has_value());
  EXPECT_FALSE(directory.error().Is(ErrNotExist()));
  EXPECT_EQ(directory.error().message(), "read " + dir.string() + ": is a directory");
}

TEST(PadRight, CountsCodePoints) {
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  // Three code points in five UTF-8 bytes: counting bytes would add no space, counting code points
  // adds one.
  EXPECT_EQ(PadRight("\u00e9t\u00e9", 4), "\u00e9t\u00e9 ");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
}

}  // namespace
}  // namespace tev::cli
