// Byte-exact layouts of the text and JSON formatters, and the caller texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <source_location>
#include <string>

#include "format.h"

namespace tev::log {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Feeds hand-built entries to the text and JSON formatters and compares the complete output, so a
// changed space, column or escape fails a case. The entries carry this one fixed instant, which
// leaves the printed time to depend on TZ alone; a ZoneGuard therefore has to be alive before a
// timestamp is formatted. FakeCaller supplies a real source location for the caller cases, and the
// caller tests at the end check with literal inputs how such locations are shortened.
const system_clock::time_point kNoon{seconds{1714564800}};  // 2024-05-01T12:00:00Z

// TZ is process-wide state, so the old value is put back when the guard goes out of scope. tzset
// follows each change so that the C library takes over the new zone. had_ records whether the
// variable existed at all, since restoring an absent one means removing it.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// current() is evaluated in this body and not where FakeCaller is called, so the location names
// FakeCaller and this line.
std::source_location FakeCaller() { return std::source_location::current(); }

Entry MakeEntry(Level level, std::string_view msg, const std::source_location* caller = nullptr) {
  return Entry{kNoon, level, msg, caller, caller != nullptr};
}

TEST(FormatTimeTest, RFC3339WithZoneOffset) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC", "2024-05-01T12:00:00Z"},
      {"UTC-2", "2024-05-01T14:00:00+02:00"},
      {"EST5", "2024-05-01T07:00:00-05:00"},
      {"IST-5:30", "2024-05-01T17:30:00+05:30"},
  };
  // POSIX zone strings count hours west of Greenwich, so the sign is reversed in the output: UTC-2
  // turns 12:00 into 14:00+02:00, and EST5 gives 07:00-05:00.
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    // The added 999 ms must vanish: the time is cut to whole seconds, not rounded up to 12:00:01.
    EXPECT_EQ(FormatTime(kNoon + std::chrono::milliseconds(999), ""), c.want) << c.tz;
  }
  ZoneGuard zone("UTC");
  EXPECT_EQ(FormatTime(kNoon, "%Y/%m/%d %H:%M"), "2024/05/01 12:00");
}

TEST(TextFormatterTest, Layouts) {
  ZoneGuard zone("UTC");
  const std::source_location caller = FakeCaller();
  const std::string caller_text = CallerFile(caller.file_name(), caller.line()) + " FakeCaller";
  struct Case {
    const char* name;
    TextSettings settings;
    Level level;
    const char* msg;
    bool with_caller;
    std::string want;
  } cases[] = {
      {"prefix, info, no caller", {"tev", "rlog", false, false, ""}, Level::kInfo, "hello", false,
       "[tev][INFO ][2024-05-01T12:00:00Z]: hello \n"},
      {"no prefix, warning column is WARN", {"", "rlog", false, false, ""}, Level::kWarn, "w", false,
       "[WARN ][2024-05-01T12:00:00Z]: w \n"},
      {"error column", {"", "rlog", false, false, ""}, Level::kError, "e", false,
       "[ERROR][2024-05-01T12:00:00Z]: e \n"},
      {"debug column", {"", "", false, true, ""}, Level::kDebug, "d", false, "[DEBUG]: d \n"},
      {"trace column", {"", "", false, true, ""}, Level::kTrace, "t", false, "[TRACE]: t \n"},
      {"panic column", {"", "", false, true, ""}, Level::kPanic, "p", false, "[PANIC]: p \n"},
      {"fatal column", {"", "", false, true, ""}, Level::kFatal, "f", false, "[FATAL]: f \n"},
      {"one trailing newline dropped, the next escaped", {"", "", false, true, ""}, Level::kInfo, "two\n\n", false,
       "[INFO ]: two\\n \n"},
      {"caller with timestamp", {"x", "plog", false, false, ""}, Level::kWarn, "slow", true,
       "[x][WARN ][2024-05-01T12:00:00Z]: slow (Caller:" + caller_text + ")\n"},
      {"caller without timestamp", {"", "plog", false, true, ""}, Level::kInfo, "m", true,
       "[INFO ]: m (Caller:" + caller_text + ")\n"},
      {"coloured info", {"TEVLogger", "rlog", true, false, ""}, Level::kInfo, "c", false,
       "[TEVLogger][\x1b[36mINFO \x1b[0m][2024-05-01T12:00:00Z]: c \n"},
      {"coloured warning", {"", "rlog", true, true, ""}, Level::kWarn, "c", false, "[\x1b[33mWARN \x1b[0m]: c \n"},
      {"coloured error", {"", "rlog", true, true, ""}, Level::kError, "c", false, "[\x1b[31mERROR\x1b[0m]: c \n"},
      {"coloured debug", {"", "rlog", true, true, ""}, Level::kDebug, "c", false, "[\x1b[37mDEBUG\x1b[0m]: c \n"},
      {"own time layout", {"", "", false, false, "%H:%M:%S"}, Level::kInfo, "m", false, "[INFO ][12:00:00]: m \n"},
  };
  for (const auto& c : cases) {
    TEVTextFormatter f(c.settings);
    EXPECT_EQ(f.Format(MakeEntry(c.level, c.msg, c.with_caller ? &caller : nullptr)), c.want) << c.name;
  }
}

TEST(JSONFormatterTest, SortedPrettyAndHTMLEscaped) {
  ZoneGuard zone("UTC-2");
  const std::source_location caller = FakeCaller();
  const std::string file = CallerFile(caller.file_name(), caller.line());

  TEVJSONFormatter with_prefix({"TEVLogger", "elog", false, ""});
  // Unlike the text layout, JSON keeps the message's trailing newline as an escape, and the level
  // reads warning instead of WARN.
  EXPECT_EQ(with_prefix.Format(MakeEntry(Level::kWarn, "a <b> & \"c\"\n")),
            "{\n"
            "  \"level\": \"warning\",\n"
            "  \"msg\": \"a \\u003cb\\u003e \\u0026 \\\"c\\\"\\n\",\n"
            "  \"prefix\": \"TEVLogger\",\n"
            "  \"time\": \"2024-05-01T14:00:00+02:00\"\n"
            "}\n");

  TEVJSONFormatter plain({"", "elog", true, ""});
  // With the timestamp disabled there is no time key, and the caller adds file and func in their
  // alphabetical places.
  EXPECT_EQ(plain.Format(MakeEntry(Level::kInfo, "x", &caller)),
            "{\n"
            "  \"file\": \"" + file + "\",\n"
            "  \"func\": \"FakeCaller\",\n"
            "  \"level\": \"info\",\n"
            "  \"msg\": \"x\"\n"
            "}\n");
}

TEST(CallerTest, FunctionText) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"void tev::node::TEVNode::StartService(const std::string&)", "StartService"},
      {"int main()", "main"},
      {"main()::<lambda()>", "<lambda()>"},
      {"void ns::K::f(T) [with T = int]", "f"},
      {"virtual void LogTest_X_Test::TestBody()", "TestBody"},
      {"std::string tev::Foo::Name() const", "Name"},
      {"void tev::Foo::operator()()", "operator()"},
      {"tev::Result<void> tev::{anonymous}::Run(std::function<void(int)>)", "Run"},
      {"", ""},
  };
  // Return type, scopes, parameters, a trailing const and a [with ...] suffix all have to go. The
  // parentheses in operator() and in a std::function<void(int)> parameter must not be mistaken for
  // the start of the parameter list.
  for (const auto& c : cases) EXPECT_EQ(CallerFunction(c.raw), c.want) << c.raw;
}

TEST(CallerTest, FileText) {
  // At most the last three path components stay, so the first path loses work and main, while
  // shorter paths lose only a leading slash.
  EXPECT_EQ(CallerFile("/work/main/node/server/service.cc", 42), "node/server/service.cc:42");
  EXPECT_EQ(CallerFile("/a/b.cc", 7), "a/b.cc:7");
  EXPECT_EQ(CallerFile("b.cc", 1), "b.cc:1");
  EXPECT_EQ(CallerFile("x/y/z.cc", 3), "x/y/z.cc:3");
}

}  // namespace
}  // namespace tev::log
