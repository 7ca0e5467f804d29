// The current-call record and the last word, in processes of their own (death tests): the line's
// text and layout on standard error and in the log file, names from outside kept on one line.
#include "tev/server/last_word.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tev/server/plugin_call.h"

namespace tev::node {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a log that was never written shows up as
// text the test cannot find.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a directory of its own. The death-test child writes the log there and dies
// without reaching TearDown, so the parent can still read the file after EXPECT_EXIT and then
// removes the directory.
class LastWordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tev-last-word-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path LogFile() const { return dir_ / "tev_runtime.log"; }
  LastWordTarget Target() const { return {LogFile().string(), "tev", "tev", false, false}; }

  fs::path dir_;
};

TEST(PluginCallScopeTest, ScopesNestCutLongNamesAndUnwind) {
  EXPECT_EQ(CurrentPluginCall(), nullptr);
  {
    PluginCallScope outer("alpha", "Start");
    ASSERT_NE(CurrentPluginCall(), nullptr);
    EXPECT_STREQ(CurrentPluginCall()->service, "alpha");
    EXPECT_STREQ(CurrentPluginCall()->call, "Start");
    {
      // Far longer than the record's fixed array: the name is cut to the array's size less one,
      // which leaves room for the terminating null.
      const std::string longName(1000, 'n');
      PluginCallScope inner(longName, "OnQuerySharedData");
      EXPECT_EQ(std::string(CurrentPluginCall()->service), longName.substr(0, sizeof(PluginCallRecord::service) - 1));
      EXPECT_STREQ(CurrentPluginCall()->call, "OnQuerySharedData");
    }
    // The end of the inner scope brings back the outer record instead of clearing it; only the end
    // of the outermost scope leaves no current call.
    EXPECT_STREQ(CurrentPluginCall()->service, "alpha");
  }
  EXPECT_EQ(CurrentPluginCall(), nullptr);
  // GuardPluginCall's call runs inside a scope, its throw handler (node code) outside.
  const std::string seen = GuardPluginCall(
      "beta", "ApplyServiceOps",
      []() -> std::string {
        // The names travel out in the exception's text, which shows what the record held while the
        // call ran. The handler then adds " outside" because the scope has already ended when it
        // is called.
        const PluginCallRecord* r = CurrentPluginCall();
        if (r == nullptr) return "none";
        throw std::runtime_error(std::string(r->service) + "/" + r->call);
      },
      [](const tev::service::Error& err) { return err.message() + (CurrentPluginCall() ? " inside" : " outside"); });
  EXPECT_EQ(seen, "ApplyServiceOps threw: beta/ApplyServiceOps outside");
}

// The statement runs in a child process whose standard error is matched against the pattern, while
// the log file is read by the parent afterwards. The service name carries a newline and an escape
// byte, and each must come out as one '?'.
TEST_F(LastWordTest, FatalSignalNamesTheCallAndKeepsTheLineWhole) {
  EXPECT_EXIT(
      {
        InstallLastWord(Target());
        PluginCallScope scope("bad\nname\x1b", "Start");
        std::raise(SIGABRT);
      },
      ::testing::KilledBySignal(SIGABRT),
      R"(\[tev\]\[FATAL\]\[[^]]+\]: fatal signal 6 \(SIGABRT\) in plugin call Start of service bad\?name\?; the process ends )");
  const std::string log = ReadFile(LogFile());
  EXPECT_NE(log.find("]: fatal signal 6 (SIGABRT) in plugin call Start of service bad?name?; the process ends \n"),
            std::string::npos)
      << log;
  // The first newline is also the last byte, so the newline in the service name did not split the
  // entry in two.
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

// std::exit does not destroy automatic objects, so the scope is still open while the exit handlers
// run and the call can still be named. The process must end with the plugin's own status, 7.
TEST_F(LastWordTest, ExitInsideACallIsLoggedAndKeepsItsStatus) {
  EXPECT_EXIT(
      {
        InstallLastWord(Target());
        PluginCallScope scope("gamma", "ApplyServiceOps");
        std::exit(7);
      },
      ::testing::ExitedWithCode(7),
      R"(: exit\(7\) called in plugin call ApplyServiceOps of service gamma; the process ends with status 7 )");
  EXPECT_NE(ReadFile(LogFile()).find(": exit(7) called in plugin call ApplyServiceOps of service gamma; "),
            std::string::npos);
}

TEST_F(LastWordTest, ChildrenAPluginForksSayNothing) {
  EXPECT_EXIT(
      {
        InstallLastWord(Target());
        PluginCallScope scope("forker", "ApplyServiceOps");
        for (bool crash : {false, true}) {
          // The child inherits both what InstallLastWord set up and the open scope, so it could
          // write a line just as its parent does; the test demands that it doesn't.
          const pid_t child = ::fork();
          if (child == 0) {
            if (crash) std::abort();
            std::exit(5);
          }
          int status = 0;
          ::waitpid(child, &status, 0);
          // The child's own way of ending must survive too: status 5 from exit on the first round,
          // death by SIGABRT on the second.
          const bool asItAsked = crash ? WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT
                                       : WIFEXITED(status) && WEXITSTATUS(status) == 5;
          // _exit skips the exit handlers, so a wrong child ending gives status 90 with no last
          // word, and the expected status 4 is missed.
          if (!asItAsked) ::_exit(90);
        }
        std::exit(4);
      },
      ::testing::ExitedWithCode(4), R"(: exit\(4\) called in plugin call ApplyServiceOps of service forker; )");
  const std::string log = ReadFile(LogFile());
  // A single line is allowed, the one for the parent's own exit(4); a line from either child would
  // put a newline before the end.
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

TEST_F(LastWordTest, ConsoleWithoutPrefixIsColouredAndMarkedForTheJournal) {
  // The empty path means no log file, which the last check confirms. The leading <2> is the
  // priority mark that the systemd journal reads from a line's start, and the dots in the pattern
  // stand for the escape bytes around the colour codes.
  LastWordTarget target{"", "", "TEVLogger", true, true};
  EXPECT_EXIT(
      {
        InstallLastWord(target);
        std::raise(SIGABRT);
      },
      ::testing::KilledBySignal(SIGABRT),
      R"(<2>\[TEVLogger\]\[.\[31mFATAL.\[0m\]\[[^]]+\]: fatal signal 6 \(SIGABRT\) outside any plugin call; the process ends )");
  EXPECT_FALSE(fs::exists(LogFile()));
}

}  // namespace
}  // namespace tev::node
