// The real tevsnd brought down by plugin code, and by a fatal signal of its own: it dies of the same
// signal (or with the status the plugin gave exit()), and standard error and the runtime log hold
// one line naming the service and the plugin call that was running.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "stream_client.h"

using namespace tev_daemon_test;
using tev::nodeapi::testing::Command;
using tev::nodeapi::testing::Operation;
using tev::nodeapi::testing::StreamClient;

namespace {

enum class Trigger { kStart, kOperation, kSignal };

struct FatalCase {
  const char* name;
  const char* plugin;  // installed as service "victim", beside the example plugin
  Trigger trigger;
  int exit;             // as WaitExit gives it: 128 + signal, or the exit status
  const char* message;  // the line's message, a regular expression
};

const FatalCase kCases[] = {
    {"SegfaultInAnOperation", SEGVOP_PLUGIN_PATH, Trigger::kOperation, 128 + SIGSEGV,
     R"(fatal signal 11 \(SIGSEGV\) in plugin call ApplyServiceOps of service victim at address 0x10; the process ends)"},
    // Only a handler on its own stack can run once the thread's stack is used up.
    {"StackOverflowInAnOperation", OVERFLOWOP_PLUGIN_PATH, Trigger::kOperation, 128 + SIGSEGV,
     R"(fatal signal 11 \(SIGSEGV\) in plugin call ApplyServiceOps of service victim at address 0x[0-9a-f]+; the process ends)"},
    {"AbortInStart", ABORTSTART_PLUGIN_PATH, Trigger::kStart, 128 + SIGABRT,
     R"(fatal signal 6 \(SIGABRT\) in plugin call Start of service victim; the process ends)"},
    {"ExitInAnOperation", EXITOP_PLUGIN_PATH, Trigger::kOperation, 3,
     R"(exit\(3\) called in plugin call ApplyServiceOps of service victim; the process ends with status 3)"},
    // The daemon's own fault: no plugin call is running (the services are idle).
    {"SignalOutsideAnyPluginCall", PROBE_PLUGIN_PATH, Trigger::kSignal, 128 + SIGSEGV,
     R"(fatal signal 11 \(SIGSEGV\) outside any plugin call; the process ends)"},
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

// The lines of `text` that match `pattern` whole.
std::vector<std::string> Matching(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, pattern)) out.push_back(line);
  }
  return out;
}

// The sanitizer runtimes catch these signals themselves, report and exit with a status of their own;
// told to leave them alone, they let the daemon's handler act as it does in a normal build.
std::string LeaveSignalsTo(const char* variable) {
  const char* given = std::getenv(variable);
  std::string options = given ? given : "";
  if (!options.empty()) options += ":";
  return options + "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}

class LastWordTest : public DaemonTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(LastWordTest, DaemonDiesOfTheFaultAndNamesTheCall) {
  const FatalCase& c = GetParam();
  WriteConf(StandaloneConf());
  InstallExamplePlugin();
  InstallPlugin(c.plugin, "victim");
  env_.emplace_back("ASAN_OPTIONS", LeaveSignalsTo("ASAN_OPTIONS"));
  env_.emplace_back("TSAN_OPTIONS", LeaveSignalsTo("TSAN_OPTIONS"));
  Start();
  ASSERT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  ASSERT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");

  {
    StreamClient client(port_);
    client.Open(2);
    switch (c.trigger) {
      case Trigger::kStart:
        ASSERT_TRUE(client.Send(Command("START", "victim", "c")));
        break;
      case Trigger::kOperation: {
        auto started = client.Call(Command("START", "victim", "c"));
        ASSERT_TRUE(started && started->has_service_state());
        ASSERT_EQ(started->service_state().state(), 4);
        ASSERT_TRUE(client.Send(Operation("victim", "boom", "", "fatal")));
        break;
      }
      case Trigger::kSignal:
        ASSERT_EQ(::kill(pid_, SIGSEGV), 0);
        break;
    }
    // The stream ends with the process.
    while (client.Next()) {
    }
  }
  EXPECT_EQ(WaitExit(60s), c.exit);

  const std::string message = c.message;
  const std::string stderrText = ReadFile(root_ / "stderr");
  EXPECT_EQ(Matching(stderrText, std::regex(R"(\[tev\]\[FATAL\]\[[^\]]+\]: )" + message + " ")).size(), 1u)
      << stderrText;
  // The runtime log's own layout: prefix, level, RFC 3339 time, message and one space.
  const std::string runtime = ReadFile(LogFile("tev_runtime.log"));
  EXPECT_EQ(Matching(runtime, std::regex(R"(\[tev\]\[FATAL\]\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\]: )" +
                                         message + " "))
                .size(),
            1u)
      << runtime;
  // One last word, not one per thread or per exit handler.
  EXPECT_EQ(Matching(runtime, std::regex(R"(.*(fatal signal|exit\().*)")).size(), 1u) << runtime;
}

INSTANTIATE_TEST_SUITE_P(Faults, LastWordTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FatalCase>& info) { return info.param.name; });

}  // namespace
