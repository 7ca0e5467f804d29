// Size rotation: numbered copies, the kept count, the threshold and the failure reports.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "log_support.h"
#include "tev/log/log.h"

namespace tev::log {
namespace {

using testing::ReadFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Every entry of these loggers is "[INFO ]: <4 chars> \n", 15 bytes.
constexpr std::int64_t kEntry = 15;

// Rebuilds the exact text one entry leaves in the file: 9 bytes of prefix, the message, then a
// space and a newline. A four-character message therefore gives kEntry bytes, 9 + 4 + 2 = 15.
std::string Line(const std::string& msg) { return "[INFO ]: " + msg + " \n"; }

class RotateTest : public testing::LogTest {
 protected:
  // Only the A stream gets a file here, and timestamps are off so that entry sizes stay constant
  // and the thresholds below can be computed. If the lookup fails the result is a null pointer.
  std::shared_ptr<Logger> Open(const std::string& name, std::int64_t max_files, std::int64_t max_size) {
    LoggerConfig c;
    c.LoggerName = name;
    c.Aconf.LogFile = path().string();
    c.Aconf.LogFormat = "standard";
    c.Aconf.DisableTimestamp = true;
    c.MaxRotateFileNum = max_files;
    c.MaxLogFileSize = max_size;
    auto r = Init(c);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    auto l = GetLogger(name);
    return l.value_or(nullptr);
  }
  std::filesystem::path path() const { return dir_ / "a.log"; }
  // Copy 0 is the newest; a higher k is an older copy.
  std::filesystem::path rotated(int k) const { return path().string() + ".rotated-" + std::to_string(k); }
  // Returns a set, so the unspecified order of directory iteration cannot affect a comparison, and
  // a stray extra file makes the comparison fail.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the logger looks at the file. Existing content is replaced.
  static void Put(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
};

TEST_F(RotateTest, EntryThatWouldPassTheLimitShiftsTheCopies) {
  Put(path(), "cur\n");
  Put(rotated(0), "r0");
  Put(rotated(1), "r1");
  Put(rotated(2), "r2");
  // The 4 bytes present plus a 15-byte entry make 19, over the limit of 10, so the copies shift
  // first. The entry alone is also over the limit and is still written whole. With three copies
  // kept, the old "r2" falls off the end.
  auto l = Open("rotate-shift", 3, 10);
  l->A().Info("new1");
  EXPECT_EQ(ReadFile(path()), Line("new1"));
  EXPECT_EQ(ReadFile(rotated(0)), "cur\n");
  EXPECT_EQ(ReadFile(rotated(1)), "r0");
  EXPECT_EQ(ReadFile(rotated(2)), "r1");
  EXPECT_EQ(Files(), (std::set<std::string>{"a.log", "a.log.rotated-0", "a.log.rotated-1", "a.log.rotated-2"}));
}

TEST_F(RotateTest, KeepsTheNewestCopiesAndFillsUpToTheLimit) {
  auto l = Open("rotate-keep", 2, 3 * kEntry);  // three entries fit exactly
  // The limit is 45 bytes, so m003, m006 and m009 each trigger a rotation. The last one pushes
  // m000 to m002 out, because only two copies are kept.
  for (int i = 0; i < 10; ++i) l->A().Info(fmt::format("m{:03}", i));
  EXPECT_EQ(ReadFile(path()), Line("m009"));
  EXPECT_EQ(ReadFile(rotated(0)), Line("m006") + Line("m007") + Line("m008"));
  EXPECT_EQ(ReadFile(rotated(1)), Line("m003") + Line("m004") + Line("m005"));
  EXPECT_EQ(Files(), (std::set<std::string>{"a.log", "a.log.rotated-0", "a.log.rotated-1"}));
}

TEST_F(RotateTest, ExistingFileSizeCounts) {
  Put(path(), std::string(40, 'x') + "\n");  // 41 bytes already there
  // 41 + 15 = 56 passes the limit of 45. If the size were counted from zero at opening, the entry
  // would simply be appended.
  auto l = Open("rotate-existing", 1, 3 * kEntry);
  l->A().Info("m000");
  EXPECT_EQ(ReadFile(path()), Line("m000"));
  EXPECT_EQ(ReadFile(rotated(0)), std::string(40, 'x') + "\n");
}

TEST_F(RotateTest, ZeroSizeNeverRotates) {
  auto l = Open("rotate-zero-size", 3, 0);
  std::string want;
  for (int i = 0; i < 20; ++i) {
    l->A().Info(fmt::format("m{:03}", i));
    want += Line(fmt::format("m{:03}", i));
  }
  EXPECT_EQ(ReadFile(path()), want);
  EXPECT_EQ(Files(), std::set<std::string>{"a.log"});
}

TEST_F(RotateTest, ZeroKeptDropsTheCurrentFile) {
  // The first entry fills the limit exactly, 15 of 15, and stays. The second would make 30, and
  // with no copies kept the old content is dropped instead of renamed.
  auto l = Open("rotate-zero-kept", 0, kEntry);
  l->A().Info("m000");
  l->A().Info("m001");
  EXPECT_EQ(ReadFile(path()), Line("m001"));
  EXPECT_EQ(Files(), std::set<std::string>{"a.log"});
}

TEST_F(RotateTest, FailedRenameIsReportedAndLaterRotationsFailClosed) {
  Put(path(), std::string(kEntry, 'x'));
  Put(rotated(1), "r1");
  // A regular file cannot be renamed onto a directory, which is the failure the first message
  // below quotes.
  std::filesystem::create_directories(rotated(2) / "inside");  // blocks the shift of rotated-1
  auto l = Open("rotate-fail", 3, kEntry);
  // Capture starts after Open, so the text compared holds only what the two entries cause.
  CaptureStderr();
  l->A().Info("m000");
  l->A().Info("m001");
  const std::string err = GetCapturedStderr();
  const std::string p = path().string();
  const std::string r1 = rotated(1).string();
  const std::string r2 = rotated(2).string();
  // The file starts full, so both entries ask for a rotation. The first fails at the rename; the
  // second fails earlier, at closing a file that is already closed, and so does not mention the
  // rename.
  EXPECT_EQ(err, "Failed to fire hook: could not rotate log files: could not rename " + r1 + " to " + r2 +
                     ": rename " + r1 + " " + r2 + ": is a directory  \n"
                     "Failed to fire hook: could not rotate log files: file " + p + " already closed: close " + p +
                     ": file already closed  \n");
  // Entries are still written; the file just keeps growing.
  EXPECT_EQ(ReadFile(path()), std::string(kEntry, 'x') + Line("m000") + Line("m001"));
  EXPECT_EQ(ReadFile(rotated(1)), "r1");
}

TEST_F(RotateTest, UnopenableFileFailsInit) {
  // A directory at the log path makes opening it for writing fail, so the error has to surface
  // from Init.
  std::filesystem::create_directories(path());
  LoggerConfig c;
  c.LoggerName = "rotate-unopenable";
  c.Aconf.LogFile = path().string();
  c.MaxLogFileSize = 100;
  auto r = Init(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "could not open or create log file " + path().string() + ": open " +
                                     path().string() + ": is a directory ");
}

// Many services each have four streams: between rotations none of them keeps its file open.
TEST_F(RotateTest, NoDescriptorIsHeldBetweenEntriesOrAfterARotation) {
  // Counts this process's descriptors whose link target begins with the log path, so an open
  // rotated copy counts too. Links that cannot be read are skipped through the error code, since a
  // descriptor may vanish during the walk.
  auto openOnPath = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && target.string().starts_with(path().string())) ++n;
    }
    return n;
  };
  auto l = Open("rotate-fds", 2, 2 * kEntry);
  EXPECT_TRUE(std::filesystem::exists(path())) << "the file is made when the stream is set up";
  EXPECT_EQ(openOnPath(), 0);
  // Two entries fill the 30 bytes exactly; the third would make 45.
  for (const char* m : {"m000", "m001", "m002"}) l->A().Info(m);  // the third rotates
  EXPECT_EQ(ReadFile(path()), Line("m002"));
  EXPECT_EQ(ReadFile(rotated(0)), Line("m000") + Line("m001"));
  EXPECT_EQ(openOnPath(), 0);
}

}  // namespace
}  // namespace tev::log
