#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <cstdint>
#include <set>
#include <sstream>

#include "tev/util/atomic_file.h"
#include "tev/util/err.h"
#include "tev/util/gojson.h"
#include "tev/util/gotext.h"
#include "tev/util/hostport.h"
#include "tev/util/roff.h"
#include "tev/util/tick_watch.h"
#include "tev/util/utf8.h"

using namespace std::chrono_literals;

namespace tev::util {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  // The NUL case passes an explicit length, because building a string from a plain literal would
  // stop at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},        // printable non-ASCII stays
      {"\xe2\x80\xa8", R"("\u2028")"},           // line separator is not printable
      {"bad\xff", R"("bad\xff")"},               // invalid byte
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TrimSpace, AsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // non-ASCII space kept
}

TEST(RoffText, NoLineOfTheTextIsReadAsARequest) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "plain text", "plain text"},
      {"dot first", ".SH not a section", R"(\&.SH not a section)"},
      {"quote first", "'br not a break", R"(\&'br not a break)"},
      {"dots only once", "...", R"(\&...)"},
      {"dot and quote inside a line", "a.b 'c'", "a.b 'c'"},
      {"every line of a text", "one\n.two\n'three\nfour.", "one\n\\&.two\n\\&'three\nfour."},
      {"empty first line", "\n.x", "\n\\&.x"},
      {"empty lines", "\n\n", "\n\n"},
      {"trailing newline", "x\n", "x\n"},
      {"backslash", R"(C:\n)", R"(C:\en)"},
      {"backslash first then dot", R"(\.x)", R"(\e.x)"},
      {"hyphens", "--flag -n a-b", R"(\-\-flag \-n a\-b)"},
      {"escapes on a later line", "a\n.\\-", "a\n\\&.\\e\\-"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoffText(c.in), c.want) << c.name;
}

TEST(FormatDuration, LargestUnitsFirst) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // 62.5 seconds splits into the fraction .5, then 62 % 60 = 2 seconds and 1 minute. The one-hour
  // case pins that zero minutes and seconds are still written, and the last case that all nine
  // fraction digits survive.
  const Case cases[] = {
      {0ns, "0s"},
      {12ns, "12ns"},
      {350us, "350\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {2500us, "2.5ms"},
      {1500ms, "1.5s"},
      {62500ms, "1m2.5s"},
      {3600s, "1h0m0s"},
      {3723s, "1h2m3s"},
      {-1500ms, "-1.5s"},
      {1s + 1ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

TEST(GoJSON, StringEscapes) {
  std::string out;
  AppendJSONString(out, "<a href=\"x\">&</a>\n\x01\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9");
  // The last rune is printable and stays as raw bytes, so its expected text sits in an ordinary
  // literal where byte escapes work.
  EXPECT_EQ(out, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\n\u0001\u2028\u2029\ufffd)" "\xc3\xa9\"");
}

TEST(GoJSON, NumberForms) {
  struct Case {
    double in;
    bool allow_exp;
    std::string want;
  };
  // Covers both sides of each exponent threshold, then the same magnitudes with exponents
  // disallowed. 1.5e300 has digits 15 and exponent 300, hence 300 - 1 = 299 zeros. The smallest
  // positive double shortens to 5e-324, hence 323 zeros between the point and the 5.
  const Case cases[] = {
      {3.0, true, "3"},         {0.5, true, "0.5"},       {1e-6, true, "0.000001"},
      {1e-7, true, "1e-7"},     {1.5e-10, true, "1.5e-10"}, {1e20, true, "100000000000000000000"},
      {1e21, true, "1e+21"},    {-2.25, true, "-2.25"},    {0.1, true, "0.1"},
      {1e21, false, "1000000000000000000000"}, {1e-7, false, "0.0000001"},
      // Shortest digits, zero-padded, never the exact binary expansion.
      {12345678901234567891.0, true, "12345678901234567000"}, {-1.2345678901234567e20, false, "-123456789012345670000"},
      {1.5e300, false, "15" + std::string(299, '0')}, {123.456, false, "123.456"}, {-0.0, true, "-0"},
      {0.0, false, "0"}, {4.94e-324, false, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONFloat(out, c.in, c.allow_exp);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(GoJSON, SortedAndOrderedObjects) {
  // Inserted as b then a, yet expected as a then b, because this type keeps its keys sorted.
  nlohmann::json sorted = {{"b", 1}, {"a", {1.5, "x", nullptr, true}}};
  EXPECT_EQ(GoJSON(sorted), R"({"a":[1.5,"x",null,true],"b":1})");
  nlohmann::ordered_json ordered;
  // Here z is inserted first and must stay first.
  ordered["z"] = -4;
  ordered["a"] = nlohmann::ordered_json::object();
  EXPECT_EQ(GoJSON(ordered), R"({"z":-4,"a":{}})");
}

TEST(UTF8, InvalidBytesReplaced) {
  // A lead byte with nothing after it is replaced on its own, leaving the text before it intact.
  EXPECT_EQ(ToValidUTF8("ok\xc3"), "ok\xef\xbf\xbd");
  // The lead byte is refused with width 1, then each continuation byte is invalid by itself, so
  // three bytes give three replacements.
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(ToValidUTF8("\xc3\xa9"), "\xc3\xa9");
}

TEST(UTF8, Validity) {
  struct Case {
    const char* what;
    std::string_view text;
    bool valid;
  };
  // The encoded U+FFFD decodes to the same rune that signals an error, but with width 3, so it has
  // to count as valid. The last two cases are well formed bit patterns that the range rules
  // refuse.
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII with controls", "a\x07\x7f", true},
      {"two- and four-byte runes", "\xc3\xa9\xf0\x9f\x98\x80", true},
      {"encoded U+FFFD", "\xef\xbf\xbd", true},
      {"stray continuation byte", "\x93\x90", false},
      {"truncated at the end", "ok\xc3", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"overlong slash", "\xc0\xaf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUTF8(c.text), c.valid) << c.what;
}

TEST(Err, SentinelsMatchThroughWrapping) {
  const Err not_found = Err::Sentinel("not found");
  // Same text as the first on purpose: only the separate id tells them apart.
  const Err other = Err::Sentinel("not found");
  Err wrapped = Err::Wrap("loading: not found", not_found);
  Err twice = Err::Wrap("outer: loading: not found", wrapped);
  // The match is two causes down: twice, wrapped, then the sentinel.
  EXPECT_TRUE(twice.Is(not_found));
  EXPECT_FALSE(twice.Is(other));  // same text, other identity
  // An error built straight from text has no sentinel's identity.
  EXPECT_FALSE(Err("not found").Is(not_found));
  EXPECT_EQ(twice.message(), "outer: loading: not found");
}

// Gives each test an empty directory and removes it afterwards. The process id in its name keeps
// test processes running at the same time apart.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tev-util-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(AtomicFileTest, NewFileGetsModeExistingKeepsIt) {
  const auto p = dir_ / "svc.conf";
  ASSERT_TRUE(WriteFileAtomic(p, "first", 0640).has_value());
  EXPECT_EQ(Read(p), "first");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The umask applies to new files only: under 022 the mode stays 0640, under 077 it becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~CurrentUmask());

  // Chosen to differ from both create modes, so the later check shows that the existing file's
  // mode won over the 0644 argument.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "second", 0644).has_value());
  EXPECT_EQ(Read(p), "second");
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // No temporary files are left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  // Counting one entry shows that both temporary files were renamed onto the target.
  EXPECT_EQ(entries, 1);
}

TEST_F(AtomicFileTest, ExistingFileKeepsItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another group needs root";
  const auto p = dir_ / "svc.conf";
  ASSERT_TRUE(WriteFileAtomic(p, "first", 0600).has_value());
  ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), 4343), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "second", 0600).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The exact-mode form is for private files: its own group, whatever was there.
  ASSERT_TRUE(WriteFileAtomicExactMode(p, "third", 0600).has_value());
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_EQ(Read(p), "third");
}

TEST_F(AtomicFileTest, NextWriteRemovesTemporariesOfDeadWritersOnly) {
  namespace fs = std::filesystem;
  // Creates a small file and, when old is set, dates it back an hour, far past the 30-second age
  // below which cleanup leaves files alone.
  auto make = [&](const std::string& name, bool old) {
    std::ofstream(dir_ / name) << "partial";
    if (!old) return;
    const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), hour_ago, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  // Left by writers killed mid-write, of this file and of another one in the directory.
  make(".svc.ops.tmp-AbC123", true);
  // Cleanup goes by the naming pattern and not by the file being written, so a write to svc.ops
  // takes this one too.
  make(".other.conf.tmp-zz9999", true);
  // A writer still at work, in this process: its file is locked, however old.
  make(".svc.ops.tmp-Live01", true);
  // flock belongs to the open file description, so this lock also blocks the cleanup's own open of
  // the file within the same process.
  const int live = ::open((dir_ / ".svc.ops.tmp-Live01").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  // Just created: its writer may not have locked it yet.
  make(".svc.ops.tmp-New001", false);
  // Not of this writer's naming.
  for (const char* other : {"svc.ops.tmp-abcdef", ".svc.ops.tmp-abcdefg", ".svc.ops.tmp-ab_def", ".svc.ops.bak",
                            "notes.txt"}) {
    // All are old enough, so only the name can spare them: no leading dot, seven characters after
    // the mark, an underscore among the six, or no mark at all.
    make(other, true);
  }
  // Both names fit the pattern, so the type has to spare them: a directory is not a regular file,
  // and the symlink is not opened because of O_NOFOLLOW.
  fs::create_directory(dir_ / ".dir.tmp-ABCDEF");
  fs::create_symlink(dir_ / "notes.txt", dir_ / ".link.tmp-ABCDEF");

  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  };
  // Names expected after both writes, the written file itself included.
  const std::set<std::string> kept_always = {".svc.ops.tmp-New001", "svc.ops.tmp-abcdef", ".svc.ops.tmp-abcdefg",
                                             ".svc.ops.tmp-ab_def", ".svc.ops.bak", "notes.txt",
                                             ".dir.tmp-ABCDEF", ".link.tmp-ABCDEF", "svc.ops"};

  ASSERT_TRUE(WriteFileAtomic(dir_ / "svc.ops", "{}", 0644).has_value());
  std::set<std::string> expected = kept_always;
  expected.insert(".svc.ops.tmp-Live01");
  // The two old unlocked temporaries are gone; the locked one remains although it is an hour old.
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(Read(dir_ / "svc.ops"), "{}");

  // Once its writer is gone (the lock goes with the process), the next write takes it.
  ::close(live);
  ASSERT_TRUE(WriteFileAtomic(dir_ / "svc.ops", "{\"a\":1}", 0644).has_value());
  // The new temporary is unlocked too, but still younger than 30 seconds, so it stays.
  EXPECT_EQ(names(), kept_always);
}

TEST_F(AtomicFileTest, MissingDirectoryIsAnError) {
  // mkstemp cannot create its file in a directory that does not exist, and the write does not
  // create one. The error text carries the target path, which the last check looks for.
  auto r = WriteFileAtomic(dir_ / "nope" / "x.ops", "{}", 0644);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("nope"), std::string::npos);
}

TEST_F(AtomicFileTest, ReadWholeFileReturnsBytesOrGoStyleErrors) {
  // Bytes come back exactly, NUL and a missing final newline included, also past one read buffer.
  const std::string binary("a\0b\r\n\xff", 6);
  // Three full buffers of 65536 hold 196608 bytes, so reading this takes at least four calls.
  const std::string big(200000, 'x');
  ASSERT_TRUE(WriteFileAtomic(dir_ / "bin", binary, 0644).has_value());
  ASSERT_TRUE(WriteFileAtomic(dir_ / "big", big, 0644).has_value());
  ASSERT_TRUE(WriteFileAtomic(dir_ / "empty", "", 0644).has_value());
  EXPECT_EQ(ReadWholeFile(dir_ / "bin"), binary);
  EXPECT_EQ(ReadWholeFile(dir_ / "big"), big);
  EXPECT_EQ(ReadWholeFile(dir_ / "empty"), "");
  // The reader fails only when the content exceeds the bound, so six bytes with a bound of six
  // pass.
  EXPECT_EQ(ReadWholeFile(dir_ / "bin", binary.size()), binary);  // the bound itself is allowed

  struct Case {
    const char* name;
    std::filesystem::path path;
    std::size_t bound;
    std::string message;
    // Null means the error must match neither sentinel.
    const Err* sentinel;
  };
  // Opening a directory for reading succeeds and the read then fails, which is why its message
  // starts with "read". The bound of 1000 is passed by the first chunk of the large file.
  const Case cases[] = {
      {"missing", dir_ / "nope", SIZE_MAX, "open " + (dir_ / "nope").string() + ": no such file or directory",
       &ErrFileNotExist()},
      {"directory", dir_, SIZE_MAX, "read " + dir_.string() + ": is a directory", nullptr},
      {"over the bound", dir_ / "big", 1000, "read " + (dir_ / "big").string() + ": file too large",
       &ErrFileTooLarge()},
  };
  for (const auto& c : cases) {
    auto r = ReadWholeFile(c.path, c.bound);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // Both sentinels are checked for every case, so an error matching the wrong one fails as well.
    // Comparing addresses works because each accessor returns a reference to one static object.
    EXPECT_EQ(r.error().Is(ErrFileNotExist()), c.sentinel == &ErrFileNotExist()) << c.name;
    EXPECT_EQ(r.error().Is(ErrFileTooLarge()), c.sentinel == &ErrFileTooLarge()) << c.name;
  }
}

TEST(NumericPort, RefusesWhatTheResolverWouldWrapAround) {
  struct Case {
    const char* address;
    std::optional<std::uint16_t> port;  // when accepted
    bool invalid = false;
  };
  // Three outcomes are told apart: a port, an error, and success without a port for text that is
  // not a number. The 21-digit value is ten times 2^64, which would wrap to 0 in 64-bit arithmetic
  // if the parser did not cap it.
  const Case cases[] = {
      {"127.0.0.1:52767", 52767},
      {":0", 0},
      {"[::1]:65535", 65535},
      {"localhost:+80", 80},
      {"host:-0", 0},
      {"127.0.0.1:99999999", std::nullopt, true},  // would listen on 57599
      {"127.0.0.1:65536", std::nullopt, true},     // would be port 0
      {"127.0.0.1:-1", std::nullopt, true},        // would be 65535
      {"127.0.0.1:184467440737095516160", std::nullopt, true},
      {"localhost:http", std::nullopt},            // a service name: the resolver's business
      {"localhost", std::nullopt},
      {"localhost:", std::nullopt},
      {"unix:/run/tev.sock", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = NumericPort(c.address);
    if (c.invalid) {
      ASSERT_FALSE(got.has_value());
      // Recomputes the text after the last colon, since the message quotes the port as written,
      // sign included.
      const std::string port = std::string(c.address).substr(std::string(c.address).rfind(':') + 1);
      EXPECT_EQ(got.error().message(), "address " + port + ": invalid port");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Compares optionals, so for names and missing ports an empty result is required.
    EXPECT_EQ(*got, c.port);
  }
}

// The local stream has no transport security: the daemon warns unless only this host can reach it.
TEST(IsLoopbackAddress, OnlyThisHostCounts) {
  // The names test a whole, case-insensitive match, so a longer name starting with localhost
  // fails. The numeric hosts test the top byte, where 127 passes and 128 does not. An empty host
  // matches nothing and is refused.
  const std::pair<const char*, bool> cases[] = {
      {"localhost:52767", true},
      {"LocalHost:1", true},
      {"127.0.0.1:52767", true},
      {"127.8.9.10:1", true},
      {"[::1]:52767", true},
      {":52767", false},  // every interface
      {"0.0.0.0:52767", false},
      {"[::]:52767", false},
      {"10.0.0.5:52767", false},
      {"128.0.0.1:52767", false},
      {"node-a.example:52767", false},
      {"localhost.example:1", false},
  };
  for (const auto& [address, loopback] : cases) {
    EXPECT_EQ(IsLoopbackAddress(address), loopback) << address;
  }
}


// Counts the watch's ticks; each says whether work goes on as the test set it.
struct TickCount {
  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;
  bool going = false;

  bool Tick() {
    std::lock_guard lock(mu);
    ++ticks;
    cv.notify_all();
    return going;
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ticks >= n; });
  }
  int Ticks() {
    std::lock_guard lock(mu);
    return ticks;
  }
};

TEST(TickWatch, SleepsUntilWorkBeginsAndTicksWhileItGoesOn) {
  TickCount count;
  {
    TickWatch never([&] { return count.Tick(); });
    never.Stop();
  }
  EXPECT_EQ(count.Ticks(), 0) << "ticked without any work begun";

  count.going = true;
  TickWatch watch([&] { return count.Tick(); });
  watch.Begun();
  // Work that goes on keeps it ticking past the quiet ticks.
  count.WaitFor(TickWatch::kQuietTicks + 10);
  watch.Stop();
  const int stopped = count.Ticks();
  watch.Stop();
  EXPECT_EQ(count.Ticks(), stopped) << "a tick after Stop returned";
}

// Without work it goes to sleep after the quiet ticks; work begun then, or just before, wakes it.
TEST(TickWatch, WorkBegunAfterTheQuietTicksWakesIt) {
  TickCount count;
  TickWatch watch([&] { return count.Tick(); });
  watch.Begun();
  count.WaitFor(TickWatch::kQuietTicks);  // asleep, or about to be
  watch.Begun();
  count.WaitFor(TickWatch::kQuietTicks + 2);
  watch.Stop();
}

}  // namespace
}  // namespace tev::util
