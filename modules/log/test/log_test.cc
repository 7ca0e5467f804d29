// The registry, stream configuration, level handling and console split, through the public API.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "tev/log/journal.h"
#include "log_support.h"
#include "tev/log/log.h"

namespace tev::log {
namespace {

using testing::LogTest;
using testing::ReadFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Nothing here may touch /var/log: the default streams write under a temporary root.
const testing::TempRoot kTemp;
// Runs during static initialisation, before any test, because the log root can no longer be moved
// once the default logger exists. It must stay below kTemp: objects of one source file are
// initialised in order of definition, and the lambda reads kTemp.path.
const bool kPathsMoved = [] {
  Paths paths;
  paths.log_root = kTemp.path;
  return SetPaths(paths);
}();

// The configuration the daemon builds: one file per stream, prefix, levels, console not coloured.
LoggerConfig DaemonConfig(const std::string& name, const std::filesystem::path& dir) {
  // The runtime file takes debug while its console stops at info, so one Debug call shows whether
  // the two outputs filter separately. Formats, caller reporting and timestamps are left at the
  // defaults of the configuration, and tests that need others change the returned copy before
  // Init.
  LoggerConfig c;
  c.LoggerName = name;
  c.LogPrefix = "tev";
  c.Rconf.LogFile = (dir / "tev_run.log").string();
  c.Rconf.FileLogLevel = "debug";
  c.Rconf.StdLogLevel = "info";
  c.Aconf.LogFile = (dir / "tev_api.log").string();
  c.Aconf.LogLevel = "info";
  c.Pconf.LogFile = (dir / "tev_perf.log").string();
  c.Pconf.LogLevel = "info";
  c.Econf.LogFile = (dir / "tev_entity.log").string();
  c.Econf.LogLevel = "info";
  return c;
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
// missing name therefore records a failure and yields a null pointer, which the tests dereference
// without a check, so Init must have succeeded for that name first.
std::shared_ptr<Logger> MustGet(const std::string& name) {
  auto l = GetLogger(name);
  EXPECT_TRUE(l.has_value()) << name;
  return l.value_or(nullptr);
}

TEST(LevelTest, ParseAndNames) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {
      {"panic", Level::kPanic}, {"FATAL", Level::kFatal}, {"Error", Level::kError}, {"warn", Level::kWarn},
      {"WARNING", Level::kWarn}, {"info", Level::kInfo}, {"Debug", Level::kDebug}, {"trace", Level::kTrace},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Parsing ignores case but takes whole words only: "warnings" is longer than a known name and
  // "inf" is the start of one, and both are refused. The error quotes the text as it was given.
  for (const char* bad : {"verbose", "", "warnings", "inf"}) {
    auto got = ParseLevel(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(), std::string("not a valid log level: \"") + bad + "\"");
  }
  // Two spellings parse to kWarn, but only the long one is produced; the text layout's WARN column
  // is a separate spelling.
  EXPECT_EQ(LevelName(Level::kWarn), "warning");
  EXPECT_EQ(LevelName(Level::kPanic), "panic");
}

TEST_F(LogTest, DaemonSettingsLayoutPerStream) {
  ASSERT_TRUE(Init(DaemonConfig("daemon-layout", dir_)).has_value());
  auto l = MustGet("daemon-layout");
  // Only the runtime calls run inside the capture. The debug entry is missing from the expected
  // console text because the console level is info, yet it appears in the file.
  CaptureStdout();
  l->R().Info("started");
  l->R().Debugf("{} services", 3);
  const std::string out = GetCapturedStdout();
  l->A().Info("call ", "StartService");
  l->A().Debug("filtered");
  l->P().Warn("slow");
  // DaemonConfig names no format for this stream, so the expected JSON is the stream's default
  // layout. The prefix becomes a field here, and the message keeps its newline as an escape.
  l->E().Info("entity <x>\n");

  EXPECT_EQ(ReadFile(dir_ / "tev_run.log"),
            "[tev][INFO ][2024-05-01T12:00:00Z]: started \n"
            "[tev][DEBUG][2024-05-01T12:00:00Z]: 3 services \n");
  // The console takes the prefix, no colour, and its own level (info).
  EXPECT_EQ(out, "[tev][INFO ][2024-05-01T12:00:00Z]: started \n");
  EXPECT_EQ(ReadFile(dir_ / "tev_api.log"), "[tev][INFO ][2024-05-01T12:00:00Z]: call StartService \n");
  // Caller reporting follows the configuration, which overrides plog's default.
  EXPECT_EQ(ReadFile(dir_ / "tev_perf.log"), "[tev][WARN ][2024-05-01T12:00:00Z]: slow \n");
  EXPECT_EQ(ReadFile(dir_ / "tev_entity.log"),
            "{\n"
            "  \"level\": \"info\",\n"
            "  \"msg\": \"entity \\u003cx\\u003e\\n\",\n"
            "  \"prefix\": \"tev\",\n"
            "  \"time\": \"2024-05-01T12:00:00Z\"\n"
            "}\n");
}

TEST_F(LogTest, CallerIsTheCallSite) {
  LoggerConfig c;
  c.LoggerName = "caller";
  c.Pconf.LogFile = (dir_ / "p.log").string();
  c.Pconf.ReportCaller = true;
  c.Pconf.LogFormat = "standard";
  c.Pconf.DisableTimestamp = true;
  ASSERT_TRUE(Init(c).has_value());
  // The expected line number is computed from this line, so the logging call has to stay directly
  // below it.
  const int line = __LINE__ + 1;
  MustGet("caller")->P().Errorf("code {}", 7);
  // The file text holds the last three path components, so it relies on this source being compiled
  // from a log/test directory. TestBody is the method into which gtest's macro puts the test's
  // code.
  EXPECT_EQ(ReadFile(dir_ / "p.log"),
            "[ERROR]: code 7 (Caller:log/test/log_test.cc:" + std::to_string(line) + " TestBody)\n");
}

TEST_F(LogTest, PrintFormJoinsLikeSprint) {
  LoggerConfig c;
  c.LoggerName = "print";
  c.Aconf.LogFile = (dir_ / "a.log").string();
  c.Aconf.DisableTimestamp = true;
  c.Aconf.LogFormat = "standard";
  ASSERT_TRUE(Init(c).has_value());
  auto l = MustGet("print");
  // A space goes between two neighbours only when neither is a string. So 1 and 2 give "1 2", 3.5
  // and true give "3.5 true", but "a" and 1 or "s" and 4 are joined directly.
  l->A().Info("a", 1, 2, "b", 3.5, true, std::string("s"), 4);
  l->A().Info(42);
  // fmt::runtime defers the format check to run time, so this covers the overload for format
  // strings that are not compile-time constants.
  l->A().Warnf(fmt::runtime("{}-{}"), "x", 1);
  EXPECT_EQ(ReadFile(dir_ / "a.log"),
            "[INFO ]: a1 2b3.5 trues4 \n"
            "[INFO ]: 42 \n"
            "[WARN ]: x-1 \n");
}

// A stream at level L writes an entry of level n only when n <= L.
TEST_F(LogTest, LevelFilterTable) {
  LoggerConfig c;
  c.LoggerName = "filter";
  c.Aconf.LogFile = (dir_ / "a.log").string();
  c.Aconf.LogFormat = "json";
  c.Aconf.DisableTimestamp = true;
  ASSERT_TRUE(Init(c).has_value());
  auto l = MustGet("filter");
  const Level all[] = {Level::kPanic, Level::kFatal, Level::kError, Level::kWarn,
                       Level::kInfo,  Level::kDebug, Level::kTrace};
  // Each of the seven levels is set in turn and all seven are logged against it, 49 combinations
  // in total.
  for (Level set : all) {
    // The level travels as text, so this also shows that what LevelName gives can be read back,
    // "warning" included.
    ASSERT_TRUE(l->SetLogLevel("alog", LevelName(set), "").has_value());
    // Removing the file gives each pass a clean start, since the next write creates it again. At
    // kPanic one entry is expected, at kTrace all seven.
    std::filesystem::remove(dir_ / "a.log");
    std::string want;
    for (Level n : all) {
      EXPECT_EQ(l->A().IsLevelEnabled(n), n <= set) << LevelName(set) << " / " << LevelName(n);
      // Log is called directly because Panic throws and Fatal ends the process; through Log the
      // loop gets past both levels and can still check their filtering.
      l->A().Log(n, "m", std::source_location::current());
      if (n <= set) want += "{\n  \"level\": \"" + std::string(LevelName(n)) + "\",\n  \"msg\": \"m\"\n}\n";
    }
    EXPECT_EQ(ReadFile(dir_ / "a.log"), want) << "level " << LevelName(set);
  }
}

TEST_F(LogTest, ConsoleSplitsByLevelAndOnlyForRuntime) {
  LoggerConfig c = DaemonConfig("console", dir_);
  // File and console get different levels on purpose: the trace entry must reach the file but stay
  // off a console set to debug.
  c.Rconf.StdLogLevel = "debug";
  c.Rconf.FileLogLevel = "trace";
  ASSERT_TRUE(Init(c).has_value());
  auto l = MustGet("console");
  CaptureStdout();
  CaptureStderr();
  l->R().Trace("t");
  l->R().Debug("d");
  l->R().Info("i");
  l->R().Warn("w");
  l->R().Error("e");
  l->A().Error("api");
  l->P().Error("perf");
  l->E().Error("entity");
  // Panic writes its entry before it throws. The expected stderr ends with the error entry, so a
  // panic is left to the file and the exception rather than printed on the console.
  EXPECT_THROW(l->R().Panic("p"), tev::service::PanicError);
  const std::string err = GetCapturedStderr();
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(out,
            "[tev][DEBUG][2024-05-01T12:00:00Z]: d \n"
            "[tev][INFO ][2024-05-01T12:00:00Z]: i \n");
  EXPECT_EQ(err,
            "[tev][WARN ][2024-05-01T12:00:00Z]: w \n"
            "[tev][ERROR][2024-05-01T12:00:00Z]: e \n");
  // The file took everything, the panic included.
  EXPECT_EQ(ReadFile(dir_ / "tev_run.log"),
            "[tev][TRACE][2024-05-01T12:00:00Z]: t \n"
            "[tev][DEBUG][2024-05-01T12:00:00Z]: d \n"
            "[tev][INFO ][2024-05-01T12:00:00Z]: i \n"
            "[tev][WARN ][2024-05-01T12:00:00Z]: w \n"
            "[tev][ERROR][2024-05-01T12:00:00Z]: e \n"
            "[tev][PANIC][2024-05-01T12:00:00Z]: p \n");
}

// Checks both carriers of a panic: the exception holds the bare formatted message, while the log
// entry adds prefix, level and time. A catch block is used instead of EXPECT_THROW so that what()
// can be inspected.
TEST_F(LogTest, PanicCarriesTheMessage) {
  ASSERT_TRUE(Init(DaemonConfig("panic", dir_)).has_value());
  auto l = MustGet("panic");
  try {
    l->A().Panicf("bad state {}", 5);
    FAIL() << "Panicf returned";
  } catch (const tev::service::PanicError& e) {
    EXPECT_STREQ(e.what(), "bad state 5");
  }
  EXPECT_EQ(ReadFile(dir_ / "tev_api.log"), "[tev][PANIC][2024-05-01T12:00:00Z]: bad state 5 \n");
}

TEST_F(LogTest, FatalWritesTheFileAndExitsWithOne) {
  ASSERT_TRUE(Init(DaemonConfig("fatal", dir_)).has_value());
  auto l = MustGet("fatal");
  // The statement runs in a child process, so the exit does not end the test program. The child
  // writes into the same temporary directory, which is why the parent can read the entry
  // afterwards.
  EXPECT_EXIT(l->R().Fatalf("cannot go on: {}", "disk"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(dir_ / "tev_run.log"), "[tev][FATAL][2024-05-01T12:00:00Z]: cannot go on: disk \n");
}

// With no console options set, the console falls back to colour and a TEVLogger prefix, while the
// file of the same stream gets neither. The split still holds: info on stdout, warn on stderr.
TEST_F(LogTest, UnconfiguredConsoleIsColouredWithTEVLoggerPrefix) {
  LoggerConfig c;
  c.LoggerName = "colour";
  c.Rconf.LogFile = (dir_ / "r.log").string();
  ASSERT_TRUE(Init(c).has_value());
  auto l = MustGet("colour");
  CaptureStdout();
  CaptureStderr();
  l->R().Info("hi");
  l->R().Warn("careful");
  const std::string err = GetCapturedStderr();
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(out, "[TEVLogger][\x1b[36mINFO \x1b[0m][2024-05-01T12:00:00Z]: hi \n");
  EXPECT_EQ(err, "[TEVLogger][\x1b[33mWARN \x1b[0m][2024-05-01T12:00:00Z]: careful \n");
  EXPECT_EQ(ReadFile(dir_ / "r.log"),
            "[INFO ][2024-05-01T12:00:00Z]: hi \n"
            "[WARN ][2024-05-01T12:00:00Z]: careful \n");
}

// The TEVLogger prefix of an unconfigured text console does not show up in the JSON form: with the
// timestamp off, only level and msg remain.
TEST_F(LogTest, ConsoleJSONFormat) {
  LoggerConfig c;
  c.LoggerName = "console-json";
  c.Rconf.LogFile = (dir_ / "r.log").string();
  c.Rconf.StdLogFormat = "json";
  c.Rconf.DisableTimestamp = true;
  ASSERT_TRUE(Init(c).has_value());
  CaptureStdout();
  MustGet("console-json")->R().Info("x");
  EXPECT_EQ(GetCapturedStdout(), "{\n  \"level\": \"info\",\n  \"msg\": \"x\"\n}\n");
}

TEST_F(LogTest, UnopenableFileIsReportedAndLoggingGoesOn) {
  LoggerConfig c;
  c.LoggerName = "unopenable";
  const std::filesystem::path file = dir_ / "a.log";
  c.Aconf.LogFile = file.string();
  ASSERT_TRUE(Init(c).has_value());
  auto l = MustGet("unopenable");
  std::filesystem::create_directory(file);  // a directory where the file should be
  CaptureStderr();
  l->A().Info("lost");
  const std::string err = GetCapturedStderr();
  // The stream reports the failure on stderr and returns normally, so the caller of Info sees
  // nothing of it. The path appears twice, once from the log and once from the failed open.
  EXPECT_EQ(err, "Failed to write to log, can't open file: path = " + file.string() + ", err = open " +
                     file.string() + ": is a directory\n");
  // Once the directory is gone the next entry succeeds without another Init, so a failed open does
  // not disable the stream for good. The lost entry is not written later.
  std::filesystem::remove(file);
  l->A().Info("kept");
  EXPECT_EQ(ReadFile(file), "[INFO ][2024-05-01T12:00:00Z]: kept \n");
}

// A full disk or a lost directory: the first lost entry is reported at once, the next ones only
// counted until a second has passed (on the entries' clock), then reported with their number.
TEST_F(LogTest, LostEntriesAreReportedAtMostOnceASecondWithACount) {
  LoggerConfig c;
  c.LoggerName = "lossy";
  const std::filesystem::path file = dir_ / "a.log";
  c.Aconf.LogFile = file.string();
  ASSERT_TRUE(Init(c).has_value());
  auto l = MustGet("lossy");
  const std::string why = "can't open file: path = " + file.string() + ", err = open " + file.string() +
                          ": is a directory";
  // An hour after the fixture's clock: the count of lost lines is the process's, so lines an
  // earlier test of this program lost are reported (and cleared) by one good write first.
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1714564800 + 3600));
  // The time is captured by value because the installed clock outlives this call.
  auto at = [](std::chrono::system_clock::time_point t) { SetClock([t] { return t; }); };
  // Ten seconds before t0 leaves more than the one-second interval between a report caused by this
  // write and the first loss at t0, so that loss is reported at once.
  at(t0 - std::chrono::seconds(10));
  l->A().Info("before");
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);

  at(t0);
  CaptureStderr();
  // All thousand entries share one instant. The first is reported, and the other 999 are only
  // counted.
  for (int i = 0; i < 1000; ++i) l->A().Info("lost");
  EXPECT_EQ(GetCapturedStderr(), "Failed to write to log, " + why + "\n") << "one line, not a thousand";

  at(t0 + std::chrono::milliseconds(1500));
  CaptureStderr();
  // By now 1.5 s have passed since the last report, so this loss is reported with 999 + 1 = 1000
  // lines. The second one falls on the same instant and stays behind as a count of 1.
  l->A().Info("lost");
  l->A().Info("lost");
  EXPECT_EQ(GetCapturedStderr(), "Failed to write to log, " + why + " (1000 log lines lost)\n");

  // Lines lost since the last report are told once writing works again and a second has passed.
  std::filesystem::remove(file);
  CaptureStderr();
  // This write succeeds, but the clock still stands at the moment of the last report, so the
  // pending loss is not told yet.
  l->A().Info("kept 1");
  at(t0 + std::chrono::milliseconds(3000));
  // At 3 s the last report is 1.5 s old, so a successful write now releases the remaining count of
  // one.
  l->A().Info("kept 2");
  EXPECT_EQ(GetCapturedStderr(), "Failed to write to log: 1 log lines lost\n");
  // The times are t0 plus 1.5 s and 3 s, with the fraction cut off: 13:00:01 and 13:00:03.
  EXPECT_EQ(ReadFile(file), "[INFO ][2024-05-01T13:00:01Z]: kept 1 \n[INFO ][2024-05-01T13:00:03Z]: kept 2 \n");
  at(t0);
}

// Outside text in a message (a service name with a newline, a NUL) cannot start a line of its own:
// such messages are escaped as %q escapes, plain ones stay byte for byte.
TEST_F(LogTest, ControlCharactersInMessagesAreEscaped) {
  LoggerConfig c;
  c.LoggerName = "forging";
  const std::filesystem::path file = dir_ / "r.log";
  c.Rconf.LogFile = file.string();
  // Keeps the info entries below off the console; only the file is compared.
  c.Rconf.StdLogLevel = "panic";
  ASSERT_TRUE(Init(c).has_value());
  auto l = MustGet("forging");
  struct Case {
    std::string message;
    std::string written;
  };
  // Escaping applies to the whole message once one character needs it: quotes alone stay as they
  // are, but next to a tab they are escaped too. A single trailing newline is dropped and does not
  // count as such a character. The NUL case passes its length, 3 + 1 + 4 = 8, since a plain
  // literal would end at the NUL.
  const Case cases[] = {
      {"load service plain, in path /x/plain.so ...", "load service plain, in path /x/plain.so ..."},
      {"quotes \"and\" back\\slash stay", "quotes \"and\" back\\slash stay"},
      {"ends in a newline\n", "ends in a newline"},
      {"service example\n[ERROR][2024-05-01T12:00:00Z]: forged", "service example\\n[ERROR][2024-05-01T12:00:00Z]: forged"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"tab\tand \"quote\"", "tab\\tand \\\"quote\\\""},
      {"bad utf-8 \xff", "bad utf-8 \\xff"},
      {"ünïcode stays", "ünïcode stays"},
  };
  std::string want;
  for (const auto& cs : cases) {
    l->R().Info(cs.message);
    want += "[INFO ][2024-05-01T12:00:00Z]: " + cs.written + " \n";
  }
  EXPECT_EQ(ReadFile(file), want);
}

TEST_F(LogTest, InitFailures) {
  // A regular file in the place of a parent directory makes creating the directory fail whatever
  // rights the test runs with, root included. The expected error names the blocking file, not the
  // deeper directory that was asked for.
  const std::filesystem::path blocker = dir_ / "plain-file";
  std::ofstream(blocker) << "x";
  struct Case {
    const char* name;
    std::function<void(LoggerConfig&)> edit;
    std::string want;
  } cases[] = {
      {"directory cannot be created",
       [&](LoggerConfig& c) { c.Pconf.LogFile = (blocker / "sub" / "p.log").string(); },
       "can't mkdirall directory: path = " + (blocker / "sub").string() + ", err = mkdir " + blocker.string() +
           ": not a directory"},
      {"unknown file format", [](LoggerConfig& c) { c.Aconf.LogFormat = "xml"; },
       "unknown formatter type, supported < standard | json >"},
      {"unknown console format", [](LoggerConfig& c) { c.Rconf.StdLogFormat = "yaml"; },
       "unknown formatter type, supported < standard | json >"},
      {"bad level", [](LoggerConfig& c) { c.Econf.LogLevel = "loud"; }, "not a valid log level: \"loud\""},
      {"bad console level", [](LoggerConfig& c) { c.Rconf.StdLogLevel = "x"; }, "not a valid log level: \"x\""},
  };
  // Each case spoils one setting of an otherwise default configuration and uses a name of its own,
  // so the lookup at the end cannot find a logger left by another case.
  for (const auto& c : cases) {
    LoggerConfig conf;
    conf.LoggerName = std::string("failing-") + c.name;
    c.edit(conf);
    auto r = Init(conf);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // A logger whose Init failed is not registered.
    EXPECT_FALSE(GetLogger(conf.LoggerName).has_value()) << c.name;
  }
}

TEST_F(LogTest, RegistryLookupAndReInit) {
  auto missing = GetLogger("nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "logger nobody not exist");

  LoggerConfig c;
  c.LoggerName = "twice";
  c.Aconf.LogFile = (dir_ / "first.log").string();
  c.StructuredEnable = true;
  ASSERT_TRUE(Init(c).has_value());
  // This pointer is kept across the second Init to show that a known name is reconfigured in
  // place. Code that already holds the logger therefore sees the new file, level and enable flag.
  auto first = MustGet("twice");
  EXPECT_TRUE(first->LogDBEnabled());
  c.Aconf.LogFile = (dir_ / "second.log").string();
  c.Aconf.LogLevel = "error";
  c.StructuredEnable = false;
  ASSERT_TRUE(Init(c).has_value());
  auto second = MustGet("twice");
  EXPECT_EQ(first.get(), second.get());
  EXPECT_FALSE(second->LogDBEnabled());
  second->A().Warn("below error");
  second->A().Error("e");
  // Nothing was logged between the two Inits, so the first file must not exist: Init does not
  // create it, the first write does.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "first.log"));
  EXPECT_EQ(ReadFile(dir_ / "second.log"), "[ERROR][2024-05-01T12:00:00Z]: e \n");
}

TEST_F(LogTest, FinishedNamedLoggerLeavesRegistryAndWritesNothing) {
  ASSERT_TRUE(Init(DaemonConfig("finished", dir_)).has_value());
  auto l = MustGet("finished");
  // Finish takes the name out of the registry, but l still owns the object, so the calls below
  // remain valid and must simply do nothing.
  l->Finish();
  EXPECT_FALSE(GetLogger("finished").has_value());
  CaptureStdout();
  l->R().Error("after finish");
  l->A().Info("after finish");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_FALSE(l->R().IsLevelEnabled(Level::kError));
  // Missing files, rather than empty ones, show that neither Init nor the dropped entries opened
  // them.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tev_run.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tev_api.log"));
}

TEST_F(LogTest, SetLogLevelErrors) {
  LoggerConfig c;
  c.LoggerName = "setlevel-errors";
  ASSERT_TRUE(Init(c).has_value());
  auto l = MustGet("setlevel-errors");
  struct Case {
    const char* name;
    const char* type;
    const char* level;
    const char* want;
  } cases[] = {
      {"xlog", "file", "info", "unkonw logger name xlog"},
      {"rlog", "console", "info", "unknown logger type: console, rlog support for file and standard"},
      {"rlog", "all", "loud", "not a valid log level: \"loud\""},
      {"alog", "", "loud", "not a valid log level: \"loud\""},
  };
  for (const auto& k : cases) {
    // The table lists the type before the level, while SetLogLevel takes the level before the
    // type. All three are strings, so a mix-up would compile.
    auto r = l->SetLogLevel(k.name, k.level, k.type);
    ASSERT_FALSE(r.has_value()) << k.name << " " << k.type;
    EXPECT_EQ(r.error().message(), k.want);
  }
}

TEST_F(LogTest, SetLogLevelTargets) {
  ASSERT_TRUE(Init(DaemonConfig("setlevel", dir_)).has_value());
  auto l = MustGet("setlevel");
  // Daemon settings: rlog file debug, console info.
  ASSERT_TRUE(l->SetLogLevel("rlog", "error", "standard").has_value());
  // The type matters only for rlog, which has two outputs. For plog an unknown one is accepted,
  // whereas rlog refuses it in the test above.
  ASSERT_TRUE(l->SetLogLevel("plog", "trace", "whatever").has_value());
  CaptureStdout();
  CaptureStderr();
  // Only the console was raised to error, so the file is still at debug and takes this entry.
  l->R().Info("file only");
  l->R().Error("both");
  l->P().Trace("perf trace");
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(err, "[tev][ERROR][2024-05-01T12:00:00Z]: both \n");
  EXPECT_EQ(ReadFile(dir_ / "tev_run.log"),
            "[tev][INFO ][2024-05-01T12:00:00Z]: file only \n"
            "[tev][ERROR][2024-05-01T12:00:00Z]: both \n");
  EXPECT_EQ(ReadFile(dir_ / "tev_perf.log"), "[tev][TRACE][2024-05-01T12:00:00Z]: perf trace \n");

  // "all" moves both outputs. It is needed for the next check, because a file still at debug would
  // keep info enabled for the stream as a whole.
  ASSERT_TRUE(l->SetLogLevel("rlog", "warn", "all").has_value());
  EXPECT_FALSE(l->R().IsLevelEnabled(Level::kInfo));
  EXPECT_TRUE(l->R().IsLevelEnabled(Level::kWarn));
}

TEST_F(LogTest, ConsoleLevelNeedsMultiOutput) {
  LoggerConfig c;
  c.LoggerName = "no-console";
  // A logger created by Init has its console set up by that Init; before it, none.
  ASSERT_TRUE(Init(c).has_value());
  EXPECT_TRUE(MustGet("no-console")->SetLogLevel("rlog", "debug", "standard").has_value());
}

TEST_F(LogTest, TemporaryLevelComesBack) {
  ASSERT_TRUE(Init(DaemonConfig("temporary", dir_)).has_value());
  auto l = MustGet("temporary");
  // The capture stays open until both restore lines are in the file, because the restoring thread
  // also logs to the console.
  CaptureStdout();
  // Taken before the call, so the measured time is never shorter than the time the temporary level
  // has been in force.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(l->SetLogLevel("rlog", "trace", "all", std::chrono::milliseconds(300)).has_value());
  // Sampled before the elapsed time is read. If less than 300 ms have passed by then, the sample
  // was surely taken inside the window.
  const bool raised = l->R().IsLevelEnabled(Level::kTrace);
  // The level comes back no sooner than 300ms after the call: a test stalled past them may see it
  // back already, a test within them must see it raised.
  if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(300)) {
    EXPECT_TRUE(raised);
  }
  // Wait for the restoring thread (generous bound; this is not a timing assertion).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (l->R().IsLevelEnabled(Level::kTrace) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop above also ends at the deadline, so this is where a level that never came back fails.
  EXPECT_FALSE(l->R().IsLevelEnabled(Level::kTrace));
  EXPECT_TRUE(l->R().IsLevelEnabled(Level::kDebug));  // the file level was debug
  // The second restore line may still be on its way; wait for both.
  std::string file;
  // Both waits share one deadline, so together they take about 20 seconds at most. Running out of
  // time is not an error here; the checks below then fail and the first prints the file.
  while (std::chrono::steady_clock::now() < deadline) {
    file = ReadFile(dir_ / "tev_run.log");
    if (file.find("file log level changed back") != std::string::npos &&
        file.find("std log level changed back") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string out = GetCapturedStdout();
  EXPECT_NE(file.find("[tev][INFO ][2024-05-01T12:00:00Z]: std log level temporarily changed to [trace], "
                      "duration is [300ms] \n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("file log level temporarily changed to [trace], duration is [300ms] \n"), std::string::npos);
  // Each output goes back to its own earlier level, console to info and file to debug, although
  // one call raised both.
  EXPECT_NE(file.find("std log level changed back to [info] after duration [300ms] \n"), std::string::npos);
  EXPECT_NE(file.find("file log level changed back to [debug] after duration [300ms] \n"), std::string::npos);
  EXPECT_NE(out.find("std log level temporarily changed to [trace]"), std::string::npos) << out;
}


// JOURNAL_STREAM as the service manager sets it for the descriptor `fd` ("device:inode").
std::string StreamOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Sets JOURNAL_STREAM (or removes it for nullopt) and puts the old value back at the end.
class ScopedJournalStream {
 public:
  explicit ScopedJournalStream(const std::optional<std::string>& value) {
    // The value is copied before the variable is changed, because the pointer from getenv may no
    // longer be valid after setenv. An empty optional stands for a variable that was not set.
    if (const char* old = getenv("JOURNAL_STREAM")) old_ = old;
    if (value) {
      setenv("JOURNAL_STREAM", value->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
  }
  ~ScopedJournalStream() {
    if (old_) {
      setenv("JOURNAL_STREAM", old_->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Console lines carry "<N>" exactly on the descriptors that JOURNAL_STREAM names.
TEST_F(LogTest, ConsoleMarksPrioritiesOnlyOnTheJournalStream) {
  // Each case says what JOURNAL_STREAM names; the real value is computed inside the loop, since
  // device and inode are known only once the capture is running.
  enum class Names { kNothing, kStdout, kStderr, kOtherFile, kMalformed, kEmpty };
  const struct {
    const char* name;
    Names names;
    bool marked_out, marked_err;
  } cases[] = {
      {"unset", Names::kNothing, false, false},
      {"stdout", Names::kStdout, true, false},
      {"stderr", Names::kStderr, false, true},
      {"another file", Names::kOtherFile, false, false},
      {"malformed", Names::kMalformed, false, false},
      {"empty", Names::kEmpty, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing redirects the descriptors to files, so it has to start before StreamOf looks at
    // them; otherwise the variable would name the old targets. The two captures use separate
    // files, so naming one must not mark the other.
    CaptureStdout();
    CaptureStderr();
    std::optional<std::string> value;
    switch (c.names) {
      case Names::kNothing: break;
      case Names::kStdout: value = StreamOf(STDOUT_FILENO); break;
      case Names::kStderr: value = StreamOf(STDERR_FILENO); break;
      case Names::kOtherFile: {
        // A well-formed identifier of a real file that is neither descriptor, so the mere presence
        // of a valid value must not switch the markers on.
        std::ofstream(dir_ / "other") << "x";
        struct stat st {};
        EXPECT_EQ(::stat((dir_ / "other").c_str(), &st), 0);
        value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        break;
      }
      // The right identifier with one character added, which a parser that stops at the first
      // non-digit would accept.
      case Names::kMalformed: value = StreamOf(STDOUT_FILENO) + "x"; break;
      case Names::kEmpty: value = ""; break;
    }
    std::string out, err;
    {
      // In place before Init and until the last entry, so the variable holds the case's value
      // throughout the logger's setup and use.
      ScopedJournalStream env(value);
      // The counter gives each case a logger of its own, but all share dir_. tev_run.log therefore
      // collects the entries of all cases, and the single check after the loop covers them
      // together.
      LoggerConfig conf = DaemonConfig("journal" + std::to_string(n++), dir_);
      conf.Rconf.StdLogLevel = "trace";
      EXPECT_TRUE(Init(conf).has_value());
      auto l = MustGet(conf.LoggerName);
      l->R().Trace("t");
      l->R().Debug("d");
      l->R().Info("i");
      l->R().Warn("w");
      l->R().Error("e");
      err = GetCapturedStderr();
      out = GetCapturedStdout();
    }
    const auto mark = [](bool on, const char* m) { return std::string(on ? m : ""); };
    EXPECT_EQ(out, mark(c.marked_out, "<7>") + "[tev][TRACE][2024-05-01T12:00:00Z]: t \n" +
                       mark(c.marked_out, "<7>") + "[tev][DEBUG][2024-05-01T12:00:00Z]: d \n" +
                       mark(c.marked_out, "<6>") + "[tev][INFO ][2024-05-01T12:00:00Z]: i \n");
    EXPECT_EQ(err, mark(c.marked_err, "<4>") + "[tev][WARN ][2024-05-01T12:00:00Z]: w \n" +
                       mark(c.marked_err, "<3>") + "[tev][ERROR][2024-05-01T12:00:00Z]: e \n");
  }
  // The files never carry the markers.
  EXPECT_EQ(ReadFile(dir_ / "tev_run.log").find('<'), std::string::npos);
}

// An entry of several lines (the console's JSON layout) has its priority on each of them.
TEST_F(LogTest, EveryLineOfAnEntryCarriesItsPriority) {
  CaptureStdout();
  std::string out;
  {
    ScopedJournalStream env(StreamOf(STDOUT_FILENO));
    LoggerConfig conf = DaemonConfig("journal-json", dir_);
    conf.LogPrefix.clear();  // a prefix would bring back the text layout
    conf.Rconf.StdLogFormat = "json";
    conf.Rconf.DisableTimestamp = true;
    EXPECT_TRUE(Init(conf).has_value());
    MustGet(conf.LoggerName)->R().Info("i");
    out = GetCapturedStdout();
  }
  // Four lines carry four markers; the final newline does not start a fifth.
  EXPECT_EQ(out, "<6>{\n<6>  \"level\": \"info\",\n<6>  \"msg\": \"i\"\n<6>}\n");
}

TEST(JournalTest, PriorityOfEveryLevel) {
  const std::pair<Level, const char*> want[] = {
      {Level::kPanic, "<2>"}, {Level::kFatal, "<2>"}, {Level::kError, "<3>"}, {Level::kWarn, "<4>"},
      {Level::kInfo, "<6>"},  {Level::kDebug, "<7>"}, {Level::kTrace, "<7>"},
  };
  // These are syslog priorities, which have fewer steps here than the log's levels: panic and
  // fatal share 2, and debug and trace share 7.
  for (const auto& [level, marker] : want) EXPECT_EQ(JournalPriority(level), marker) << LevelName(level);
}

TEST(JournalTest, MarkLines) {
  // A line starts at the beginning of the text and after each newline that has more text behind
  // it. So an empty line in the middle is marked, a closing newline adds nothing, and a last line
  // without a newline does not gain one.
  EXPECT_EQ(MarkLines("", "<6>"), "");
  EXPECT_EQ(MarkLines("a\n", "<6>"), "<6>a\n");
  EXPECT_EQ(MarkLines("a\nb", "<6>"), "<6>a\n<6>b");
  EXPECT_EQ(MarkLines("a\n\nb\n", "<3>"), "<3>a\n<3>\n<3>b\n");
}

TEST(JournalTest, StreamTextMustNameTheDescriptorExactly) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  const std::string self = StreamOf(fd);
  EXPECT_TRUE(IsJournalStream(fd, self));
  const std::string dev = self.substr(0, self.find(':'));
  const std::string ino = self.substr(self.find(':') + 1);
  // Each text is one step from the right one: a part or separator missing, an extra colon, a
  // leading space, a plus sign that lenient number parsing would accept, and the neighbouring
  // inode number.
  for (const std::string& text : {dev, ":" + ino, dev + ":", dev + ":" + ino + ":", " " + self, dev + ":+" + ino,
                                  dev + ":" + std::to_string(std::stoull(ino) + 1)}) {
    EXPECT_FALSE(IsJournalStream(fd, text)) << text;
  }
  std::fclose(file);
  // The descriptor no longer refers to an open file, so even the text that matched before is
  // refused. Nothing may open a file between the close and this check, or the number could be
  // reused.
  EXPECT_FALSE(IsJournalStream(fd, self));  // closed
}

}  // namespace
}  // namespace tev::log
