// The example plugin built outside the tree against the installed SDK (outside_build.cmake hands
// it over in TEV_OUTSIDE_PLUGIN): the node loads it, starts it and runs an operation.
#include <cstdlib>

#include "fixture.h"

namespace tev::node::testing {
namespace {

TEST_F(NodeTest, ExampleBuiltAgainstTheInstalledSDK) {
  const char* built = std::getenv("TEV_OUTSIDE_PLUGIN");
  ASSERT_NE(built, nullptr) << "run through ctest (outside_build.cmake builds the plugin)";
  const fs::path lib = paths_.services_dir / "example.so";
  fs::copy_file(built, lib);
  fs::permissions(lib, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);

  node_->loadService("example", std::chrono::seconds(10), false, true);
  EXPECT_EQ(WaitReports(1), (std::vector<Report>{{"example", ServiceState::kStopped, false, ""}}));
  ASSERT_NE(node_->FindService("example"), nullptr);
  EXPECT_EQ(NodeService::ReadView(node_->FindService("example")).Version().ToString(), "v1.0.0");

  ASSERT_TRUE(LocalStart("example", "greeting=hi").has_value());
  auto said = LocalOperate("example", "say", "from outside");
  ASSERT_TRUE(said.has_value()) << said.error().Reason;
  EXPECT_EQ(*said, "from outside");
  auto query = Plugin().QueryServiceSharedData("example", {"config"});
  ASSERT_TRUE(query.error.ok());
  EXPECT_EQ(std::any_cast<std::string>(query.values.at("config")), "greeting=hi");
  ASSERT_TRUE(LocalStop("example").has_value());
}

}  // namespace
}  // namespace tev::node::testing
