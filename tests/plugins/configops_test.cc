// Stored configuration and config ops: the files byte for byte, the merge rules of the controller
// and local commands, and what reaches the plugin.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "fixture.h"
#include "tev/controller/reply.h"
#include "tev/errors/codes.h"
#include "tev/uuid/uuid.h"

namespace tev::node::testing {
namespace {

using tev::controller::ControllerReplyOf;

namespace code = tev::errors::code;
using S = ServiceState;
using Ops = std::map<std::string, std::string>;

class ConfigOpsTest : public NodeTest {
 protected:
  fs::path OpsFile(const std::string& name) { return paths_.config_dir / (name + ".ops"); }
  fs::path ConfFile(const std::string& name) { return paths_.config_dir / (name + ".conf"); }
  void StartProbe() {
    Load("testprobe");
    ASSERT_TRUE(LocalStart("testprobe", "cfg").has_value());
  }
  std::string Ops() { return ReadFile(OpsFile("testprobe")); }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(ConfigOpsTest, FilesAreByteExact) {
  node_->startService("alpha", "line one\nline two", Reporter());
  EXPECT_EQ(ReadFile(ConfFile("alpha")), "line one\nline two") << "no newline added";
  EXPECT_EQ(Stored().ReadConfig("alpha"), "line one\nline two");
  node_->startService("alpha", "", Reporter());
  EXPECT_EQ(Stored().ReadConfig("alpha"), "") << "an empty file is a stored empty text";
  EXPECT_EQ(Stored().ReadConfig("beta"), std::nullopt);

  Stored().WriteOps("alpha", {{"b", "<x>&y"}, {"a", "sep\u2028para\u2029"}, {"c", "bad\xff"}, {"d", "\"q\"\n"}});
  EXPECT_EQ(ReadFile(OpsFile("alpha")),
            R"({"a":"sep\u2028para\u2029","b":"\u003cx\u003e\u0026y","c":"bad\ufffd","d":"\"q\"\n"})");
  auto back = StoredOps("alpha");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at("b"), "<x>&y") << "escapes read back unchanged";
  EXPECT_EQ(back->at("c"), "bad\ufffd");

  Stored().WriteOps("alpha", {});
  EXPECT_EQ(ReadFile(OpsFile("alpha")), "{}");

  // Atomic replacement leaves nothing but the two files behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(paths_.config_dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha.conf", "alpha.ops"}));
}

TEST_F(ConfigOpsTest, PermissionsOnCreationAndKeptAfterwards) {
  mode_t old = umask(022);
  node_->startService("alpha", "x", Reporter());
  EXPECT_EQ(Mode(ConfFile("alpha")), 0640u);
  chmod(ConfFile("alpha").c_str(), 0600);
  node_->startService("alpha", "y", Reporter());
  EXPECT_EQ(Mode(ConfFile("alpha")), 0600u) << "an existing file keeps its mode";
  Stored().WriteOps("alpha", {{"a", "1"}});
  EXPECT_EQ(Mode(OpsFile("alpha")), 0640u);
  umask(old);
}

TEST_F(ConfigOpsTest, NamesOutsideTheDirectoryAreNeverWritten) {
  fs::path outside = paths_.config_dir.parent_path();
  for (const std::string name : {"../evil", "a/b", "..", "."}) {
    node_->startService(name, "x", Reporter());
    Stored().WriteOps(name, {{"a", "b"}});
    node_->unloadServiceAndConfig(name);
    EXPECT_EQ(Stored().ReadConfig(name), std::nullopt) << name;
  }
  EXPECT_FALSE(fs::exists(outside / "evil.conf"));
  EXPECT_FALSE(fs::exists(outside / "evil.ops"));
  EXPECT_FALSE(fs::exists(paths_.config_dir / "...conf"));
  EXPECT_TRUE(fs::is_empty(paths_.config_dir));
}

TEST_F(ConfigOpsTest, RemoveDeletesBothFiles) {
  node_->startService("alpha", "x", Reporter());
  Stored().WriteOps("alpha", {{"a", "1"}});
  node_->unloadServiceAndConfig("alpha");
  node_->unloadServiceAndConfig("alpha");  // missing files are no failure
  EXPECT_FALSE(fs::exists(ConfFile("alpha")));
  EXPECT_FALSE(fs::exists(OpsFile("alpha")));
}

TEST_F(ConfigOpsTest, ControllerAddSkipsIdenticalEntries) {
  StartProbe();
  auto first = ControllerReplyOf(node_->AddConfigOps("testprobe", {{"id1", "p1"}, {"id2", "p2"}}, Reporter()));
  EXPECT_EQ(first.response, "added");
  EXPECT_EQ(first.frameworkErr, "");
  node_->AddConfigOps("testprobe", {{"id1", "p1"}, {"id2", "p2-new"}}, Reporter());
  EXPECT_EQ(Ops(), R"({"id1":"p1","id2":"p2-new"})");
  auto unchanged = ControllerReplyOf(node_->AddConfigOps("testprobe", {{"id1", "p1"}}, Reporter()));
  EXPECT_EQ(unchanged.response, "added");
  EXPECT_EQ(Calls("testprobe"), "Init\nStart(cfg)\nAddConfigOps[p1,p2]\nAddConfigOps[p2-new]\nAddConfigOps[]\n");
}

TEST_F(ConfigOpsTest, ControllerAddWhileStoppedIsStoredForTheNextStart) {
  Load("testprobe");
  auto reply = ControllerReplyOf(node_->AddConfigOps("testprobe", {{"id1", "p1"}}, Reporter()));
  EXPECT_NE(reply.frameworkErr.find("shared.service.state_not_allowed"), std::string::npos) << reply.frameworkErr;
  EXPECT_EQ(reply.frameworkErr.find("{service="), std::string::npos) << "no meta on controller-driven errors";
  EXPECT_EQ(Ops(), R"({"id1":"p1"})");
  node_->AddConfigOps("testprobe", {{"id2", "p2"}}, Reporter());
  ASSERT_TRUE(LocalStart("testprobe", "cfg").has_value());
  EXPECT_EQ(Calls("testprobe"), "Init\nStart(cfg)\nAddConfigOps[p1,p2]\n");

  auto unknown = ControllerReplyOf(node_->AddConfigOps("nosuch", {{"id1", "p1"}}, Reporter()));
  EXPECT_NE(unknown.frameworkErr.find("shared.service.unavailable"), std::string::npos);
  EXPECT_FALSE(fs::exists(OpsFile("nosuch")));
}

TEST_F(ConfigOpsTest, ControllerUpdateAndDelete) {
  StartProbe();
  node_->AddConfigOps("testprobe", {{"id1", "p1"}, {"id2", "p2"}}, Reporter());

  auto updated = ControllerReplyOf(node_->UpdateConfigOps("testprobe", {{"id1", "p1-new"}}, Reporter()).at(0));
  EXPECT_EQ(updated.response, "updated");
  EXPECT_EQ(updated.frameworkErr, "");
  auto inserted = ControllerReplyOf(node_->UpdateConfigOps("testprobe", {{"id9", "p9"}}, Reporter()).at(0));
  EXPECT_NE(inserted.frameworkErr.find("shared.service.state_not_allowed"), std::string::npos)
      << "an identifier the node does not have is stored but not applied";
  EXPECT_EQ(Ops(), R"({"id1":"p1-new","id2":"p2","id9":"p9"})");

  auto deleted = ControllerReplyOf(node_->DeleteConfigOps("testprobe", {{"id2", "ignored"}, {"nope", "x"}}, Reporter()));
  EXPECT_EQ(deleted.response, "deleted");
  node_->DeleteConfigOps("testprobe", {{"nope", "x"}}, Reporter());
  EXPECT_EQ(Ops(), R"({"id1":"p1-new","id9":"p9"})");
  EXPECT_EQ(Calls("testprobe"),
            "Init\nStart(cfg)\nAddConfigOps[p1,p2]\nUpdateConfigOp(p1,p1-new)\nDeleteConfigOps[p2]\nDeleteConfigOps[]\n");
}

TEST_F(ConfigOpsTest, ControllerUpdateOfSeveralOpsAnswersEachInTurn) {
  StartProbe();
  node_->AddConfigOps("testprobe", {{"a", "1"}, {"b", "2"}}, Reporter());
  auto outs = node_->UpdateConfigOps("testprobe", {{"a", "1x"}, {"c", "3"}}, Reporter());
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(ControllerReplyOf(outs[0]).response, "updated");
  EXPECT_EQ(ControllerReplyOf(outs[0]).frameworkErr, "");
  EXPECT_NE(ControllerReplyOf(outs[1]).frameworkErr.find("shared.service.state_not_allowed"), std::string::npos)
      << "a new identifier is stored, not applied";
  EXPECT_EQ(Ops(), R"({"a":"1x","b":"2","c":"3"})");
  EXPECT_EQ(Calls("testprobe"), "Init\nStart(cfg)\nAddConfigOps[1,2]\nUpdateConfigOp(1,1x)\n");
}

TEST_F(ConfigOpsTest, ControllerPluginFailureMovesToErrorAndReports) {
  StartProbe();
  ClearReports();
  auto reply = ControllerReplyOf(node_->AddConfigOps("testprobe", {{"id1", "fail"}}, Reporter()));
  EXPECT_EQ(reply.serviceErr, "add refused");
  EXPECT_EQ(reply.frameworkErr, "");
  EXPECT_EQ(StateOf("testprobe"), S::kError);
  EXPECT_EQ(Reports(), (std::vector<Report>{{"testprobe", S::kError, false, "add refused"}}));
}

TEST_F(ConfigOpsTest, SyncMakesTheStoredSetEqual) {
  StartProbe();
  node_->AddConfigOps("testprobe", {{"keep", "k"}, {"change", "c1"}, {"drop", "d"}}, Reporter());
  node_->SyncConfigOps("testprobe", {{"keep", "k"}, {"change", "c2"}, {"new", "n"}});
  EXPECT_EQ(Ops(), R"({"change":"c2","keep":"k","new":"n"})");
  // The plugin calls run on their own threads.
  EXPECT_TRUE(WaitCalls("testprobe", "AddConfigOps[n]"));
  EXPECT_TRUE(WaitCalls("testprobe", "DeleteConfigOps[d]"));
  EXPECT_TRUE(WaitCalls("testprobe", "UpdateConfigOp(c1,c2)"));

  node_->SyncConfigOps("testprobe", {{"keep", "k"}, {"change", "c2"}, {"new", "n"}});
  EXPECT_TRUE(WaitCalls("testprobe", "AddConfigOps[]"));
  EXPECT_TRUE(WaitCalls("testprobe", "DeleteConfigOps[]"));
  std::string calls = Calls("testprobe");
  EXPECT_EQ(calls.find("UpdateConfigOp"), calls.rfind("UpdateConfigOp")) << "no update for an unchanged set";
}

TEST_F(ConfigOpsTest, LocalAddGivesEachParameterAFreshIdentifier) {
  StartProbe();
  auto r = LocalAdd("testprobe", {"same", "same"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "added");
  auto stored = StoredOps("testprobe");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  for (const auto& [id, param] : *stored) {
    EXPECT_TRUE(tev::uuid::IsCanonical(id)) << id;
    EXPECT_EQ(param, "same");
  }
}

TEST_F(ConfigOpsTest, LocalUpdateAndDelete) {
  StartProbe();
  ASSERT_TRUE(LocalAdd("testprobe", {"a", "b", "b"}).has_value());
  ASSERT_TRUE(LocalUpdate("testprobe", "a", "a2").has_value());
  ASSERT_TRUE(LocalUpdate("testprobe", "zz", "zz2").has_value()) << "no match still calls the plugin";
  ASSERT_TRUE(LocalDelete("testprobe", {"b"}).has_value());
  auto stored = StoredOps("testprobe");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->begin()->second, "a2");
  EXPECT_EQ(Calls("testprobe"),
            "Init\nStart(cfg)\nAddConfigOps[a,b,b]\nUpdateConfigOp(a,a2)\nUpdateConfigOp(zz,zz2)\nDeleteConfigOps[b]\n");
}

TEST_F(ConfigOpsTest, LocalCommandFailures) {
  auto unknown = LocalAdd("nosuch", {"a"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Code, code::kServiceNotFound);

  Load("testprobe");
  auto stopped = LocalAdd("testprobe", {"a"});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Code, code::kServiceStateNotAllowed);
  EXPECT_FALSE(fs::exists(OpsFile("testprobe"))) << "nothing changes outside state 4";

  ASSERT_TRUE(LocalStart("testprobe", "cfg").has_value());
  struct Case {
    std::function<tev::errors::Result<std::string>()> call;
    std::string wantReason;
  };
  const Case cases[] = {
      {[&] { return LocalAdd("testprobe", {"fail"}); }, "failed to add config ops: add refused"},
      {[&] { return LocalUpdate("testprobe", "x", "fail"); }, "failed to update config op: update refused"},
      {[&] { return LocalDelete("testprobe", {"fail"}); }, "failed to delete config ops: delete refused"},
  };
  for (const auto& c : cases) {
    tev::node::NodeService::WriteView(node_->FindService("testprobe")).SetState(S::kRunning);
    ClearReports();
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.wantReason;
    EXPECT_EQ(r.error().Code, code::kSystemInternal);
    EXPECT_EQ(r.error().Reason, c.wantReason);
    EXPECT_EQ(r.error().Meta.at("service"), "testprobe");
    EXPECT_EQ(StateOf("testprobe"), S::kError);
    EXPECT_TRUE(Reports().empty()) << "the local caller reports the state";
  }
}

TEST_F(ConfigOpsTest, UndecodableOpsFileIsTreatedAsEmpty) {
  std::ofstream(OpsFile("testprobe")) << "{not json";
  Load("testprobe");
  ASSERT_TRUE(LocalStart("testprobe", "cfg").has_value());
  EXPECT_EQ(StateOf("testprobe"), S::kRunning);
  EXPECT_EQ(Calls("testprobe"), "Init\nStart(cfg)\n");
}

TEST_F(ConfigOpsTest, UndecodableOpsFileIsKeptBeforeItsFirstRewrite) {
  auto keptFiles = [&](const std::string& name) {
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(paths_.config_dir)) {
      if (e.path().filename().string().starts_with(name + ".ops.bad-")) kept.push_back(e.path());
    }
    return kept;
  };
  struct Case {
    const char* content;
    bool kept;
  };
  const Case cases[] = {
      {"{not json", true},
      {R"(["a","b"])", true},
      {R"({"id":1})", true},
      {"null", false},
      {R"({"id":"p"})", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string name = "alpha" + std::to_string(i++);
    std::ofstream(OpsFile(name)) << c.content;
    ASSERT_TRUE(Stored().WriteOps(name, {{"id1", "p1"}}).has_value());
    EXPECT_EQ(ReadFile(OpsFile(name)), R"({"id1":"p1"})");
    auto kept = keptFiles(name);
    if (!c.kept) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFile(kept[0]), c.content) << "kept byte for byte";
    EXPECT_THAT(kept[0].filename().string(),
                ::testing::MatchesRegex(name + "\\.ops\\.bad-[0-9]{8}T[0-9]{6}\\.[0-9]{3}Z"));
    ASSERT_TRUE(Stored().WriteOps(name, {{"id2", "p2"}}).has_value());
    EXPECT_EQ(keptFiles(name).size(), 1u) << "only the undecodable file is kept";
  }

  // Through a command, as an operator meets it: the service starts without the ops, and the first
  // change keeps the damaged file.
  std::ofstream(OpsFile("testprobe")) << "{\"id1\":\"p1\",";
  StartProbe();
  EXPECT_TRUE(keptFiles("testprobe").empty()) << "reading keeps the file where it is";
  EXPECT_EQ(ControllerReplyOf(node_->AddConfigOps("testprobe", {{"id2", "p2"}}, Reporter())).frameworkErr, "");
  EXPECT_EQ(Ops(), R"({"id2":"p2"})");
  ASSERT_EQ(keptFiles("testprobe").size(), 1u);
  EXPECT_EQ(ReadFile(keptFiles("testprobe")[0]), "{\"id1\":\"p1\",");
}

TEST_F(ConfigOpsTest, FailedWriteIsTheAnswerAndTheChangeStillApplies) {
  StartProbe();
  // A directory in the file's place: no process, root included, can rename a file over it.
  fs::create_directories(OpsFile("testprobe") / "occupied");
  auto expectWriteFailed = [&](const std::string& frameworkErr) {
    EXPECT_NE(frameworkErr.find("shared.system.internal"), std::string::npos) << frameworkErr;
    EXPECT_NE(frameworkErr.find("failed to write config ops: "), std::string::npos) << frameworkErr;
    EXPECT_NE(frameworkErr.find(OpsFile("testprobe").string()), std::string::npos) << "names the file";
  };

  auto added = ControllerReplyOf(node_->AddConfigOps("testprobe", {{"id1", "p1"}}, Reporter()));
  expectWriteFailed(added.frameworkErr);
  EXPECT_EQ(added.response, "added") << "the plugin still got the op";
  EXPECT_EQ(added.serviceErr, "");
  auto updated = ControllerReplyOf(node_->UpdateConfigOps("testprobe", {{"id1", "p1-new"}}, Reporter()).at(0));
  expectWriteFailed(updated.frameworkErr);
  EXPECT_EQ(updated.response, "updated");
  auto deleted = ControllerReplyOf(node_->DeleteConfigOps("testprobe", {{"id1", ""}}, Reporter()));
  expectWriteFailed(deleted.frameworkErr);
  EXPECT_EQ(deleted.response, "deleted");

  struct Local {
    const char* what;
    std::function<tev::errors::Result<std::string>()> call;
  };
  const Local locals[] = {
      {"add", [&] { return LocalAdd("testprobe", {"l1"}); }},
      {"update", [&] { return LocalUpdate("testprobe", "l1", "l2"); }},
      {"delete", [&] { return LocalDelete("testprobe", {"l2"}); }},
  };
  for (const Local& l : locals) {
    auto r = l.call();
    ASSERT_FALSE(r.has_value()) << l.what;
    EXPECT_EQ(r.error().Code, code::kSystemInternal) << l.what;
    EXPECT_THAT(r.error().Reason, ::testing::StartsWith("failed to write config ops: ")) << l.what;
    EXPECT_EQ(r.error().Meta.at("service"), "testprobe");
  }
  EXPECT_EQ(StateOf("testprobe"), S::kRunning) << "a file failure is no plugin failure";
  EXPECT_EQ(Calls("testprobe"),
            "Init\nStart(cfg)\nAddConfigOps[p1]\nUpdateConfigOp(p1,p1-new)\nDeleteConfigOps[p1-new]\n"
            "AddConfigOps[l1]\nUpdateConfigOp(l1,l2)\nDeleteConfigOps[l2]\n");

  // Not running: the ops would only be stored, and that failed too, which is what the reply says.
  ASSERT_TRUE(LocalStop("testprobe").has_value());
  expectWriteFailed(ControllerReplyOf(node_->AddConfigOps("testprobe", {{"id3", "p3"}}, Reporter())).frameworkErr);

  // Once the file can be written again, the commands succeed as before.
  fs::remove_all(OpsFile("testprobe"));
  auto stored = ControllerReplyOf(node_->AddConfigOps("testprobe", {{"id4", "p4"}}, Reporter()));
  EXPECT_NE(stored.frameworkErr.find("shared.service.state_not_allowed"), std::string::npos) << stored.frameworkErr;
  EXPECT_EQ(Ops(), R"({"id3":"p3","id4":"p4"})");
}

TEST_F(ConfigOpsTest, UnreadableFilesCountAsNoneStored) {
  // Directories in place of both files: reading them fails, which must not take the node down.
  fs::create_directories(ConfFile("testprobe"));
  fs::create_directories(OpsFile("testprobe"));
  EXPECT_EQ(Stored().ReadConfig("testprobe"), std::nullopt);
  Load("testprobe", kShortLimit, /*autoStart=*/true);
  EXPECT_EQ(Reports(), (std::vector<Report>{{"testprobe", S::kStopped, false, ""}}))
      << "no stored configuration to start with";
  ASSERT_TRUE(LocalStart("testprobe", "cfg").has_value());
  EXPECT_EQ(StateOf("testprobe"), S::kRunning);
  EXPECT_EQ(Calls("testprobe"), "Init\nStart(cfg)\n");
}

TEST_F(ConfigOpsTest, OpsFileReplacesMemoryAtEveryStart) {
  StartProbe();
  node_->AddConfigOps("testprobe", {{"id1", "p1"}}, Reporter());
  ASSERT_TRUE(LocalStop("testprobe").has_value());
  Stored().WriteOps("testprobe", {{"id7", "p7"}});  // as another writer would leave it
  ASSERT_TRUE(LocalStart("testprobe", "cfg").has_value());
  EXPECT_NE(Calls("testprobe").find("AddConfigOps[p7]"), std::string::npos);
  auto info = LocalOperate("testprobe", "nodeinfo", "");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, "p7");
}

}  // namespace
}  // namespace tev::node::testing
