// Stored configuration and config ops: the files byte for byte, the merge rules of the controller
// and local commands, and what reaches the plugin.
#include <sys/stat.h>

#include "fixture.h"
#include "tev/errors/codes.h"
#include "tev/uuid/uuid.h"

namespace tev::node::testing {
namespace {

namespace code = tev::errors::code;
using S = ServiceState;
using Ops = std::map<std::string, std::string>;

class ConfigOpsTest : public NodeTest {
 protected:
  fs::path OpsFile(const std::string& name) { return paths_.config_dir / (name + ".ops"); }
  fs::path ConfFile(const std::string& name) { return paths_.config_dir / (name + ".conf"); }
  void StartProbe() {
    Load("testprobe");
    ASSERT_TRUE(node_->StartService("testprobe", "cfg").has_value());
  }
  std::string Ops() { return ReadFile(OpsFile("testprobe")); }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(ConfigOpsTest, FilesAreByteExact) {
  node_->setServiceConfig("alpha", "line one\nline two");
  EXPECT_EQ(ReadFile(ConfFile("alpha")), "line one\nline two") << "no newline added";
  EXPECT_EQ(node_->getServiceConfig("alpha"), "line one\nline two");
  node_->setServiceConfig("alpha", "");
  EXPECT_EQ(node_->getServiceConfig("alpha"), "") << "an empty file is a stored empty text";
  EXPECT_EQ(node_->getServiceConfig("beta"), std::nullopt);

  node_->setServiceConfigOps("alpha", {{"b", "<x>&y"}, {"a", "sep\u2028para\u2029"}, {"c", "bad\xff"}, {"d", "\"q\"\n"}});
  EXPECT_EQ(ReadFile(OpsFile("alpha")),
            R"({"a":"sep\u2028para\u2029","b":"\u003cx\u003e\u0026y","c":"bad\ufffd","d":"\"q\"\n"})");
  auto back = node_->getServiceConfigOps("alpha");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at("b"), "<x>&y") << "escapes read back unchanged";
  EXPECT_EQ(back->at("c"), "bad\ufffd");

  node_->setServiceConfigOps("alpha", {});
  EXPECT_EQ(ReadFile(OpsFile("alpha")), "{}");

  // Atomic replacement leaves nothing but the two files behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(paths_.config_dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha.conf", "alpha.ops"}));
}

TEST_F(ConfigOpsTest, PermissionsOnCreationAndKeptAfterwards) {
  mode_t old = umask(022);
  node_->setServiceConfig("alpha", "x");
  EXPECT_EQ(Mode(ConfFile("alpha")), 0640u);
  chmod(ConfFile("alpha").c_str(), 0600);
  node_->setServiceConfig("alpha", "y");
  EXPECT_EQ(Mode(ConfFile("alpha")), 0600u) << "an existing file keeps its mode";
  node_->setServiceConfigOps("alpha", {{"a", "1"}});
  EXPECT_EQ(Mode(OpsFile("alpha")), 0640u);
  umask(old);
}

TEST_F(ConfigOpsTest, NamesOutsideTheDirectoryAreNeverWritten) {
  fs::path outside = paths_.config_dir.parent_path();
  for (const std::string name : {"../evil", "a/b", "..", "."}) {
    node_->setServiceConfig(name, "x");
    node_->setServiceConfigOps(name, {{"a", "b"}});
    node_->removeServiceConfig(name);
    EXPECT_EQ(node_->getServiceConfig(name), std::nullopt) << name;
  }
  EXPECT_FALSE(fs::exists(outside / "evil.conf"));
  EXPECT_FALSE(fs::exists(outside / "evil.ops"));
  EXPECT_FALSE(fs::exists(paths_.config_dir / "...conf"));
  EXPECT_TRUE(fs::is_empty(paths_.config_dir));
}

TEST_F(ConfigOpsTest, RemoveDeletesBothFiles) {
  node_->setServiceConfig("alpha", "x");
  node_->setServiceConfigOps("alpha", {{"a", "1"}});
  node_->removeServiceConfig("alpha");
  node_->removeServiceConfig("alpha");  // missing files are no failure
  EXPECT_FALSE(fs::exists(ConfFile("alpha")));
  EXPECT_FALSE(fs::exists(OpsFile("alpha")));
}

TEST_F(ConfigOpsTest, ControllerAddSkipsIdenticalEntries) {
  StartProbe();
  auto first = node_->AddConfigOps("testprobe", {{"id1", "p1"}, {"id2", "p2"}});
  EXPECT_EQ(first.response, "added");
  EXPECT_EQ(first.frameworkErr, "");
  node_->AddConfigOps("testprobe", {{"id1", "p1"}, {"id2", "p2-new"}});
  EXPECT_EQ(Ops(), R"({"id1":"p1","id2":"p2-new"})");
  auto unchanged = node_->AddConfigOps("testprobe", {{"id1", "p1"}});
  EXPECT_EQ(unchanged.response, "added");
  EXPECT_EQ(Calls("testprobe"), "Init\nStart(cfg)\nAddConfigOps[p1,p2]\nAddConfigOps[p2-new]\nAddConfigOps[]\n");
}

TEST_F(ConfigOpsTest, ControllerAddWhileStoppedIsStoredForTheNextStart) {
  Load("testprobe");
  auto reply = node_->AddConfigOps("testprobe", {{"id1", "p1"}});
  EXPECT_NE(reply.frameworkErr.find("shared.service.state_not_allowed"), std::string::npos) << reply.frameworkErr;
  EXPECT_EQ(reply.frameworkErr.find("{service="), std::string::npos) << "no meta on controller-driven errors";
  EXPECT_EQ(Ops(), R"({"id1":"p1"})");
  node_->AddConfigOps("testprobe", {{"id2", "p2"}});
  ASSERT_TRUE(node_->StartService("testprobe", "cfg").has_value());
  EXPECT_EQ(Calls("testprobe"), "Init\nStart(cfg)\nAddConfigOps[p1,p2]\n");

  auto unknown = node_->AddConfigOps("nosuch", {{"id1", "p1"}});
  EXPECT_NE(unknown.frameworkErr.find("shared.service.unavailable"), std::string::npos);
  EXPECT_FALSE(fs::exists(OpsFile("nosuch")));
}

TEST_F(ConfigOpsTest, ControllerUpdateAndDelete) {
  StartProbe();
  node_->AddConfigOps("testprobe", {{"id1", "p1"}, {"id2", "p2"}});

  auto updated = node_->UpdateConfigOp("testprobe", "id1", "p1-new");
  EXPECT_EQ(updated.response, "updated");
  EXPECT_EQ(updated.frameworkErr, "");
  auto inserted = node_->UpdateConfigOp("testprobe", "id9", "p9");
  EXPECT_NE(inserted.frameworkErr.find("shared.service.state_not_allowed"), std::string::npos)
      << "an identifier the node does not have is stored but not applied";
  EXPECT_EQ(Ops(), R"({"id1":"p1-new","id2":"p2","id9":"p9"})");

  auto deleted = node_->DeleteConfigOps("testprobe", {{"id2", "ignored"}, {"nope", "x"}});
  EXPECT_EQ(deleted.response, "deleted");
  node_->DeleteConfigOps("testprobe", {{"nope", "x"}});
  EXPECT_EQ(Ops(), R"({"id1":"p1-new","id9":"p9"})");
  EXPECT_EQ(Calls("testprobe"),
            "Init\nStart(cfg)\nAddConfigOps[p1,p2]\nUpdateConfigOp(p1,p1-new)\nDeleteConfigOps[p2]\nDeleteConfigOps[]\n");
}

TEST_F(ConfigOpsTest, ControllerPluginFailureMovesToErrorAndReports) {
  StartProbe();
  ClearReports();
  auto reply = node_->AddConfigOps("testprobe", {{"id1", "fail"}});
  EXPECT_EQ(reply.serviceErr, "add refused");
  EXPECT_EQ(reply.frameworkErr, "");
  EXPECT_EQ(StateOf("testprobe"), S::kError);
  EXPECT_EQ(Reports(), (std::vector<Report>{{"testprobe", S::kError, false, "add refused"}}));
}

TEST_F(ConfigOpsTest, SyncMakesTheStoredSetEqual) {
  StartProbe();
  node_->AddConfigOps("testprobe", {{"keep", "k"}, {"change", "c1"}, {"drop", "d"}});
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
  auto r = node_->LocalAddConfigOps("testprobe", {"same", "same"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "added");
  auto stored = node_->getServiceConfigOps("testprobe");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  for (const auto& [id, param] : *stored) {
    EXPECT_TRUE(tev::uuid::IsCanonical(id)) << id;
    EXPECT_EQ(param, "same");
  }
}

TEST_F(ConfigOpsTest, LocalUpdateAndDelete) {
  StartProbe();
  ASSERT_TRUE(node_->LocalAddConfigOps("testprobe", {"a", "b", "b"}).has_value());
  ASSERT_TRUE(node_->LocalUpdateConfigOp("testprobe", "a", "a2").has_value());
  ASSERT_TRUE(node_->LocalUpdateConfigOp("testprobe", "zz", "zz2").has_value()) << "no match still calls the plugin";
  ASSERT_TRUE(node_->LocalDeleteConfigOps("testprobe", {"b"}).has_value());
  auto stored = node_->getServiceConfigOps("testprobe");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->begin()->second, "a2");
  EXPECT_EQ(Calls("testprobe"),
            "Init\nStart(cfg)\nAddConfigOps[a,b,b]\nUpdateConfigOp(a,a2)\nUpdateConfigOp(zz,zz2)\nDeleteConfigOps[b]\n");
}

TEST_F(ConfigOpsTest, LocalCommandFailures) {
  auto unknown = node_->LocalAddConfigOps("nosuch", {"a"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Code, code::kServiceNotFound);

  Load("testprobe");
  auto stopped = node_->LocalAddConfigOps("testprobe", {"a"});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Code, code::kServiceStateNotAllowed);
  EXPECT_FALSE(fs::exists(OpsFile("testprobe"))) << "nothing changes outside state 4";

  ASSERT_TRUE(node_->StartService("testprobe", "cfg").has_value());
  struct Case {
    std::function<tev::errors::Result<std::string>()> call;
    std::string wantReason;
  };
  const Case cases[] = {
      {[&] { return node_->LocalAddConfigOps("testprobe", {"fail"}); }, "failed to add config ops: add refused"},
      {[&] { return node_->LocalUpdateConfigOp("testprobe", "x", "fail"); }, "failed to update config op: update refused"},
      {[&] { return node_->LocalDeleteConfigOps("testprobe", {"fail"}); }, "failed to delete config ops: delete refused"},
  };
  for (const auto& c : cases) {
    {
      auto svc = node_->FindService("testprobe");
      std::unique_lock lock(svc->Lock);
      svc->State = S::kRunning;
    }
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
  ASSERT_TRUE(node_->StartService("testprobe", "cfg").has_value());
  EXPECT_EQ(StateOf("testprobe"), S::kRunning);
  EXPECT_EQ(Calls("testprobe"), "Init\nStart(cfg)\n");
}

TEST_F(ConfigOpsTest, UnreadableFilesCountAsNoneStored) {
  // Directories in place of both files: reading them fails, which must not take the node down.
  fs::create_directories(ConfFile("testprobe"));
  fs::create_directories(OpsFile("testprobe"));
  EXPECT_EQ(node_->getServiceConfig("testprobe"), std::nullopt);
  Load("testprobe", kShortLimit, /*autoStart=*/true);
  EXPECT_EQ(Reports(), (std::vector<Report>{{"testprobe", S::kStopped, false, ""}}))
      << "no stored configuration to start with";
  ASSERT_TRUE(node_->StartService("testprobe", "cfg").has_value());
  EXPECT_EQ(StateOf("testprobe"), S::kRunning);
  EXPECT_EQ(Calls("testprobe"), "Init\nStart(cfg)\n");
}

TEST_F(ConfigOpsTest, OpsFileReplacesMemoryAtEveryStart) {
  StartProbe();
  node_->AddConfigOps("testprobe", {{"id1", "p1"}});
  ASSERT_TRUE(node_->StopService("testprobe").has_value());
  node_->setServiceConfigOps("testprobe", {{"id7", "p7"}});  // as another writer would leave it
  ASSERT_TRUE(node_->StartService("testprobe", "cfg").has_value());
  EXPECT_NE(Calls("testprobe").find("AddConfigOps[p7]"), std::string::npos);
  auto info = node_->OperateService("testprobe", "nodeinfo", "");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, "p7");
}

}  // namespace
}  // namespace tev::node::testing
