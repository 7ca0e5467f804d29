// The node object: creation checks, device parameters, the state-push slot, service names.
#include "fixture.h"
#include "tev/server/plugin_library.h"
#include "tev/errors/codes.h"

namespace tev::node::testing {
namespace {

// The fixture's node has no interfaces configured, so this covers the bare standalone start: the
// device figures are filled in, while the service map and the node ID stay empty.
TEST_F(NodeTest, StandaloneWithoutInterfacesReadsDeviceParameters) {
  EXPECT_EQ(node_->conf().General.Mode, "standalone");
  EXPECT_TRUE(node_->GetServiceMap().empty());
  EXPECT_GE(node_->DeviceParam().CpuCore, 1);
  EXPECT_GT(node_->DeviceParam().Memory, 0);
  EXPECT_GT(node_->DeviceParam().Disk, 0);
  EXPECT_EQ(node_->NodeID(), "");
}

// Each case builds its own node from a fresh default configuration, so the interfaces of one case
// never reach the next.
TEST_F(NodeTest, InterfaceChecks) {
  struct Case {
    const char* name;
    std::string itf;
    std::vector<std::string> tags;
    std::string wantReason;  // empty: accepted
  };
  // The row with both a bad tag and an absent interface fixes the order of the checks: it would
  // fail either one, and the tag reason must win.
  const Case cases[] = {
      {"distinct tags pass", "lo", {"data", "control"}, ""},
      {"every known tag passes", "lo", {"data", "control", "inbound", "outbound", "management"}, ""},
      {"repeated tag", "lo", {"data", "data"}, "interface tags not valid"},
      {"unknown tag", "lo", {"storage"}, "interface tags not valid"},
      {"tags are checked before the name", "nosuch0", {"bogus"}, "interface tags not valid"},
      {"absent interface", "nosuch0", {"data"}, "interface not found in device"},
  };
  for (const auto& c : cases) {
    auto conf = DefaultConf();
    conf->General.Interfaces.push_back(nodeconfig::generalInterface{c.itf, "10.0.0.1", c.tags});
    conf->General.Interfaces.push_back(std::nullopt);  // an empty list element is skipped
    auto node = TEVNode::Init(conf, paths_, nullptr);
    if (c.wantReason.empty()) {
      EXPECT_TRUE(node.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(node.has_value()) << c.name;
    EXPECT_EQ(node.error().Code, tev::errors::code::kRequestParamInvalid) << c.name;
    EXPECT_EQ(node.error().Reason, c.wantReason) << c.name;
    EXPECT_EQ(node.error().Meta.at("interface"), c.itf) << c.name;
  }
}

// A repeated tag is refused only within one interface's list: {"data", "data"} fails above, while
// two entries with {"data"} each pass, even under the same name and with an empty address.
TEST_F(NodeTest, SameTagOnTwoInterfacesIsAllowed) {
  auto conf = DefaultConf();
  conf->General.Interfaces.push_back(nodeconfig::generalInterface{"lo", "", {"data"}});
  conf->General.Interfaces.push_back(nodeconfig::generalInterface{"lo", "", {"data"}});
  EXPECT_TRUE(TEVNode::Init(conf, paths_, nullptr).has_value());
}

// Each registration returns a token, and clearing works only with the token of the current
// callback. Here "a" reaches only the second callback and "b" reaches neither. The callbacks hold
// references to the local vectors, so the slot has to be empty before the test returns.
TEST_F(NodeTest, StatePushSlotBelongsToTheNewestRegistrant) {
  std::vector<std::string> first, second;
  auto t1 = node_->SetStatePushFn([&](const std::string& n, ServiceState, bool, const std::string&) { first.push_back(n); });
  auto t2 = node_->SetStatePushFn([&](const std::string& n, ServiceState, bool, const std::string&) { second.push_back(n); });
  EXPECT_NE(t1, t2);

  node_->ClearStatePushFn(t1);  // a replaced registrant cannot clear the newer callback
  node_->updateServiceState("a", ServiceState::kRunning, false, "");
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, std::vector<std::string>{"a"});

  node_->ClearStatePushFn(t2);
  node_->updateServiceState("b", ServiceState::kRunning, false, "");  // no slot, no controller: dropped
  EXPECT_EQ(second, std::vector<std::string>{"a"});
  // Clearing the slot leaves it empty; it does not bring back the callback that was there before.
  EXPECT_TRUE(Reports().empty()) << "the fixture's callback was replaced";
}

TEST(ServiceNameTest, NamesThatCouldLeaveTheDirectoriesAreRefused) {
  // The explicit length 3 keeps the embedded NUL; without it the string would end at "a", which is
  // a valid name.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../etc/passwd", "a/b", "/abs", std::string("a\0b", 3)}) {
    auto r = ValidServiceName(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid service name \"")) << r.error().message();
  }
  // Dots are refused only when they are the whole name, as in "." and "..".
  for (std::string good : {"alpha", "a.b", "..x", "x..", "svc-1_2"}) EXPECT_TRUE(ValidServiceName(good).has_value()) << good;
}

}  // namespace
}  // namespace tev::node::testing
