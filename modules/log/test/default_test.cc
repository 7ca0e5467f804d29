// The default logger: its per-stream defaults, its directory, Init over it and Finish. A program
// of its own, since finishing the default logger ends the module handles for the rest of the
// process.
#include <gtest/gtest.h>

#include "log_support.h"
#include "tev/log/log.h"

namespace tev::log {
namespace {

using testing::ReadFile;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

const testing::TempRoot kTemp;
const std::filesystem::path kRoot = kTemp.path / "var" / "log" / "tev";
const bool kPathsMoved = [] {
  Paths paths;
  paths.log_root = kRoot;
  return SetPaths(paths);
}();

class DefaultLoggerTest : public testing::LogTest {};

TEST_F(DefaultLoggerTest, StreamDefaults) {
  ASSERT_TRUE(kPathsMoved);
  CaptureStdout();
  R().Info("runtime");
  R().Debug("runtime debug");
  A().Debug("api");
  P().Info("perf info");
  const int line = __LINE__ + 1;
  P().Warn("perf");
  E().Info("entity");
  // No console before the runtime stream is configured.
  EXPECT_EQ(GetCapturedStdout(), "");
  // The directory was made when the default logger came to be; it cannot move any more.
  EXPECT_TRUE(std::filesystem::is_directory(kRoot));
  EXPECT_FALSE(SetPaths(Paths::UnderRoot(dir_)));

  EXPECT_EQ(ReadFile(kRoot / "TEVLogger_rlog.log"), "[INFO ][2024-05-01T12:00:00Z]: runtime \n");
  EXPECT_EQ(ReadFile(kRoot / "TEVLogger_alog.log"), "[DEBUG][2024-05-01T12:00:00Z]: api \n");
  EXPECT_EQ(ReadFile(kRoot / "TEVLogger_plog.log"),
            "[WARN ][2024-05-01T12:00:00Z]: perf (Caller:log/test/default_test.cc:" + std::to_string(line) +
                " TestBody)\n");
  EXPECT_EQ(ReadFile(kRoot / "TEVLogger_elog.log"),
            "{\n"
            "  \"level\": \"info\",\n"
            "  \"msg\": \"entity\",\n"
            "  \"prefix\": \"TEVLogger\",\n"
            "  \"time\": \"2024-05-01T12:00:00Z\"\n"
            "}\n");
}

TEST_F(DefaultLoggerTest, InitConfiguresTheModuleHandlesAndFinishReplacesTheDefault) {
  LoggerConfig c;
  c.LogPrefix = "tev";
  c.Rconf.LogFile = (dir_ / "tev_run.log").string();
  c.Rconf.StdLogLevel = "info";
  c.StructuredEnable = true;
  ASSERT_TRUE(Init(c).has_value());
  auto first = GetLogger("");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE((*first)->LogDBEnabled());
  EXPECT_EQ(&(*first)->R(), &R());

  CaptureStdout();
  R().Info("configured");
  EXPECT_EQ(GetCapturedStdout(), "[tev][INFO ][2024-05-01T12:00:00Z]: configured \n");
  EXPECT_EQ(ReadFile(dir_ / "tev_run.log"), "[tev][INFO ][2024-05-01T12:00:00Z]: configured \n");

  (*first)->Finish();
  auto fresh = GetLogger("");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_FALSE((*fresh)->LogDBEnabled());

  // The handles stay with the finished streams; the fresh default writes to the default path.
  std::filesystem::remove(kRoot / "TEVLogger_rlog.log");
  CaptureStdout();
  R().Error("dropped");
  (*fresh)->R().Info("fresh");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(ReadFile(dir_ / "tev_run.log"), "[tev][INFO ][2024-05-01T12:00:00Z]: configured \n");
  EXPECT_EQ(ReadFile(kRoot / "TEVLogger_rlog.log"), "[INFO ][2024-05-01T12:00:00Z]: fresh \n");
}

}  // namespace
}  // namespace tev::log
