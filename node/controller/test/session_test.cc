// The pure pieces of the controller session: retry judgement, "LOAD" settings, the server name,
// the making of its client. The session itself runs against a real controller in tests/controller.
#include <gtest/gtest.h>

#include "tev/controller/client.h"
#include "tev/controller/session.h"
#include "tev/errors/codes.h"

namespace tev::controller {
namespace {

using namespace std::chrono_literals;

// Each case passes the same text "x", so the judgement can only come from the code. The codes
// expected to be retried stand for the default branch, which has no list of its own.
TEST(RegistrationRetry, CountsRefusalsAndFailuresWithoutStatus) {
  struct Case {
    const char* name;
    std::optional<grpc::StatusCode> code;
    bool retry;
  };
  const Case cases[] = {
      {"no status (stream closed cleanly)", std::nullopt, false},
      {"invalid argument", grpc::StatusCode::INVALID_ARGUMENT, false},
      {"not found", grpc::StatusCode::NOT_FOUND, false},
      {"already exists", grpc::StatusCode::ALREADY_EXISTS, false},
      {"permission denied", grpc::StatusCode::PERMISSION_DENIED, false},
      {"internal", grpc::StatusCode::INTERNAL, false},
      {"unavailable", grpc::StatusCode::UNAVAILABLE, true},
      {"deadline", grpc::StatusCode::DEADLINE_EXCEEDED, true},
      {"unauthenticated", grpc::StatusCode::UNAUTHENTICATED, true},
      {"cancelled", grpc::StatusCode::CANCELLED, true},
      {"unknown", grpc::StatusCode::UNKNOWN, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registrationRetry({"x", c.code}), c.retry) << c.name;
  }
}

// Rejected text and an accepted object start from different values: rejection gives auto-stop on,
// "{}" gives it off. The triple {false, true, def} therefore marks a rejected text, except in the
// last case, where the object is accepted and sets AutoStop itself.
TEST(LoadParams, MembersMatchInAnyCaseAndBadTextLoadsWithDefaults) {
  // Differs from the 3 and 7 seconds used in the texts, so a limit taken from the text cannot be
  // mistaken for the default.
  const auto def = 10s;
  struct Case {
    const char* name;
    std::string text;
    LoadParams want;
  };
  const Case cases[] = {
      {"empty text", "", {false, true, def}},
      {"invalid json", "{", {false, true, def}},
      {"not an object", "[true]", {false, true, def}},
      {"null", "null", {false, true, def}},
      {"wrong member type", R"({"AutoStart":"yes"})", {false, true, def}},
      {"fractional timeout", R"({"Timeout":1.5})", {false, true, def}},
      {"config not a text", R"({"Config":1})", {false, true, def}},
      {"empty object: absent members are false and 0", "{}", {false, false, def}},
      {"all members", R"({"AutoStart":true,"AutoStop":true,"Timeout":3,"Config":"c"})", {true, true, 3s}},
      {"lower case names", R"({"autostart":true,"autostop":true,"timeout":7})", {true, true, 7s}},
      {"snake case is another member", R"({"auto_start":true})", {false, false, def}},
      {"later of two spellings wins", R"({"AutoStart":true,"AUTOSTART":false})", {false, false, def}},
      {"zero timeout is the node's", R"({"Timeout":0})", {false, false, def}},
      {"negative timeout is the node's", R"({"Timeout":-4})", {false, false, def}},
      {"null member leaves it", R"({"AutoStart":null,"Timeout":null})", {false, false, def}},
      {"unknown members ignored", R"({"Other":[1],"AutoStop":true})", {false, true, def}},
  };
  // The fields are compared one by one, so a failure names both the case and the setting that went
  // wrong.
  for (const auto& c : cases) {
    LoadParams got = ParseLoadParams(c.text, def);
    EXPECT_EQ(got.autoStart, c.want.autoStart) << c.name;
    EXPECT_EQ(got.autoStop, c.want.autoStop) << c.name;
    EXPECT_EQ(got.timeout, c.want.timeout) << c.name;
  }
  // Huge limits stay representable.
  EXPECT_GT(ParseLoadParams(R"({"Timeout":9223372036854775807})", def).timeout, 0ns);
}

TEST(ControllerAddress, ServerName) {
  EXPECT_EQ(ServerNameOf("controller.example:12762"), "controller.example");
  EXPECT_EQ(ServerNameOf("controller.example"), "controller.example");
  EXPECT_EQ(ServerNameOf("127.0.0.1:1:2"), "127.0.0.1");
}

TEST(ControllerClient, FailureIsTheStartsInitError) {
  // No certificates loaded: the client cannot be made, and the daemon ends with this error as
  // "Init failed: %v", before the node object exists.
  tev::nodeconfig::Conf conf;
  conf.General.Mode = "cluster";
  conf.Controller.Address = "127.0.0.1:1";
  auto made = MakeControllerClient(conf);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Code, tev::errors::code::kSystemInternal);
  EXPECT_EQ(made.error().Reason,
            "failed to init controller client, err: the controller's CA and the node's certificate and key are not "
            "loaded");
}

}  // namespace
}  // namespace tev::controller
