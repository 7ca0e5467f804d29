// "config check" warnings: a file the daemon starts with, checked for what the operator most likely
// did not mean.
#include "tev/cli/confwarnings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tev/cli/confcheck.h"
#include "tev/nodeconfig/nodeconfig.h"

namespace tev::cli::confcheck {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own and a helper that runs the complete check on a file
// written there.
class WarningsTest : public testing::Test {
 protected:
  void SetUp() override {
    // ctest runs each test as a process of its own, several at once: one directory per test.
    dir_ = fs::path(testing::TempDir()) /
           ("confwarnings-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory of the same name may be left from an earlier run that
    // did not reach TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    paths_ = Paths::UnderRoot(dir_ / "root");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The check's output and result for a file with this text and mode.
  std::pair<std::string, Result<void>> Check(const std::string& yaml, fs::perms mode = fs::perms(0600),
                                             bool strict = false) {
    const fs::path file = dir_ / "tev.conf";
    // Removing the file first makes every call start with a new one, so neither mode nor group
    // carries over from the previous call.
    fs::remove(file);
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // mode is set and the check reads it.
    std::ofstream(file) << yaml;
    fs::permissions(file, mode);
    std::ostringstream out;
    // The path is given explicitly, so the search through the daemon's directories plays no part
    // in these tests.
    Result<void> result = confcheck::Run(file, paths_, out, strict);
    return {out.str(), std::move(result)};
  }

  fs::path dir_;
  Paths paths_;
};

TEST_F(WarningsTest, KeysTheDaemonDoesNotReadAreNamedWithTheNearestKnownOne) {
  // The base that all cases extend. It ends inside the general section, so text added with an
  // indent, such as "  Node_name: edge-7", belongs to general, while text without one opens a new
  // section.
  const std::string sa = "general:\n  mode: standalone\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> warnings;
  };
  // Each case gives the text of a file and its warnings without the "warning: " prefix. The case
  // with several slips writes timeot first but expects config_file_mod first, as the warnings
  // follow the order of keys and not of lines.
  const Case cases[] = {
      {"a valid file", sa + "cli:\n  grpc: 127.0.0.1:52767\n  session_timeout: 30\n", {}},
      {"slip in a key", sa + "cli:\n  grpcc: localhost:1\n", {"cli.grpcc: unknown key; did you mean cli.grpc?"}},
      {"slip in a section", sa + "clii:\n  grpc: localhost:1\n", {"clii: unknown key; did you mean cli?"}},
      {"nothing near", sa + "colour: red\n", {"colour: unknown key"}},
      {"deep in the tree", sa + "grpc:\n  cli:\n    keepalive:\n      min_tme: 1\n",
       {"grpc.cli.keepalive.min_tme: unknown key; did you mean grpc.cli.keepalive.min_time?"}},
      {"inside a list of sections", sa + "  interfaces:\n    - name: lo\n      tag: [data]\n",
       {"general.interfaces[0].tag: unknown key; did you mean general.interfaces[0].tags?"}},
      // A key with a default is read only as spelled; one without is also read in another case.
      {"letter case of a key with a default", sa + "log:\n  Prefix: edge\n",
       {"log.Prefix: unknown key; did you mean log.prefix?"}},
      {"letter case of a key without one", sa + "  Node_name: edge-7\n", {}},
      {"several, in key order", sa + "service:\n  timeot: 5\n  config_file_mod: \"0600\"\n",
       {"service.config_file_mod: unknown key; did you mean service.config_file_mode?",
        "service.timeot: unknown key; did you mean service.timeout?"}},
      {"cli.grpc on a Unix socket", sa + "cli:\n  grpc: unix:/run/tev/tevsnd.sock\n", {}},
      {"cli.grpc on every address", sa + "cli:\n  grpc: \":52767\"\n",
       {"cli.grpc \":52767\" is not a loopback address: the local stream has no transport security and no login, "
        "so anyone who reaches it controls this node's services"}},
      {"cli.grpc on another interface", sa + "cli:\n  grpc: 10.20.0.7:52767\n",
       {"cli.grpc \"10.20.0.7:52767\" is not a loopback address: the local stream has no transport security and "
        "no login, so anyone who reaches it controls this node's services"}},
  };
  for (const auto& c : cases) {
    auto [out, result] = Check(c.yaml);
    // Every case must pass, because warnings without strict do not make the check fail.
    ASSERT_TRUE(result) << c.name << ": " << result.error().message() << "\n" << out;
    std::string want;
    for (const auto& w : c.warnings) want += "warning: " + w + "\n";
    // The expected output is built whole and compared as a whole, so a surplus warning fails the
    // test as much as a lacking one. The count in parentheses appears only if there are warnings.
    want += "config file " + (dir_ / "tev.conf").string() + " is valid";
    want += c.warnings.empty() ? "\n" : " (" + std::to_string(c.warnings.size()) + " warning(s))\n";
    EXPECT_EQ(out, want) << c.name;
  }
}

TEST_F(WarningsTest, StrictTurnsWarningsIntoAFailure) {
  auto [out, result] = Check("general:\n  mode: standalone\ncli:\n  grpcc: x\n", fs::perms(0600), true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "config file " + (dir_ / "tev.conf").string() + " is valid but has 1 warning(s) (--strict)");
  // The output ends after the warning: with strict the verdict is found in the returned error and
  // no "is valid" line is printed.
  EXPECT_EQ(out, "warning: cli.grpcc: unknown key; did you mean cli.grpc?\n");
  // Strict alone is no reason to fail; a file without warnings still passes.
  auto [clean, ok] = Check("general:\n  mode: standalone\n", fs::perms(0600), true);
  EXPECT_TRUE(ok) << clean;
}

// Calls Warnings directly and not through the helper, because the file's group has to be changed
// between writing and checking. The cases vary the three things that count: a secret in the file,
// its mode and its group.
TEST_F(WarningsTest, SecretsInAFileOthersCanRead) {
  const std::string sa = "general:\n  mode: standalone\n";
  const std::string file = (dir_ / "tev.conf").string();
  struct Case {
    const char* name;
    std::string yaml;
    fs::perms mode;
    gid_t group;
    std::string warning;  // empty: none
  };
  // Group 65534 serves as a group other than root's. With mode 0640 it leads to a warning, while
  // the same mode with group 0 does not. Two secrets in one file are joined in a single warning.
  const Case cases[] = {
      {"password readable by everyone", sa + "dbs:\n  doc:\n    password: s3cret\n", fs::perms(0644), 0,
       file + " holds dbs.doc.password and is readable by every local user (mode 0644, group 0): make it 0600, "
              "or 0640 with group root"},
      {"token and password readable by another group", sa + "dbs:\n  ts:\n    password: p\n    token: t\n",
       fs::perms(0640), 65534,
       file + " holds dbs.ts.password, dbs.ts.token and is readable by its group (mode 0640, group 65534): make it "
              "0600, or 0640 with group root"},
      {"root's group may read it", sa + "dbs:\n  ts:\n    token: t\n", fs::perms(0640), 0, ""},
      {"owner only", sa + "dbs:\n  doc:\n    password: s3cret\n", fs::perms(0600), 65534, ""},
      {"no secret at all", sa, fs::perms(0644), 0, ""},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / "tev.conf";
    fs::remove(path);
    std::ofstream(path) << c.yaml;
    fs::permissions(path, c.mode);
    // The user id -1 leaves the owner as it is. The first case already asks for group 0, so a
    // process that may not set it skips the whole test there.
    if (::chown(path.c_str(), static_cast<uid_t>(-1), c.group) != 0) {
      GTEST_SKIP() << "changing a file's group needs root";
    }
    nodeconfig::Checked checked = nodeconfig::Check(path, paths_);
    // Has to stop the test on a problem, since the next line dereferences the loaded
    // configuration.
    ASSERT_TRUE(checked.Problems.empty()) << c.name;
    auto warnings = Warnings(path, *checked.Conf);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.name << ": " << (warnings.empty() ? "" : warnings[0]);
    } else {
      // Comparing with a list of one text also proves that nothing else in the file was warned
      // about.
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.name;
    }
  }
}

}  // namespace
}  // namespace tev::cli::confcheck
