#include "tev/cli/endpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace tev::cli::endpoint {
namespace {

namespace fs = std::filesystem;

// Removes what an earlier run left under the same name before creating the directory; the
// saved-endpoint test relies on its file being absent at the start.
fs::path FreshDir(const std::string& name) {
  fs::path dir = fs::path(testing::TempDir()) / ("endpoint_test_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The temporary stream is closed when the statement ends, so the text can be read back straight
// away.
void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

mode_t ModeOf(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so the
  // result compares directly with values such as 0600.
  return st.st_mode & 07777;
}

// White space is trimmed before the prefix is tested, so "  :9000\n" still gains the loopback
// host. The match is case-sensitive and needs the colon, which leaves "LOCALHOST:1" and
// "localhost" as they are.
TEST(NormalizeLocal, LocalFormsBecomeLoopback) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {":52767", "127.0.0.1:52767"},
      {"  :9000\n", "127.0.0.1:9000"},
      {"localhost:1234", "127.0.0.1:1234"},
      {"localhost", "localhost"},
      {"LOCALHOST:1", "LOCALHOST:1"},
      {"10.0.0.1:5", "10.0.0.1:5"},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeLocal(c.in), c.out) << c.in;
}

// The environment belongs to the whole process, so the variable is cleared at the start and again
// at the end.
TEST(RuntimePath, BlankVariableMeansDefault) {
  ::unsetenv("TEV_ENDPOINT_TEST_VAR");
  EXPECT_EQ(RuntimePath("TEV_ENDPOINT_TEST_VAR", "/def"), "/def");
  EXPECT_EQ(ConfigPaths("TEV_ENDPOINT_TEST_VAR", {"/a", "/b"}), (std::vector<std::string>{"/a", "/b"}));
  ::setenv("TEV_ENDPOINT_TEST_VAR", "  ", 1);
  EXPECT_EQ(RuntimePath("TEV_ENDPOINT_TEST_VAR", "/def"), "/def");
  ::setenv("TEV_ENDPOINT_TEST_VAR", " /x ", 1);
  // The surrounding spaces survive: blankness is tested on a trimmed copy, but the original value
  // is returned.
  EXPECT_EQ(RuntimePath("TEV_ENDPOINT_TEST_VAR", "/def"), " /x ");
  EXPECT_EQ(ConfigPaths("TEV_ENDPOINT_TEST_VAR", {"/a"}), std::vector<std::string>{" /x "});
  ::unsetenv("TEV_ENDPOINT_TEST_VAR");
}

TEST(SavedEndpoint, SaveCreatesPrivateFileAndLoadTrims) {
  fs::path dir = FreshDir("save");
  fs::path file = dir / "run" / "tev" / "tevsnctl.endpoint";
  auto missing = LoadSaved(file);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "");

  // A blank value must not even create the file.
  ASSERT_TRUE(Save(file, "   ").has_value());
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(Save(file, " 127.0.0.1:9000 \n").has_value());
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "127.0.0.1:9000\n");
  EXPECT_EQ(ModeOf(file), 0600u);
  // Both "run" and "tev" were absent, so this checks that the mode reaches each directory created
  // on the way, not just the last one.
  EXPECT_EQ(ModeOf(file.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(file.parent_path().parent_path()), 0700u);

  auto loaded = LoadSaved(file);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, "127.0.0.1:9000");

  // A directory where the file should be is a read failure, not "nothing saved".
  auto broken = LoadSaved(dir);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message().find("is a directory"), std::string::npos);
}

// The remembered endpoint stays private whatever was at its place: a readable file, or a link to
// one (which is replaced, not written through).
TEST(SavedEndpoint, SaveIsPrivateOverWhateverWasThere) {
  fs::path dir = FreshDir("replace");
  const fs::path target = dir / "elsewhere";
  Write(target, "x\n");
  fs::permissions(target, fs::perms(0644));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
  };
  const Case cases[] = {
      {"readable file", [](const fs::path& f) {
         Write(f, "old\n");
         fs::permissions(f, fs::perms(0644));
       }},
      {"link to a readable file", [&](const fs::path& f) { fs::create_symlink(target, f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".endpoint");
    c.place(file);
    ASSERT_TRUE(Save(file, "127.0.0.1:9001").has_value());
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(*LoadSaved(file), "127.0.0.1:9001");
  }
  EXPECT_EQ(*LoadSaved(target), "x");
  EXPECT_EQ(ModeOf(target), 0644u);
}

TEST(LookupYAMLString, SearchesFilesInOrder) {
  fs::path dir = FreshDir("yaml");
  Write(dir / "nokey.conf", "general:\n  mode: standalone\ncli:\n  session_timeout: 5\n");
  // The quotes keep the spaces in " :7000 ", so the expected ":7000" shows the trimming, and the
  // repeated key shows that the first entry wins.
  Write(dir / "key.conf", "cli:\n  grpc: \" :7000 \"\n  grpc: second\n");
  // Here the key path ends at a mapping, which counts as not found rather than as an error.
  Write(dir / "nested.conf", "cli:\n  grpc:\n    x: 1\n");
  Write(dir / "bad.conf", "cli: [unclosed\n");
  struct Case {
    std::vector<std::string> paths;
    bool ok;
    bool found;
    std::string value;
  } cases[] = {
      {{(dir / "missing").string(), (dir / "key.conf").string()}, true, true, ":7000"},
      {{(dir / "nokey.conf").string(), (dir / "key.conf").string()}, true, true, ":7000"},
      {{(dir / "nokey.conf").string()}, true, false, ""},
      {{(dir / "nested.conf").string()}, true, false, ""},
      {{(dir / "missing").string()}, true, false, ""},
      {{(dir / "bad.conf").string(), (dir / "key.conf").string()}, false, false, ""},
      {{dir.string()}, false, false, ""},
  };
  for (const auto& c : cases) {
    auto got = LookupYAMLString(c.paths, {"cli", "grpc"});
    ASSERT_EQ(got.has_value(), c.ok) << c.paths[0];
    // A failed lookup holds no value, so the checks below must not dereference it.
    if (!c.ok) continue;
    EXPECT_EQ(got->found, c.found) << c.paths[0];
    EXPECT_EQ(got->value, c.value) << c.paths[0];
  }
}

}  // namespace
}  // namespace tev::cli::endpoint
