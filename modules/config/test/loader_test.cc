/*
 * Exercises the config loader end to end: the tests write small YAML, JSON and TOML files into
 * scratch directories, call Init on them, and compare the filled record or the error. Small record
 * types list their keys and defaults in a Fields table, from which Init and Decode fill the
 * members. The Decode tests skip files and pass a Value tree directly, while the FormatDocument
 * tests turn a tree into text and parse it back. Many error messages are compared in full, so
 * rewording one in the loader breaks tests here.
 */
#include "tev/config/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tev/config/format.h"

namespace tev::config {
namespace {

namespace fs = std::filesystem;

// ---- Records used by the tests --------------------------------------------------------------

struct Endpoint {
  std::string Host;
  std::int32_t Port = 0;
  bool Secure = false;

  // Binds a file key to a member and, as an optional third entry, to a default written as text
  // that is parsed to the member's type. The defaults differ from the members' own initial values
  // (8080 against 0), so a test can tell a section that received defaults from one that did not.
  static FieldList<Endpoint> Fields() {
    return {
        {"host", &Endpoint::Host, "localhost"},
        {"port", &Endpoint::Port, "8080"},
        {"secure", &Endpoint::Secure},
    };
  }
};

struct Extra {
  std::string Note;
  Endpoint Inner;
  std::optional<Endpoint> Backup;

  static FieldList<Extra> Fields() {
    return {
        {"note", &Extra::Note, "none"},
        {"inner", &Extra::Inner},
        {"backup", &Extra::Backup},
    };
  }
};

struct App {
  std::string Mode;
  std::string Name;
  std::uint32_t Flags = 0;
  std::int64_t Retries = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  Endpoint Server;
  std::optional<Extra> Extras;
  // The elements are optional so that an empty list item can be told from a given one: "- host: p"
  // yields a value, a bare "-" yields nullopt.
  std::vector<std::optional<Endpoint>> Peers;
  std::int64_t Derived = 0;  // not read from files

  static FieldList<App> Fields() {
    return {
        {"mode", &App::Mode, "cluster"},
        {"name", &App::Name},
        {"flags", &App::Flags, "0x10"},
        {"retries", &App::Retries, "3"},
        {"ratio", &App::Ratio, "0.5"},
        {"tags", &App::Tags},
        {"server", &App::Server},
        {"extras", &App::Extras},
        {"peers", &App::Peers},
    };
  }
};

// The default is not a number. That has no effect until the key is missing from a file, since the
// default is parsed then and not when the table is built.
struct BadDefault {
  std::int32_t Port = 0;

  static FieldList<BadDefault> Fields() {
    return {{"port", &BadDefault::Port, "eighty"}};
  }
};

// Records nest only as deep as the file does, through the list of children.
struct Tree {
  std::int64_t Level = 0;
  // A vector of the enclosing, still incomplete type is allowed since C++17; a std::optional<Tree>
  // member would not compile.
  std::vector<Tree> Children;

  static FieldList<Tree> Fields() {
    return {
        {"level", &Tree::Level, "7"},
        {"children", &Tree::Children},
    };
  }
};

// No row has a default, so a member missing from the input keeps its zero value, and a nonzero
// result in the Decode tests must come from converting the input.
struct Scalars {
  bool B = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::optional<std::int32_t> OptI;
  std::vector<std::int64_t> Ints;

  static FieldList<Scalars> Fields() {
    return {
        {"b", &Scalars::B},       {"i8", &Scalars::I8},   {"i16", &Scalars::I16},
        {"i32", &Scalars::I32},   {"i64", &Scalars::I64}, {"u8", &Scalars::U8},
        {"u16", &Scalars::U16},   {"u64", &Scalars::U64}, {"f32", &Scalars::F32},
        {"f64", &Scalars::F64},   {"s", &Scalars::S},     {"opt_i", &Scalars::OptI},
        {"ints", &Scalars::Ints},
    };
  }
};

// ---- Fixture --------------------------------------------------------------------------------

class LoaderTest : public ::testing::Test {
 protected:
  // Gives the test a scratch tree of its own. The process id and the test name keep parallel runs
  // apart; current_test_info() is null outside a running test, so the name cannot be built
  // earlier.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tev_config_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run skips TearDown and process ids get reused, so leftovers are cleared first; a
    // stale file could change which directory wins a search.
    fs::remove_all(root_);
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Dir(const char* sub) const { return (root_ / sub).string(); }
  // Overwrites an existing file. The stream is a temporary, so it is flushed and closed at the end
  // of the statement, before a following Init opens the file.
  void Write(const char* sub, const std::string& name, const std::string& text) const {
    std::ofstream(root_ / sub / name) << text;
  }
  // Loads `text` as app.yaml from a single directory.
  Result<LoaderPtr<App>> LoadYAML(const std::string& text) const {
    Write("a", "app.yaml", text);
    return Init<App>("app.yaml", FileType::YAML, {Dir("a")});
  }

  fs::path root_;
};

// Directories are searched in the order given, and the path reported is the directory, not the
// file in it.
TEST_F(LoaderTest, FirstDirectoryHoldingTheFileWins) {
  Write("b", "app.yaml", "name: from-b\n");
  auto only_b = Init<App>("app.yaml", FileType::YAML, {Dir("a"), Dir("b")});
  // ASSERT leaves the test on failure, which protects the dereferences below. The streamed text is
  // evaluated only on failure, so error() is not called on a result that holds a loader.
  ASSERT_TRUE(only_b) << only_b.error().message();
  EXPECT_EQ((*only_b)->GetConfigPathUsed(), Dir("b"));
  EXPECT_EQ((*only_b)->Get().Name, "from-b");

  Write("a", "app.yaml", "name: from-a\n");
  auto both = Init<App>("app.yaml", FileType::YAML, {Dir("a"), Dir("b")});
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)->GetConfigPathUsed(), Dir("a"));
  EXPECT_EQ((*both)->Get().Name, "from-a");
}

// The search moves on when a candidate exists but cannot be read as a file. An oversized candidate
// is different: it ends the search with an error, see TooLargeFileInFirstDirectoryIsNotSkipped.
TEST_F(LoaderTest, UnreadableCandidatesAreSkipped) {
  fs::create_directories(root_ / "a" / "app.yaml");  // a directory where the file should be
  Write("b", "app.yaml", "name: b\n");
  auto l = Init<App>("app.yaml", FileType::YAML, {Dir("a"), Dir("b")});
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->GetConfigPathUsed(), Dir("b"));
}

// The table pins the order of checks: file name, directory list, search, then type. Type 3 with
// other.yaml therefore reports not found, because the type is looked at after a file has been
// found.
TEST_F(LoaderTest, ArgumentAndLookupFailuresMatchTheirSentinels) {
  struct Case {
    const char* what;
    std::string name;
    FileType type;
    std::vector<std::string> dirs;
    const Err& want;
  };
  Write("a", "app.yaml", "name: x\n");
  const Case cases[] = {
      {"empty name", "", FileType::YAML, {Dir("a")}, ErrConfigFileNameEmpty},
      {"empty name wins over empty paths", "", FileType::YAML, {}, ErrConfigFileNameEmpty},
      {"no directories", "app.yaml", FileType::YAML, {}, ErrConfigFilePathEmpty},
      {"missing everywhere", "other.yaml", FileType::YAML, {Dir("a"), Dir("b")},
       ErrConfigFileNotFound},
      {"unknown type, file present", "app.yaml", static_cast<FileType>(3), {Dir("a")},
       ErrConfigFileTypeNotSupported},
      {"unknown type checked after the search", "other.yaml", static_cast<FileType>(3), {Dir("a")},
       ErrConfigFileNotFound},
  };
  for (const auto& c : cases) {
    auto l = Init<App>(c.name, c.type, c.dirs);
    ASSERT_FALSE(l) << c.what;
    EXPECT_TRUE(l.error().Is(c.want)) << c.what << ": " << l.error().message();
    EXPECT_EQ(l.error().message(), c.want.message()) << c.what;
  }
}

// Syntax errors, a top level that is not a mapping and a repeated YAML key share one sentinel. An
// empty JSON file fails too, while an empty YAML file loads with defaults.
TEST_F(LoaderTest, UnparsableContentInEachFormat) {
  struct Case {
    FileType type;
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {FileType::YAML, "app.yaml", "name: [1, 2\n"},
      {FileType::YAML, "app.yaml", "- a\n- b\n"},  // top level is not a mapping
      {FileType::YAML, "app.yaml", "name: a\nname: b\n"},
      {FileType::JSON, "app.json", "{\"name\": "},
      {FileType::JSON, "app.json", ""},
      {FileType::JSON, "app.json", "[1, 2]"},
      {FileType::TOML, "app.toml", "name = \n"},
      {FileType::TOML, "app.toml", "[server\nport = 1\n"},
      {FileType::TOML, "app.toml", "name = \"ends in a backslash\\"},
      // Invalid UTF-8 in an unterminated literal key once made the TOML parser read past its buffer.
      {FileType::TOML, "app.toml", "[['\xa3\x8c[']s['2a\\\nxa\\"},
      {FileType::TOML, "app.toml", "name = 'a\xc3'\n"},
  };
  for (const auto& c : cases) {
    Write("a", c.file, c.text);
    auto l = Init<App>(c.file, c.type, {Dir("a")});
    ASSERT_FALSE(l) << c.text;
    EXPECT_TRUE(l.error().Is(ErrConfigFileFormatInvalid)) << l.error().message();
    const std::string prefix = "config file format invalid: ";
    EXPECT_EQ(l.error().message().substr(0, prefix.size()), prefix) << l.error().message();
    EXPECT_GT(l.error().message().size(), prefix.size()) << "parser message missing";
  }
}

TEST_F(LoaderTest, DuplicateYamlKeyNamesBothLines) {
  auto l = LoadYAML("name: a\nmode: x\nname: b\n");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(),
            "config file format invalid: yaml: line 3: mapping key \"name\" already defined at line 1");
}

// The three texts describe one tree, so one set of expectations serves them. mode, server.host and
// the peer's port are absent from the files, which checks that defaults do not depend on the
// format.
TEST_F(LoaderTest, SameContentInEveryFormat) {
  Write("a", "app.yaml",
        "name: svc\nflags: 7\nratio: 2.5\ntags: [x, y]\nserver:\n  port: 9000\n  secure: true\n"
        "peers:\n  - host: p1\n");
  Write("a", "app.json",
        R"({"name": "svc", "flags": 7, "ratio": 2.5, "tags": ["x", "y"],
            "server": {"port": 9000, "secure": true}, "peers": [{"host": "p1"}]})");
  Write("a", "app.toml",
        "name = \"svc\"\nflags = 7\nratio = 2.5\ntags = [\"x\", \"y\"]\n"
        "[server]\nport = 9000\nsecure = true\n[[peers]]\nhost = \"p1\"\n");
  for (auto [file, type] : {std::pair{"app.yaml", FileType::YAML}, {"app.json", FileType::JSON},
                            {"app.toml", FileType::TOML}}) {
    auto l = Init<App>(file, type, {Dir("a")});
    ASSERT_TRUE(l) << file << ": " << l.error().message();
    const App app = (*l)->Get();
    EXPECT_EQ(app.Name, "svc") << file;
    EXPECT_EQ(app.Mode, "cluster") << file;
    EXPECT_EQ(app.Flags, 7u) << file;
    EXPECT_EQ(app.Ratio, 2.5) << file;
    EXPECT_EQ(app.Tags, (std::vector<std::string>{"x", "y"})) << file;
    EXPECT_EQ(app.Server.Host, "localhost") << file;
    EXPECT_EQ(app.Server.Port, 9000) << file;
    EXPECT_TRUE(app.Server.Secure) << file;
    ASSERT_EQ(app.Peers.size(), 1u) << file;
    ASSERT_TRUE(app.Peers[0].has_value()) << file;
    EXPECT_EQ(app.Peers[0]->Host, "p1") << file;
    EXPECT_EQ(app.Peers[0]->Port, 8080) << file;  // sections given in a list get defaults
  }
}

// A missing section is treated like an empty one: it is created and its own defaults are applied,
// down to extras.inner and extras.backup. A missing list simply stays empty.
TEST_F(LoaderTest, EmptyFileGivesEveryDefault) {
  auto l = LoadYAML("");
  ASSERT_TRUE(l) << l.error().message();
  const App app = (*l)->Get();
  EXPECT_EQ(app.Mode, "cluster");
  EXPECT_EQ(app.Name, "");
  EXPECT_EQ(app.Flags, 16u);  // "0x10" is hexadecimal
  EXPECT_EQ(app.Retries, 3);
  EXPECT_EQ(app.Ratio, 0.5);
  EXPECT_EQ(app.Server.Host, "localhost");
  EXPECT_EQ(app.Server.Port, 8080);
  // The optional section exists, with its own defaults and nested sections.
  ASSERT_TRUE(app.Extras.has_value());
  EXPECT_EQ(app.Extras->Note, "none");
  EXPECT_EQ(app.Extras->Inner.Port, 8080);
  ASSERT_TRUE(app.Extras->Backup.has_value());
  EXPECT_EQ(app.Extras->Backup->Host, "localhost");
  EXPECT_TRUE(app.Peers.empty());
  // The raw tree keeps only what the file said.
  EXPECT_TRUE((*l)->RawMap().empty());
}

// Presence of the key, not its value, decides whether a default is inserted: "retries: ~" gives 0
// where a missing key gives 3.
TEST_F(LoaderTest, NullKeysKeepZeroValues) {
  auto l = LoadYAML("mode:\nretries: ~\nextras:\nserver:\npeers:\n  - host: p\n  -\n");
  ASSERT_TRUE(l) << l.error().message();
  const App app = (*l)->Get();
  EXPECT_EQ(app.Mode, "");  // present without value: no default
  EXPECT_EQ(app.Retries, 0);
  EXPECT_FALSE(app.Extras.has_value());  // optional section given empty stays absent
  EXPECT_EQ(app.Server.Host, "");        // a section given empty gets no defaults
  EXPECT_EQ(app.Server.Port, 0);
  ASSERT_EQ(app.Peers.size(), 2u);
  EXPECT_TRUE(app.Peers[0].has_value());
  EXPECT_FALSE(app.Peers[1].has_value());
}

// An empty mapping is not the same as null: "backup: {}" creates the section and fills its
// defaults, whereas a null would leave it absent.
TEST_F(LoaderTest, EmptySectionInsideOptionalGetsDefaults) {
  auto l = LoadYAML("extras:\n  backup: {}\n  note: hi\n");
  ASSERT_TRUE(l);
  const App app = (*l)->Get();
  ASSERT_TRUE(app.Extras.has_value());
  EXPECT_EQ(app.Extras->Note, "hi");
  ASSERT_TRUE(app.Extras->Backup.has_value());
  EXPECT_EQ(app.Extras->Backup->Port, 8080);
}

// A key in another letter case is a fallback for when the exact key is absent. Defaults are
// inserted under the exact key first, so the fallback is reached only where nothing was inserted.
TEST_F(LoaderTest, KeyLetterCase) {
  // "Name" fills a field without default; for "Mode" the default inserted under "mode" wins.
  auto l = LoadYAML("Name: upper\nMode: standalone\nSERVER:\n  PORT: 1\n");
  ASSERT_TRUE(l) << l.error().message();
  const App app = (*l)->Get();
  EXPECT_EQ(app.Name, "upper");
  EXPECT_EQ(app.Mode, "cluster");
  EXPECT_EQ(app.Server.Port, 8080);  // the section "server" was created with defaults
}

// The exact key wins although NAME comes first in the file, and the two spellings do not count as
// a duplicate key.
TEST_F(LoaderTest, ExactKeyBeatsOtherCase) {
  auto l = LoadYAML("NAME: upper\nname: exact\n");
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->Get().Name, "exact");
}

TEST_F(LoaderTest, BadDefaultFailsOnlyWhenKeyAbsent) {
  Write("a", "bad.yaml", "other: 1\n");
  auto absent = Init<BadDefault>("bad.yaml", FileType::YAML, {Dir("a")});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "invalid default value \"eighty\" for field \"port\": strconv.ParseInt: parsing "
            "\"eighty\": invalid syntax");

  Write("a", "bad.yaml", "port: 80\n");
  auto given = Init<BadDefault>("bad.yaml", FileType::YAML, {Dir("a")});
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ((*given)->Get().Port, 80);
}

// Wraps the innermost record in the given number of lists, so one path holds levels + 1 records.
// For 2 the result is {"children": [{"children": [{"level": 0}]}]}.
std::string NestedChildren(int levels) {
  std::string json = "{\"level\": 0}";
  for (int i = 0; i < levels; ++i) json = "{\"children\": [" + json + "]}";
  return json;
}

// 49 list levels make 50 nested records, the deepest that loads; 50 levels make 51 and fail.
TEST_F(LoaderTest, DepthLimit) {
  // The top record is depth 1; each list level adds one.
  Write("a", "ok.json", NestedChildren(49));
  auto ok = Init<Tree>("ok.json", FileType::JSON, {Dir("a")});
  ASSERT_TRUE(ok) << ok.error().message();
  const Tree* t = nullptr;
  Tree top = (*ok)->Get();
  t = &top;
  // The 49 outer records omit level and get the default 7. The innermost gives 0, which shows that
  // an explicit zero is not replaced by the default. The pointer walks inside top, so that copy
  // must outlive the loop.
  for (int i = 0; i < 49; ++i) {
    EXPECT_EQ(t->Level, 7);
    ASSERT_EQ(t->Children.size(), 1u);
    t = &t->Children[0];
  }
  EXPECT_EQ(t->Level, 0);

  Write("a", "deep.json", NestedChildren(50));
  auto deep = Init<Tree>("deep.json", FileType::JSON, {Dir("a")});
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().Is(ErrConfigMaxDepthExceeded));
  EXPECT_EQ(deep.error().message(), "config max depth exceeded");
}

TEST_F(LoaderTest, YamlStreamMustBeUtf8WithoutControlCharacters) {
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  // Two literals need care. "a\x07" is split from "b: c" because a hex escape takes all hex digits
  // that follow, so \x07b would be one escape. The NUL case passes a length of 11, which keeps the
  // NUL as the last byte; without it the string would end before the NUL.
  const Case cases[] = {
      {"invalid bytes in a key", "name: a\n\x93\x90: b\n", "yaml: line 2: invalid UTF-8"},
      {"invalid bytes in a value", "name: \"a\xc3\"\n", "yaml: line 1: invalid UTF-8"},
      {"bell in a key", "general:\n  a\x07" "b: c\n", "yaml: line 2: control characters are not allowed"},
      {"NUL in a comment", std::string("name: a # \0\n", 11), "yaml: line 1: control characters are not allowed"},
  };
  for (const auto& c : cases) {
    auto l = LoadYAML(c.text);
    ASSERT_FALSE(l) << c.what;
    EXPECT_TRUE(l.error().Is(ErrConfigFileFormatInvalid)) << c.what;
    EXPECT_EQ(l.error().message(), std::string("config file format invalid: ") + c.message) << c.what;
  }
  // Tabs, CR LF line ends and any valid rune stay readable.
  auto fine = LoadYAML("name: \"\xc3\xa9\tx\"\r\nmode: \xf0\x9f\x98\x80\r\n");
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ((*fine)->Get().Name, "\xc3\xa9\tx");
  EXPECT_EQ((*fine)->Get().Mode, "\xf0\x9f\x98\x80");
}

// Two steps are at work. The YAML reader first types a plain scalar, so 0x1F is 31 and 017 is
// octal 15. Decoding then converts to the member's type, which makes mode the text "31" and lifts
// 15 into the one-element list {"15"}.
TEST_F(LoaderTest, YamlScalarResolution) {
  // Quoted texts stay texts; plain numbers are numbers (then converted by weak typing).
  auto l = LoadYAML("name: '0644'\nmode: 0x1F\ntags: 017\nflags: \"12\"\nretries: 1_000\n");
  ASSERT_TRUE(l) << l.error().message();
  const App app = (*l)->Get();
  EXPECT_EQ(app.Name, "0644");
  EXPECT_EQ(app.Mode, "31");
  EXPECT_EQ(app.Tags, std::vector<std::string>{"15"});
  EXPECT_EQ(app.Flags, 12u);
  EXPECT_EQ(app.Retries, 1000);
}

// Keys written in the mapping itself beat merged ones, so port is 2 and not 1. A merged key counts
// as present, so host is "h" and not the default. The key base has no field in App and is ignored.
TEST_F(LoaderTest, YamlMergeKeys) {
  auto l = LoadYAML("base: &b\n  host: h\n  port: 1\nserver:\n  <<: *b\n  port: 2\n");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->Get().Server.Host, "h");
  EXPECT_EQ((*l)->Get().Server.Port, 2);
}

// Nine levels of nine aliases each: 9^9 strings once expanded, from a few hundred bytes.
std::string AliasBomb() {
  std::string text = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Each line lists the previous anchor nine times: b is "b: &b [*a,*a,...]" with 81 strings, and
  // i reaches 387,420,489. Level g alone, with 9^7 = 4,782,969, is already past the limit of one
  // million values.
  for (char level = 'b'; level <= 'i'; ++level) {
    const std::string prev = "*" + std::string(1, static_cast<char>(level - 1));
    text += std::string(1, level) + ": &" + std::string(1, level) + " [";
    for (int i = 0; i < 9; ++i) text += (i ? "," : "") + prev;
    text += "]\n";
  }
  return text;
}

// Two limits apply: the bytes of the file, and the number of values once aliases are expanded. The
// alias case is tiny on disk and fails on the second.
TEST_F(LoaderTest, OversizedDocumentsAreRefused) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  const std::string path = Dir("a") + "/app.yaml";
  // The text before the filler, "name: x\n#", is 9 bytes, so a filler of kMaxConfigFileBytes - 8
  // makes the file one byte too long. The next test uses - 9 and lands exactly on the limit.
  const Case cases[] = {
      {"nested aliases", AliasBomb(),
       "config file too large: yaml: document expands to more than 1000000 values"},
      {"file one byte over the bound", "name: x\n#" + std::string(kMaxConfigFileBytes - 8, 'x'),
       "config file too large: " + path + " is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto l = LoadYAML(c.text);
    ASSERT_FALSE(l) << c.what;
    EXPECT_TRUE(l.error().Is(ErrConfigFileTooLarge)) << c.what;
    EXPECT_EQ(l.error().message(), c.message) << c.what;
  }
}

TEST_F(LoaderTest, DocumentsWithinTheBoundsLoad) {
  // Exactly at the size bound, and aliases that expand to a modest number of values.
  auto at_bound = LoadYAML("name: x\n#" + std::string(kMaxConfigFileBytes - 9, 'x'));
  ASSERT_TRUE(at_bound) << at_bound.error().message();
  EXPECT_EQ((*at_bound)->Get().Name, "x");

  auto flat = LoadYAML("x: &x zz\nname: *x\ntags: [*x, *x]\n");
  ASSERT_TRUE(flat) << flat.error().message();
  EXPECT_EQ((*flat)->Get().Tags, (std::vector<std::string>{"zz", "zz"}));
}

// A parser that recurses once per bracket could run out of stack, which ends the process instead
// of returning an error, so nesting has to be bounded by the reader. This limit of 200 is on the
// raw document and is separate from the record depth checked in DepthLimit.
TEST_F(LoaderTest, DeeplyNestedDocumentsAreRefusedNotACrash) {
  struct Case {
    const char* file;
    FileType type;
    std::string text;
    const char* error;  // nullptr: loads
  };
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  // 199 lists inside the top-level mapping make 200 nested containers, which stays within the
  // limit.
  const std::string within = std::string(199, '[') + std::string(199, ']');
  // Most of these documents nest under keys that App does not have, and the limit applies all the
  // same. In text.toml an escaped quote precedes the closing one; a scan that took it for the end
  // of the string would lose track of which brackets are text.
  const Case cases[] = {
      {"deep.json", FileType::JSON, "{\"tags\": " + deep + "}",
       "config file format invalid: json: nesting deeper than 200 levels"},
      {"ok.json", FileType::JSON, "{\"x\": " + within + "}", nullptr},
      {"deep.toml", FileType::TOML, "x = " + deep + "\n", "config file format invalid: toml: nesting deeper than 200 levels"},
      {"ok.toml", FileType::TOML, "x = " + within + "\n", nullptr},
      {"deep.yaml", FileType::YAML, "x: " + std::string(250, '[') + std::string(250, ']') + "\n",
       "config file format invalid: yaml: nesting deeper than 200 levels"},
      {"ok.yaml", FileType::YAML, "x: " + within + "\n", nullptr},
      // An alias inside the node it names: expanding it never ends (it overflowed the stack).
      {"cycle.yaml", FileType::YAML, "a: &x [1, 2, {b: *x}]\n",
       "config file format invalid: yaml: line 1: an alias refers to a node that contains it"},
      {"cycle_map.yaml", FileType::YAML, "a: &m\n  b:\n    c: *m\n",
       "config file format invalid: yaml: line 1: an alias refers to a node that contains it"},
      // Brackets inside strings and comments are text, not nesting.
      {"text.toml", FileType::TOML,
       "name = \"" + std::string(2000, '[') + "\\\"\"\n# " + std::string(2000, '{') + "\nmode = '" +
           std::string(2000, '[') + "'\ntags = [\"" + std::string(2000, '{') + "\"]\n[server]\nport = 1\n",
       nullptr},
  };
  for (const auto& c : cases) {
    Write("a", c.file, c.text);
    auto l = Init<App>(c.file, c.type, {Dir("a")});
    if (c.error == nullptr) {
      EXPECT_TRUE(l) << c.file << ": " << l.error().message();
      continue;
    }
    ASSERT_FALSE(l) << c.file;
    EXPECT_TRUE(l.error().Is(ErrConfigFileFormatInvalid)) << c.file;
    EXPECT_EQ(l.error().message(), c.error) << c.file;
  }
}

// An oversized file is a final answer: b holds a good file but is not used. The first file is one
// long comment, so its size is the one reason to refuse it.
TEST_F(LoaderTest, TooLargeFileInFirstDirectoryIsNotSkipped) {
  Write("a", "app.yaml", std::string(kMaxConfigFileBytes + 1, '#'));
  Write("b", "app.yaml", "name: b\n");
  auto l = Init<App>("app.yaml", FileType::YAML, {Dir("a"), Dir("b")});
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(ErrConfigFileTooLarge));
}

// ---- Decode ---------------------------------------------------------------------------------

TEST(Decode, WeakTyping) {
  struct Case {
    const char* name;
    const char* key;
    Value in;
    // Judges rows that must succeed. In failing rows it is null, an empty std::function, and
    // calling it would throw std::bad_function_call, so the loop looks at error first.
    std::function<bool(const Scalars&)> check;
    const char* error = nullptr;  // expected message, when decoding fails
  };
  // Text and numbers fail differently. The text "200" for an int8 is a parse error, out of range,
  // while the number 200 is reported as an overflow. Integer texts follow their prefix: 0x20 is
  // 32, 010 is 8, 0b11 is 3. Floats are cut toward zero, so -2.9 gives -2, and a bool becomes the
  // text "1" or "0", not "true" or "false".
  const Case cases[] = {
      {"text true to bool", "b", "true", [](auto& s) { return s.B; }},
      {"text T to bool", "b", "T", [](auto& s) { return s.B; }},
      {"empty text is false", "b", "", [](auto& s) { return !s.B; }},
      {"number to bool", "b", 2, [](auto& s) { return s.B; }},
      {"zero float to bool", "b", 0.0, [](auto& s) { return !s.B; }},
      {"yes is not a bool", "b", "yes", nullptr,
       "cannot parse 'b' as bool: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"hex text to int", "i32", "0x20", [](auto& s) { return s.I32 == 32; }},
      {"octal text to int", "i32", "010", [](auto& s) { return s.I32 == 8; }},
      {"binary text to int", "i32", "0b11", [](auto& s) { return s.I32 == 3; }},
      {"empty text to int", "i64", "", [](auto& s) { return s.I64 == 0; }},
      {"bool to int", "i64", true, [](auto& s) { return s.I64 == 1; }},
      {"float truncates", "i64", -2.9, [](auto& s) { return s.I64 == -2; }},
      {"text overflowing int8", "i8", "200", nullptr,
       "cannot parse 'i8' as int: strconv.ParseInt: parsing \"200\": value out of range"},
      {"number overflowing int8", "i8", 200, nullptr, "cannot parse 'i8', 200 overflows int8"},
      {"int16 bounds", "i16", -32768, [](auto& s) { return s.I16 == -32768; }},
      {"negative to unsigned", "u8", -1, nullptr, "cannot parse 'u8', -1 overflows uint8"},
      {"max uint64", "u64", std::uint64_t{18446744073709551615u},
       [](auto& s) { return s.U64 == 18446744073709551615u; }},
      {"text to uint16", "u16", "0o777", [](auto& s) { return s.U16 == 0777; }},
      {"junk to int", "i32", "12ab", nullptr,
       "cannot parse 'i32' as int: strconv.ParseInt: parsing \"12ab\": invalid syntax"},
      {"text to float", "f64", "1.25", [](auto& s) { return s.F64 == 1.25; }},
      {"empty text to float", "f64", "", [](auto& s) { return s.F64 == 0; }},
      {"int to float", "f32", 3, [](auto& s) { return s.F32 == 3.0f; }},
      {"text out of float32 range", "f32", "1e39", nullptr,
       "cannot parse 'f32' as float: strconv.ParseFloat: parsing \"1e39\": value out of range"},
      {"number to text", "s", 42, [](auto& s) { return s.S == "42"; }},
      {"float to text", "s", 1.5, [](auto& s) { return s.S == "1.5"; }},
      {"bool to text", "s", true, [](auto& s) { return s.S == "1"; }},
      {"false to text", "s", false, [](auto& s) { return s.S == "0"; }},
      {"section to text", "s", Map{{"a", 1}}, nullptr,
       "'s' expected type 'string', got unconvertible type 'map'"},
      {"optional scalar", "opt_i", "5", [](auto& s) { return s.OptI == 5; }},
      {"optional scalar null", "opt_i", nullptr, [](auto& s) { return !s.OptI.has_value(); }},
      {"single value lifts to list", "ints", "9", [](auto& s) { return s.Ints == std::vector<std::int64_t>{9}; }},
      {"empty section is empty list", "ints", Map{}, [](auto& s) { return s.Ints.empty(); }},
      {"list elements converted", "ints", List{1, "0x2", true},
       [](auto& s) { return s.Ints == std::vector<std::int64_t>{1, 2, 1}; }},
      {"bad list element names its index", "ints", List{1, "x"}, nullptr,
       "cannot parse 'ints[1]' as int: strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // A fresh record per row, so that a member filled by an earlier row cannot satisfy a later
    // check.
    Scalars s;
    auto r = Decode(Value(Map{{c.key, c.in}}), &s);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_TRUE(c.check(s)) << c.name;
    }
  }
}

// An empty list passes for a section and an empty section for a list, but a text is refused for a
// section. This holds for nested keys; at the top level even an empty list is refused, see
// InputAndTargetChecks.
TEST(Decode, SectionsAndListsStandForEachOther) {
  App app;
  ASSERT_TRUE(Decode(Value(Map{{"server", List{}}, {"tags", Map{}}}), &app));
  EXPECT_EQ(app.Server.Port, 0);  // an empty list given for a section: no defaults, zero values
  EXPECT_TRUE(app.Tags.empty());

  App bad;
  auto r = Decode(Value(Map{{"server", "x"}}), &bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "'server' expected type 'section', got unconvertible type 'string'");
}

// The reported path follows the descent, with list indexes in brackets and a dot before a
// section's key, so the bad port of the first peer is peers[0].port.
TEST(Decode, NestedErrorsNameTheFullKey) {
  App app;
  auto r = Decode(Value(Map{{"peers", List{Map{{"port", "x"}}}}}), &app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cannot parse 'peers[0].port' as int: strconv.ParseInt: parsing \"x\": invalid syntax");
}

TEST(Decode, InputAndTargetChecks) {
  int not_a_record = 0;
  auto r1 = Decode(Value(Map{}), &not_a_record);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "target must be a pointer to a struct");

  // A null pointer to a proper record type gets the same error as a pointer to a type that is no
  // record.
  App* null_target = nullptr;
  EXPECT_EQ(Decode(Value(Map{}), null_target).error().message(),
            "target must be a pointer to a struct");

  // The target check comes first.
  EXPECT_EQ(Decode(Value("text"), &not_a_record).error().message(),
            "target must be a pointer to a struct");

  App app;
  auto r2 = Decode(Value(List{}), &app);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "input data is not a compatible map");

  // A null input stands for an empty document and gets defaults, unlike a null given for a nested
  // section, which leaves its members at zero values.
  App from_null;
  ASSERT_TRUE(Decode(Value(), &from_null));
  EXPECT_EQ(from_null.Mode, "cluster");
}

// Defaults such as port 8080 must reach the record without appearing in the caller's tree, so the
// input is compared with a copy taken before the call.
TEST(Decode, LeavesTheInputUnchanged) {
  const Value input(Map{{"server", Map{{"host", "h"}}}, {"extras", Map{}}});
  const Value copy = input;
  App app;
  ASSERT_TRUE(Decode(input, &app));
  EXPECT_EQ(app.Server.Port, 8080);
  EXPECT_EQ(app.Extras->Note, "none");
  EXPECT_EQ(input, copy);
}

// Save writes what Init reads: every tree a reader can produce is written so that it reads back
// as the same tree, or (when the format cannot hold it) the write fails instead.
TEST(FormatDocument, KeysAndTextsReadBackUnchanged) {
  // Texts that a writer has to quote or escape. Left plain in YAML, << would be a merge, null and
  // ~ would read as null, and 0644 would come back as a number.
  const Map awkward = {
      {"<<", Value(std::string("merge spelling"))},
      {"null", Value(std::string("null spelling"))},
      {"~", Value(std::string("tilde"))},
      {"", Value(std::string("empty key"))},
      {"0644", Value(std::string("0644"))},
      {"ctl\tkey", Value(std::string("bell \x07, del \x7f, nel \xc2\x85"))},
      // A bare CR is a YAML line break: before the line end it would merge into CR LF.
      {"cr\rkey\r", Value(std::string("ends in a CR\r"))},
      {"crs", List{Value(std::string("\r")), Value(std::string("a\r\rb")), Value(std::string("\r\n"))}},
      {"\xc3\xa9t\xc3\xa9", Map{{"true", Value(std::string("true"))}}},
  };
  // The written text is not pinned, so a writer may change its quoting; what must hold is that
  // parsing it gives an equal tree.
  for (auto type : {FileType::YAML, FileType::JSON, FileType::TOML}) {
    auto written = FormatDocument(type, awkward);
    ASSERT_TRUE(written) << ToString(type) << ": " << written.error().message();
    auto reread = ParseDocument(type, *written);
    ASSERT_TRUE(reread) << ToString(type) << ": " << reread.error().message() << "\n" << *written;
    EXPECT_EQ(Value(*reread), Value(awkward)) << ToString(type) << "\n" << *written;
  }
}

// Messages give the dotted key path with bad bytes escaped, as in a.\x93\x90. For a list element
// they name the list's key without an index, unlike the errors of Decode.
TEST(FormatDocument, TreesNoFileCanHoldAreRefused) {
  struct Case {
    const char* what;
    FileType type;
    Map tree;
    const char* message;
  };
  // The bell is refused in a TOML key, though the round trip above passes one inside a value, and
  // a tab or CR inside a key.
  const Case cases[] = {
      {"invalid key", FileType::YAML, {{"a", Map{{"\x93\x90", Value(std::int64_t{1})}}}},
       "config: key \"a.\\x93\\x90\" is not valid UTF-8"},
      {"invalid value in a list", FileType::JSON, {{"l", List{Value(std::string("ok")), Value(std::string("\xff"))}}},
       "config: value of key \"l\" is not valid UTF-8"},
      {"invalid value", FileType::TOML, {{"v", Value(std::string("x\xc3"))}},
       "config: value of key \"v\" is not valid UTF-8"},
      {"control character in a TOML key", FileType::TOML, {{"s", Map{{"a\x07", Value(true)}}}},
       "toml: cannot encode key \"s.a\\a\": it holds a control character"},
  };
  for (const auto& c : cases) {
    auto written = FormatDocument(c.type, c.tree);
    ASSERT_FALSE(written) << c.what << ": " << *written;
    EXPECT_EQ(written.error().message(), c.message) << c.what;
  }
}

TEST(FileTypeText, NamesAndUnknown) {
  EXPECT_EQ(ToString(FileType::YAML), "yaml");
  EXPECT_EQ(ToString(FileType::JSON), "json");
  EXPECT_EQ(ToString(FileType::TOML), "toml");
  EXPECT_EQ(ToString(static_cast<FileType>(9)), "");
}

}  // namespace
}  // namespace tev::config
