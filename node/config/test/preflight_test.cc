// The start checks shared by the daemon and "config check": which step finds what, every problem
// for the tools, the first one for the daemon.
#include "tev/nodeconfig/preflight.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tev::nodeconfig {
namespace {

namespace fs = std::filesystem;

// Stands in for the system's host name lookup, so that no expected result depends on the machine
// running the tests.
Result<std::string> FakeHostname() { return std::string("test-host"); }

class PreflightTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs out of each other's directories. Clearing
  // comes first because a killed run skips TearDown and a later process can get the same id. The
  // root is not created here; whoever writes a file makes its parents.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tev_preflight_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Opening the stream truncates, so a second call with the same name replaces the file. The
  // stream is a temporary, closed at the end of its statement, so the text is on disk before the
  // path is returned.
  fs::path Write(const std::string& name, const std::string& yaml) {
    const fs::path file = root_ / "check" / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << yaml;
    return file;
  }
  // Runs the checks as the tools do, on a named file and collecting every problem. Through keeps
  // its default, and without a callback the run gets an empty warnings function.
  Preflight Tools(const fs::path& file, PreflightWarningsFn warnings = {}) {
    PreflightOptions options;
    options.File = file;
    options.EveryProblem = true;
    options.Hostname = FakeHostname;
    options.Warnings = std::move(warnings);
    return RunPreflight(Paths::UnderRoot(root_), options);
  }
  static std::vector<std::string> Lines(const Preflight& pre) {
    std::vector<std::string> out;
    for (const auto& p : pre.Problems) out.push_back(p.Line());
    return out;
  }

  fs::path root_;
};

TEST_F(PreflightTest, EachStepReportsInTheDaemonsWords) {
  const std::string sa = "general:\n  mode: standalone\n";
  struct Case {
    const char* name;
    std::string yaml;
    // Beginnings of the expected lines, in report order; an empty list means the run must be ok().
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"valid", sa + "  interfaces: [{name: lo, tags: [data]}]\n", {}},
      {"every failing validation step", "general:\n  mode: x\nservice:\n  timeout: 0\n",
       {"Failed to get config due to: invalid mode x", "Failed to get config due to: service.timeout must be greater than 0"}},
      {"every bad log level, in the log set-up's order",
       sa + "log:\n  runtime_log: {level: loud}\n  api_log: {level: quiet}\n",
       {"Failed to init log due to: not a valid log level: \"quiet\"",
        "Failed to init log due to: not a valid log level: \"loud\""}},
      {"an interface of another host", sa + "  interfaces: [{name: no-such-if0, tags: [data]}]\n",
       {"Init failed: "}},
      {"config, log and interfaces together",
       "general:\n  mode: standalone\n  interfaces: [{name: lo, tags: [storage]}]\nservice:\n  timeout: 0\n"
       "log:\n  entity_log: {level: loud}\n",
       {"Failed to get config due to: service.timeout must be greater than 0",
        "Failed to init log due to: not a valid log level: \"loud\"", "Init failed: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = Write("node.yaml", c.yaml);
    const Preflight pre = Tools(file);
    EXPECT_EQ(pre.File, file.string());
    const auto got = Lines(pre);
    // In this mode the record is handed back even when validation fails: the mode x case still has
    // one.
    ASSERT_NE(pre.Conf, nullptr);
    // The sizes must match before the loop below, which indexes c.want by positions in got.
    ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
    // Only the beginning is compared, so "Init failed: " matches whatever reason follows it.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.want[i])) << got[i];
    EXPECT_EQ(pre.ok(), c.want.empty());
  }
}

TEST_F(PreflightTest, InterfaceProblemNamesTheInterface) {
  // The tag data is given twice for lo, and that repeat alone makes the interface step fail.
  const Preflight pre = Tools(Write("node.yaml", "general:\n  mode: standalone\n  interfaces: [{name: lo, tags: [data, data]}]\n"));
  ASSERT_EQ(pre.Problems.size(), 1u);
  EXPECT_EQ(pre.Problems[0].Step, PreflightStep::Interfaces);
  EXPECT_NE(pre.Problems[0].Error.message().find("interface tags not valid"), std::string::npos);
  EXPECT_NE(pre.Problems[0].Error.message().find("lo"), std::string::npos);
}

TEST_F(PreflightTest, WarningsSeeTheFileAndRecordWhateverTheLaterStepsFind) {
  const fs::path file = Write("node.yaml", "general:\n  mode: standalone\n  node_name: n1\nlog:\n  perf_log: {level: loud}\n");
  // Shared by both runs below: it must reach 1 in the first and stay there when the loader refuses
  // bad.yaml.
  int calls = 0;
  const Preflight pre = Tools(file, [&](const fs::path& seen, const Conf& conf) {
    ++calls;
    EXPECT_EQ(seen, file);
    return std::vector<std::string>{"about " + conf.General.NodeName};
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pre.Warnings, std::vector<std::string>{"about n1"});
  ASSERT_EQ(pre.Problems.size(), 1u);
  EXPECT_EQ(pre.Problems[0].Step, PreflightStep::Log);

  // A file the loader refuses: that one problem, no record, no later step and no warnings.
  const Preflight broken = Tools(Write("bad.yaml", "general: [\n"), [&](const fs::path&, const Conf&) {
    ++calls;
    return std::vector<std::string>{"never"};
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(broken.Warnings.empty());
  EXPECT_EQ(broken.Conf, nullptr);
  ASSERT_EQ(broken.Problems.size(), 1u);
  EXPECT_TRUE(Lines(broken)[0].starts_with("Failed to get config due to: ")) << Lines(broken)[0];
}

// The daemon's way, the only test of this program that touches the process-wide record: the first
// problem only, no interface step when it stops after the log settings, and the record kept.
TEST_F(PreflightTest, DaemonStopsAtTheFirstProblemAndKeepsTheRecord) {
  // No File is set in this test, so RunPreflight reads kConfigFileName in the config directory of
  // these paths.
  const Paths paths = Paths::UnderRoot(root_);
  PreflightOptions daemon;
  daemon.Hostname = FakeHostname;
  daemon.Through = PreflightStep::Log;

  fs::create_directories(paths.config_dir);
  // Both mode and timeout are wrong, yet only the mode may be reported, since EveryProblem is left
  // unset.
  std::ofstream(paths.config_dir / kConfigFileName) << "general:\n  mode: x\nservice:\n  timeout: 0\n";
  // This run must come before the others: it yields no record, so the next call still loads the
  // rewritten file. Once a record is kept, changes on disk no longer count.
  Preflight bad = RunPreflight(paths, daemon);
  ASSERT_EQ(bad.Problems.size(), 1u);
  EXPECT_EQ(bad.Problems[0].Line(), "Failed to get config due to: invalid mode x");
  EXPECT_EQ(bad.Conf, nullptr);

  std::ofstream(paths.config_dir / kConfigFileName)
      << "general:\n  mode: standalone\n  interfaces: [{name: no-such-if0, tags: [data]}]\n"
         "log:\n  api_log: {level: loud}\n  runtime_log: {level: quiet}\n";
  // Both levels are bad, and api_log is checked before runtime_log, so "loud" is the one reported
  // although "quiet" is wrong too.
  Preflight logs = RunPreflight(paths, daemon);
  ASSERT_EQ(logs.Problems.size(), 1u);
  EXPECT_EQ(logs.Problems[0].Line(), "Failed to init log due to: not a valid log level: \"loud\"");
  ASSERT_NE(logs.Conf, nullptr);

  // The record stays as first loaded; later calls get the same one, and stopping after the log
  // settings leaves the interface to the node object.
  std::ofstream(paths.config_dir / kConfigFileName) << "general:\n  mode: standalone\n";
  Preflight again = RunPreflight(paths, daemon);
  // Comparing pointers shows it is the same object, not an equal copy. The file on disk is now
  // valid, so the log problem below can only come from the kept record.
  EXPECT_EQ(again.Conf.get(), logs.Conf.get());
  ASSERT_EQ(again.Problems.size(), 1u);
  EXPECT_EQ(again.Problems[0].Step, PreflightStep::Log);
  // The kept record also names no-such-if0, but the log problem comes first and ends the run, so
  // allowing the interface step adds nothing.
  daemon.Through = PreflightStep::Interfaces;
  Preflight all = RunPreflight(paths, daemon);
  ASSERT_EQ(all.Problems.size(), 1u);
  EXPECT_EQ(all.Problems[0].Step, PreflightStep::Log);
}

}  // namespace
}  // namespace tev::nodeconfig
