// The contract version against the ways a plugin gets built: the same plugin compiled with other
// flags or another include order loads; built against another release's headers it is refused,
// saying why. Each row is a real library (plugins/CMakeLists.txt builds them from one source).
#include <fmt/format.h>

#include "fixture.h"

namespace tev::node::testing {
namespace {

TEST_F(NodeTest, ContractVersionFollowsTheContractNotTheBuild) {
  struct Case {
    const char* lib;
    bool loads;
  };
  const Case cases[] = {
      {"testcontract_includes", true},    // a JSON library and <memory_resource> before the SDK
      {"testcontract_o0", true},          {"testcontract_o3", true},
      {"testcontract_nodebug", true},     {"testcontract_debug", true},
      {"testcontract_assertions", true},  // _GLIBCXX_ASSERTIONS
      {"testcontract_macros", true},      // unrelated macros
      {"testcontract_gnu", true},         // -std=gnu++23
      {"testcontract_record", false},     // a record with another layout
      {"testcontract_release", false},    // the headers of another release
  };
  const std::string refused = "init TEVService failed: plugin contract 0x";
  const std::string why = fmt::format(" differs from the node's {:#010x} (built against another SDK release or compiler)",
                                      tev::service::kServiceABIVersion);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lib);
    ClearReports();
    Install(c.lib);
    node_->loadService(c.lib, kShortLimit, false, true);
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    if (c.loads) {
      EXPECT_EQ(reports[0], (Report{c.lib, ServiceState::kStopped, false, ""}));
      continue;
    }
    EXPECT_EQ(reports[0].state, ServiceState::kNotLoaded);
    EXPECT_TRUE(reports[0].err.starts_with(refused)) << reports[0].err;
    EXPECT_TRUE(reports[0].err.ends_with(why)) << reports[0].err;
    EXPECT_EQ(reports[0].err.size(), refused.size() + 8 + why.size()) << reports[0].err;
    EXPECT_EQ(node_->FindService(c.lib), nullptr);
  }
}

}  // namespace
}  // namespace tev::node::testing
