/*
 * Checks generated ids against IsCanonical, then pins IsCanonical itself down with fixed strings.
 */
#include "tev/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(UUID, NewStringIsCanonicalVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = tev::uuid::NewString();
    // Fatal on failure, so the indexing below never runs on a string shorter than 36 characters.
    ASSERT_TRUE(tev::uuid::IsCanonical(id)) << id;
    EXPECT_EQ(id[14], '4') << id;                                  // version nibble
    // Index 19 opens the fourth group; the top bits 10 leave 8 to b, so byte 0xff becomes 0xbf.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant nibble
    seen.insert(id);
  }
  // The set drops duplicates, so one repeated id gives 999.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUID, IsCanonicalRejectsOtherForms) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Rows of 36 characters reach the per-character checks; the others fail on length.
  const Case cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123E4567-E89B-42D3-A456-426614174000", false},  // upper case
      {"123e4567e89b42d3a456426614174000", false},      // no hyphens
      {"{123e4567-e89b-42d3-a456-426614174000}", false},
      {"123e4567-e89b-42d3-a456-42661417400", false},   // short
      {"123e4567-e89b-42d3-a456_426614174000", false},
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tev::uuid::IsCanonical(c.text), c.ok) << c.text;
}

}  // namespace
