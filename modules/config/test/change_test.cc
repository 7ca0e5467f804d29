// Changing keys, reloading, saving and watching a loaded configuration file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tev/config/loader.h"
#include "tev/util/atomic_file.h"

namespace tev::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A nested section with a default for both fields. Conf uses it twice, once as a plain member and
// once as an optional one, so the tests can compare the two.
struct Server {
  std::string Host;
  std::int32_t Port = 0;

  static FieldList<Server> Fields() {
    return {
        {"host", &Server::Host, "localhost"},
        {"port", &Server::Port, "8080"},
    };
  }
};

// The record the tests load. mode and retries have defaults and name has none, which lets a test
// tell a value from the file apart from one filled in on load.
struct Conf {
  std::string Mode;
  std::string Name;
  std::int64_t Retries = 0;
  Server Srv;
  std::optional<Server> Backup;
  std::vector<std::string> Tags;

  static FieldList<Conf> Fields() {
    return {
        {"mode", &Conf::Mode, "cluster"},
        {"name", &Conf::Name},
        {"retries", &Conf::Retries, "3"},
        {"server", &Conf::Srv},
        {"backup", &Conf::Backup},
        {"tags", &Conf::Tags},
    };
  }
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on. Opening truncates the file in place, unlike Save, which
// puts a new file there.
void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Polls `done` until it holds or `limit` passes; the limits are generous, for busy machines.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A debounce that only Settle ends: no scheduling delay of a busy machine can split a burst of
// writes, or reload a file between its truncation and its new text.
constexpr WatchTimings kSettled{.debounce = std::chrono::hours(1)};

// Counts the change callbacks of a loader.
struct Changes {
  // Guards events, because a callback can run on a watch's thread while the test thread counts.
  std::mutex mu;
  std::vector<ChangeEvent> events;
  void Install(Loader<Conf>& l) {
    // The callback keeps a pointer to this object, so a Changes has to outlive the watches of the
    // loader it is installed in.
    l.OnConfigChange([this](const ChangeEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    });
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return events.size();
  }
  // Needs at least one recorded event, since back() on an empty vector is undefined. The tests
  // wait for Count() to rise first. Returns a copy, so the caller can use it without the lock.
  ChangeEvent Last() {
    std::lock_guard lock(mu);
    return events.back();
  }
};

// Gives each test its own directory with the empty subdirectories a and b, which serve as search
// paths, and removes it afterwards.
class ChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs that run side by side out of each
    // other's files.
    root_ = fs::temp_directory_path() /
            ("tev_config_change_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An interrupted run with the same process id may have left files behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
  }
  void TearDown() override { fs::remove_all(root_); }

  LoaderPtr<Conf> Load(const std::string& name, FileType type, const std::string& text, const char* dir = "a") {
    WriteFile(root_ / dir / name, text);
    auto l = Init<Conf>(name, type, {(root_ / dir).string()});
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed load is therefore
    // recorded here and returned as null, which the tests check with ASSERT_TRUE.
    EXPECT_TRUE(l) << l.error().message();
    return l ? std::move(*l) : nullptr;
  }

  // Loads `text` as a/app.yaml, records its changes in changes_ and watches it (watch_).
  LoaderPtr<Conf> LoadWatched(const std::string& text, WatchTimings timings = {}) {
    auto l = Load("app.yaml", FileType::YAML, text);
    if (!l) return l;
    // Installed before the watch starts, so that no change can slip by uncounted.
    changes_.Install(*l);
    auto watch = l->WatchConfig(timings);
    EXPECT_TRUE(watch) << watch.error().message();
    if (watch) watch_ = std::move(*watch);
    return l;
  }

  fs::path root_;
  Changes changes_;
  // Declared after changes_ and therefore destroyed before it: the watch has ended by the time the
  // object its callback writes to goes away.
  WatchHandle watch_;
};

// ---- Set, Update ----------------------------------------------------------------------------

TEST_F(ChangeTest, SetWalksDottedKeys) {
  auto l = Load("app.yaml", FileType::YAML, "");
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->Set("backup.host", "b.example"));
  ASSERT_TRUE(l->Set("x.y.z", 1));  // unknown keys are kept in the tree, ignored by the record
  // The tree holds just the keys that were set. The defaults, such as port 8080 below, show up in
  // the record and not here.
  EXPECT_EQ(l->RawMap(), (Map{{"backup", Map{{"host", "b.example"}}}, {"x", Map{{"y", Map{{"z", 1}}}}}}));
  EXPECT_EQ(l->Get().Backup->Host, "b.example");
  EXPECT_EQ(l->Get().Backup->Port, 8080);

  // A text is accepted for an integer field, and its prefix picks the base: 0x10 is 16.
  ASSERT_TRUE(l->Set("server.port", "0x10"));
  EXPECT_EQ(l->Get().Srv.Port, 16);
  ASSERT_TRUE(l->Set("server", Map{}));  // replaces the whole section
  EXPECT_EQ(l->Get().Srv.Port, 8080);
}

TEST_F(ChangeTest, SetFailures) {
  auto l = Load("app.yaml", FileType::YAML, "retries: 5\nname: n\n");
  ASSERT_TRUE(l);
  // retries holds the number 5, so the walk in SetDeepValue cannot go below it.
  auto through = l->Set("retries.max", 1);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), "cannot traverse key 'retries': value is not a map");
  ASSERT_TRUE(l->Set("server.port", 1));
  auto nested = l->Set("server.port.x", 1);
  ASSERT_FALSE(nested);
  // The message names the part that blocked the walk, 'port', and not the whole dotted key.
  EXPECT_EQ(nested.error().message(), "cannot traverse key 'port': value is not a map");

  // A value the record cannot take: the tree keeps it, the record stays.
  auto bad = l->Set("retries", "many");
  ASSERT_FALSE(bad);
  // The inner text comes from ParseInt, which passes its own name to ParseUintAs for the message.
  EXPECT_EQ(bad.error().message(),
            "failed to sync model after set: cannot parse 'retries' as int: strconv.ParseInt: parsing \"many\": "
            "invalid syntax");
  EXPECT_EQ(l->RawMap().at("retries"), Value("many"));
  EXPECT_EQ(l->Get().Retries, 5);
}

TEST_F(ChangeTest, UpdateSearchesAgainFromTheFirstDirectory) {
  // The file exists in b alone at first, so the search passes over a and settles on b.
  WriteFile(root_ / "b" / "app.yaml", "name: from-b\n");
  auto l = Init<Conf>("app.yaml", FileType::YAML, {(root_ / "a").string(), (root_ / "b").string()});
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->GetConfigPathUsed(), (root_ / "b").string());

  WriteFile(root_ / "a" / "app.yaml", "name: from-a\n");
  ASSERT_TRUE((*l)->Update());
  EXPECT_EQ((*l)->GetConfigPathUsed(), (root_ / "a").string());
  EXPECT_EQ((*l)->Get().Name, "from-a");

  // An unclosed bracket makes the file readable but not parseable. The search has already settled
  // on a by then, so the valid file in b is not used instead.
  WriteFile(root_ / "a" / "app.yaml", "name: [\n");
  auto failed = (*l)->Update();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrConfigFileFormatInvalid));
  EXPECT_EQ((*l)->Get().Name, "from-a");  // nothing changed
  EXPECT_EQ((*l)->RawMap(), (Map{{"name", "from-a"}}));
}

// ---- Save -----------------------------------------------------------------------------------

TEST_F(ChangeTest, SaveWritesOnlyTheFileKeysAndTheSetKey) {
  struct Case {
    const char* file;
    FileType type;
    std::string text;
  };
  // The same content in three formats, so that one set of expectations fits them all. The quoted
  // 007 would lose its zeros if it were saved as a number.
  const Case cases[] = {
      {"app.yaml", FileType::YAML, "name: svc\nserver:\n  port: 9000\ntags: [x, '007']\n"},
      {"app.json", FileType::JSON, R"({"name": "svc", "server": {"port": 9000}, "tags": ["x", "007"]})"},
      {"app.toml", FileType::TOML, "name = \"svc\"\ntags = [\"x\", \"007\"]\n[server]\nport = 9000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto l = Load(c.file, c.type, c.text);
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->Set("server.host", "h"));
    ASSERT_TRUE(l->Set("mode", "true"));  // a text that looks like a boolean stays a text
    ASSERT_TRUE(l->Save());
    // A second loader reads the saved file, so the checks below see what is on disk and not what
    // the first loader holds in memory.
    auto again = Init<Conf>(c.file, c.type, {(root_ / "a").string()});
    ASSERT_TRUE(again) << again.error().message();
    const Map raw = (*again)->RawMap();
    std::vector<std::string> keys;
    for (const auto& [k, v] : raw) keys.push_back(k);
    // retries and backup are missing: neither was in the file nor set, although the record has a
    // default for retries.
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "name", "server", "tags"}));  // no defaults
    // port came from the file and host from Set; setting one key keeps its neighbours.
    EXPECT_EQ(raw.at("server").AsMap()->size(), 2u);
    const Conf conf = (*again)->Get();
    EXPECT_EQ(conf.Mode, "true");
    EXPECT_EQ(conf.Name, "svc");
    EXPECT_EQ(conf.Srv.Host, "h");
    EXPECT_EQ(conf.Srv.Port, 9000);
    EXPECT_EQ(conf.Tags, (std::vector<std::string>{"x", "007"}));
    EXPECT_EQ(raw.at("tags"), Value(List{"x", "007"}));  // texts that look like numbers stay texts
    EXPECT_EQ(conf.Retries, 3);  // defaults still apply on load
  }
}

TEST_F(ChangeTest, SavedJsonIsIndentedByTwoSpaces) {
  auto l = Load("app.json", FileType::JSON, R"({"server":{"port":1},"name":"n"})");
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->Save());
  // The keys come out in sorted order, not in that of the source text, and no newline follows the
  // last brace.
  EXPECT_EQ(ReadFile(root_ / "a" / "app.json"), "{\n  \"name\": \"n\",\n  \"server\": {\n    \"port\": 1\n  }\n}");
}

TEST_F(ChangeTest, SaveReplacesTheFileAndKeepsItsMode) {
  auto l = Load("app.yaml", FileType::YAML, "name: a\n");
  ASSERT_TRUE(l);
  const fs::path file = root_ / "a" / "app.yaml";
  // 0600 differs from the 0644 given to a new file, so the check below shows that the mode was
  // taken over from the old one.
  fs::permissions(file, fs::perms(0600));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const ino_t before = st.st_ino;
  ASSERT_TRUE(l->Set("name", "b"));
  ASSERT_TRUE(l->Save());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An unchanged inode number would mean that the file had been rewritten in place, where a reader
  // could see half of it.
  EXPECT_NE(st.st_ino, before);  // a new file took the old one's place
  EXPECT_EQ(ReadFile(file), "name: b\n");
  // Nothing of the replacement is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "a")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"app.yaml"});

  // Gone since loading: created anew with 0644 less the umask.
  fs::remove(file);
  ASSERT_TRUE(l->Save());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // With a umask of 022 this is 0644, with 077 it is 0600. The earlier 0600 went away with the
  // removed file.
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~util::CurrentUmask());
}

TEST_F(ChangeTest, SaveWritesThroughASymbolicLink) {
  WriteFile(root_ / "b" / "real.yaml", "name: a\n");
  fs::create_symlink(root_ / "b" / "real.yaml", root_ / "a" / "app.yaml");
  auto l = Init<Conf>("app.yaml", FileType::YAML, {(root_ / "a").string()});
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->Set("name", "b"));
  ASSERT_TRUE((*l)->Save());
  // WriteConfigFile resolves the link first, so the replacement happens in b and the link in a is
  // left alone.
  EXPECT_TRUE(fs::is_symlink(root_ / "a" / "app.yaml"));
  EXPECT_EQ(ReadFile(root_ / "b" / "real.yaml"), "name: b\n");
}

TEST_F(ChangeTest, SaveFailures) {
  auto toml = Load("app.toml", FileType::TOML, "name = \"n\"\n");
  ASSERT_TRUE(toml);
  ASSERT_TRUE(toml->Set("server.host", nullptr));  // TOML has no null
  auto marshal = toml->Save();
  ASSERT_FALSE(marshal);
  EXPECT_EQ(marshal.error().message(), "failed to marshal config: toml: cannot encode a null value for key \"server.host\"");
  // Encoding fails before anything is written, so the old file is intact.
  EXPECT_EQ(ReadFile(root_ / "a" / "app.toml"), "name = \"n\"\n");

  auto yaml = Load("app.yaml", FileType::YAML, "name: n\n", "b");
  ASSERT_TRUE(yaml);
  // With the directory gone there is no place to create the new file, so the write itself fails.
  fs::remove_all(root_ / "b");
  auto write = yaml->Save();
  ASSERT_FALSE(write);
  const std::string prefix = "failed to write config file to " + (root_ / "b" / "app.yaml").string() + ": ";
  // Compares just the prefix, because the rest is the reason reported from below.
  EXPECT_EQ(write.error().message().substr(0, prefix.size()), prefix) << write.error().message();
}

// ---- watching -------------------------------------------------------------------------------

TEST_F(ChangeTest, ChangeIsReportedOnceAndIdenticalRewriteNotAtAll) {
  auto l = LoadWatched("name: a\n", kSettled);
  ASSERT_TRUE(l && watch_.Running());

  const fs::path file = root_ / "a" / "app.yaml";
  WriteFile(file, "name: a\n");  // same content: reloaded, nothing changed
  watch_.Settle();
  EXPECT_EQ(changes_.Count(), 0u);

  WriteFile(file, "name: b\n");
  watch_.Settle();
  EXPECT_EQ(changes_.Count(), 1u);
  EXPECT_EQ(l->Get().Name, "b");
  EXPECT_EQ(changes_.Last().Name, file.string());
  EXPECT_EQ(changes_.Last().Operation, Op::Write);
  watch_.Settle();  // nothing left pending
  EXPECT_EQ(changes_.Count(), 1u);

  // A change of a key that the record does not read is no change of the record.
  WriteFile(file, "name: b\nunknown: 1\n");
  watch_.Settle();
  EXPECT_EQ(changes_.Count(), 1u);
  EXPECT_EQ(l->RawMap().count("unknown"), 1u);  // but it was reloaded
}

TEST_F(ChangeTest, ChangeIsReportedOnceTheDebounceExpires) {
  auto l = LoadWatched("name: a\n");  // the usual debounce, nobody settling
  ASSERT_TRUE(l && watch_.Running());
  WriteFile(root_ / "a" / "app.yaml", "name: b\n");
  ASSERT_TRUE(WaitFor([&] { return l->Get().Name == "b"; }));
  ASSERT_TRUE(WaitFor([&] { return changes_.Count() > 0; }));
  EXPECT_EQ(changes_.Last().Name, (root_ / "a" / "app.yaml").string());
}

TEST_F(ChangeTest, BurstOfWritesGivesOneCallback) {
  auto l = LoadWatched("retries: 0\n", kSettled);
  ASSERT_TRUE(l && watch_.Running());
  const fs::path file = root_ / "a" / "app.yaml";
  for (int i = 1; i <= 5; ++i) WriteFile(file, "retries: " + std::to_string(i) + "\n");
  // Every write's events are queued by now; a watch that reloaded per event has called back for
  // each of those it had read, and reads the rest before Settle returns.
  watch_.Settle();
  EXPECT_EQ(changes_.Count(), 1u);
  EXPECT_EQ(l->Get().Retries, 5);
  EXPECT_EQ(changes_.Last().Name, file.string());

  // A second burst is a second change.
  for (int i = 6; i <= 8; ++i) WriteFile(file, "retries: " + std::to_string(i) + "\n");
  watch_.Settle();
  EXPECT_EQ(changes_.Count(), 2u);
  EXPECT_EQ(l->Get().Retries, 8);
}

TEST_F(ChangeTest, SwappedLinkIsNoticedWithoutAnEventForTheFile) {
  // a/app.yaml -> b/current/app.yaml, and b/current -> v1 or v2: the swap happens in b only, so
  // the watched directory sees nothing.
  fs::create_directories(root_ / "v1");
  fs::create_directories(root_ / "v2");
  WriteFile(root_ / "v1" / "app.yaml", "name: one\n");
  WriteFile(root_ / "v2" / "app.yaml", "name: two\n");
  fs::create_directory_symlink(root_ / "v1", root_ / "b" / "current");
  fs::create_symlink(root_ / "b" / "current" / "app.yaml", root_ / "a" / "app.yaml");
  // Calls Init directly, because a/app.yaml is already a link and Load would write through it.
  auto l = Init<Conf>("app.yaml", FileType::YAML, {(root_ / "a").string()});
  ASSERT_TRUE(l);
  changes_.Install(**l);
  auto watch = (*l)->WatchConfig();
  ASSERT_TRUE(watch);

  fs::create_directory_symlink(root_ / "v2", root_ / "b" / "next");
  // Renaming over the old link swaps it in one step, so the path leads to v1 or v2 at every moment
  // and not to nothing.
  fs::rename(root_ / "b" / "next", root_ / "b" / "current");
  ASSERT_TRUE(WaitFor([&] { return changes_.Count() > 0; }));
  EXPECT_EQ((*l)->Get().Name, "two");
  // The event carries the path that was watched, not the file in v2 that the links now lead to.
  EXPECT_EQ(changes_.Last().Name, (root_ / "a" / "app.yaml").string());
}

TEST_F(ChangeTest, RemovedFileEndsTheWatch) {
  auto l = LoadWatched("name: a\n");
  ASSERT_TRUE(l && watch_.Running());
  const fs::path file = root_ / "a" / "app.yaml";
  fs::remove(file);
  // The removal arms the debounce like any other change. When it runs out, lstat finds no file and
  // the loop ends without firing.
  ASSERT_TRUE(WaitFor([&] { return !watch_.Running(); }));
  WriteFile(file, "name: b\n");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(changes_.Count(), 0u);
  // The file created afterwards is not picked up: an ended watch does not start again.
  EXPECT_EQ(l->Get().Name, "a");
}

TEST_F(ChangeTest, StoppingEndsTheWatch) {
  auto l = Load("app.yaml", FileType::YAML, "name: a\n");
  ASSERT_TRUE(l);
  changes_.Install(*l);
  const fs::path file = root_ / "a" / "app.yaml";
  {
    auto watch = l->WatchConfig();
    ASSERT_TRUE(watch);
    watch->Stop();
    EXPECT_FALSE(watch->Running());
    watch->Stop();  // once is enough; again does nothing
  }
  {
    auto dropped = l->WatchConfig();  // a handle that goes out of scope ends its watch
    ASSERT_TRUE(dropped);
  }
  WriteFile(file, "name: b\n");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(changes_.Count(), 0u);

  // Two watches share one debounce: one change, one callback.
  auto first = l->WatchConfig(kSettled);
  auto second = l->WatchConfig(kSettled);
  ASSERT_TRUE(first && second);
  WriteFile(file, "name: c\n");
  first->Settle();  // whichever of the two holds the debounce reloads
  second->Settle();
  EXPECT_EQ(changes_.Count(), 1u);
  EXPECT_EQ(l->Get().Name, "c");

  // The loader ends its watches when it goes; the handles outlive it harmlessly.
  l.reset();
  EXPECT_FALSE(first->Running());
  EXPECT_FALSE(second->Running());
  WriteFile(file, "name: d\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(changes_.Count(), 1u);
}

TEST_F(ChangeTest, WatchingAMissingDirectoryFails) {
  auto l = Load("app.yaml", FileType::YAML, "name: a\n");
  ASSERT_TRUE(l);
  fs::remove_all(root_ / "a");
  auto watch = l->WatchConfig();
  ASSERT_FALSE(watch);
  // inotify_add_watch fails on the missing directory and Start puts its path before the system's
  // reason, so the test looks for the path alone.
  EXPECT_NE(watch.error().message().find((root_ / "a").string()), std::string::npos) << watch.error().message();
}

}  // namespace
}  // namespace tev::config
