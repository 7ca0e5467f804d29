/*
 * Checks the host figures against the real machine, so it asserts relations and minimums rather
 * than exact values. The failure cases use a path that does not exist and a working directory
 * removed under the process. The tests need a loopback interface named lo and a writable /tmp.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "tev/node/utils.h"

namespace tev::node {
namespace {

TEST(NodeUtilsTest, DiskSpaceOfWorkingDirectory) {
  auto space = GetAvailableAndTotalDiskSpace();
  ASSERT_TRUE(space.has_value()) << space.error().message();
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->available, space->total);

  auto direct = DiskSpaceOf(std::filesystem::current_path());
  ASSERT_TRUE(direct.has_value());
  // Only the totals are compared, since free space can change between the two calls.
  EXPECT_EQ(direct->total, space->total);
}

TEST(NodeUtilsTest, DiskSpaceOfMissingPathFails) {
  auto space = DiskSpaceOf("/nonexistent/definitely/not/here");
  ASSERT_FALSE(space.has_value());
  EXPECT_FALSE(space.error().message().empty());
}

TEST(NodeUtilsTest, WorkingDirectoryGoneIsReported) {
  auto saved = std::filesystem::current_path();
  char tmpl[] = "/tmp/tev-utils-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::current_path(tmpl);
  std::filesystem::remove(tmpl);
  auto space = GetAvailableAndTotalDiskSpace();
  // Restored before the assertions, because a failing ASSERT returns at once and would leave later
  // tests in the deleted directory.
  std::filesystem::current_path(saved);
  ASSERT_FALSE(space.has_value());
  EXPECT_TRUE(space.error().message().starts_with("could not get current working directory, err="))
      << space.error().message();
}

TEST(NodeUtilsTest, HostFigures) {
  auto cpus = CpuCount();
  ASSERT_TRUE(cpus.has_value());
  EXPECT_GE(*cpus, 1);
  auto mem = TotalMemory();
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(*mem, 0);
  auto names = NetInterfaceNames();
  ASSERT_TRUE(names.has_value());
  EXPECT_NE(std::find(names->begin(), names->end(), "lo"), names->end());
}

}  // namespace
}  // namespace tev::node
