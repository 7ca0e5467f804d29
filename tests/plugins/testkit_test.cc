// The plugin test kit against the probe plugins: what it records, its time limit, its contract
// check, and the answers it gives the plugin.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tev/service/contract.h"
#include "tev/service/testing/harness.h"

namespace {

using namespace std::chrono_literals;
using tev::service::testing::Harness;
using tev::service::testing::Message;
using tev::service::testing::Options;
using tev::service::testing::SharedDataCall;

std::string Lib(const std::string& name) { return std::string(TEV_PLUGIN_DIR) + "/" + name + ".so"; }

// Gives null only when loading fails, so callers check for it with ASSERT_NE. A failed Init or
// Start marks the test as failed but still returns the harness. ASSERT macros cannot be used here
// because the function returns a value.
std::unique_ptr<Harness> Started(const std::string& lib, Options options = {}) {
  auto loaded = Harness::Load(Lib(lib), std::move(options));
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
  if (!loaded) return nullptr;
  EXPECT_TRUE((*loaded)->Init().ok());
  EXPECT_TRUE((*loaded)->Start("c").ok());
  // The unique_ptr sits inside the result and cannot be copied, so it has to be moved out.
  return std::move(*loaded);
}

TEST(TestKit, RefusesAnotherContractAsTheNodeDoes) {
  auto loaded = Harness::Load(Lib("testbadabi"));
  ASSERT_FALSE(loaded.has_value());
  // The width of ten in {:#010x} includes the 0x, so the node's number is padded to eight digits,
  // just like 0x00000bad.
  EXPECT_EQ(loaded.error().message(),
            fmt::format("init TEVService failed: plugin contract 0x00000bad differs from the node's {:#010x} (built "
                        "against another SDK release or compiler)",
                        tev::service::kServiceABIVersion));
  EXPECT_FALSE(Harness::Load(Lib("testnoentry")).has_value());
}

TEST(TestKit, RecordsRuntimeErrorsUntilStop) {
  auto svc = Started("testruntimeerr");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->WaitRuntimeErrors(2, 10s), (std::vector<std::string>{"boom", "second boom"}));
  EXPECT_TRUE(svc->Stop().ok());
}

TEST(TestKit, StartPastTheLimitTimesOutAndIsLeftRunning) {
  auto svc = Harness::Load(Lib("testhangstart"), {.timeout = 100ms});
  ASSERT_TRUE(svc.has_value());
  ASSERT_TRUE((*svc)->Init().ok());
  EXPECT_EQ((*svc)->Start("c").message(), "Start timed out after 100ms");
  // Let the abandoned call end.
  void* handle = dlopen(Lib("testhangstart").c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so the release reaches the
  // very copy whose Start is hanging.
  ASSERT_NE(handle, nullptr);
  reinterpret_cast<void (*)()>(dlsym(handle, "TEVProbeRelease"))();
  // Gives back only the reference taken by the dlopen above.
  dlclose(handle);
}

TEST(TestKit, AnswersSharedDataAndMessagesAsOffered) {
  auto svc = Started("testprobe", {.messageError = tev::service::Error::New("controller away")});
  ASSERT_NE(svc, nullptr);
  svc->OfferSharedData("other", {{"k"}, {}}, {{"k", std::string("v")}});
  EXPECT_EQ(svc->Operate("query", "other").response, "k=v");
  EXPECT_EQ(svc->Operate("query", "ghost").error.message(), "target service not found");
  // The query for ghost is recorded too, although it was answered with an error.
  EXPECT_EQ(svc->SharedDataCalls(), (std::vector<SharedDataCall>{{"query", "other", {"k"}}, {"query", "ghost", {"k"}}}));

  EXPECT_EQ(svc->Operate("tell", "hi").error.message(), "controller away");
  // The message is kept even though the plugin was told that sending failed.
  EXPECT_EQ(svc->Messages(), (std::vector<Message>{{"probe", "hi"}}));
  // The ops the node keeps are the ones the plugin accepted.
  EXPECT_TRUE(svc->AddConfigOps({"x", "y"}).error.ok());
  EXPECT_FALSE(svc->AddConfigOps({"fail"}).error.ok());
  // The refused op is absent: x,y and not x,y,fail.
  EXPECT_EQ(svc->Operate("nodeinfo", "").response, "x,y");
}

}  // namespace
