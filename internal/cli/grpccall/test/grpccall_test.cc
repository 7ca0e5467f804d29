#include "tev/cli/grpccall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <grpcpp/grpcpp.h>

#include "internal/cli/grpccall/test/echo.grpc.pb.h"
#include "tev/proto/local_grpc.h"

namespace tev::cli::grpccall {
namespace {

class EchoService final : public tev_test::Echo::Service {
 public:
  // Atomic because handlers increment it on gRPC server threads while the test thread reads it.
  std::atomic<int> calls{0};

  grpc::Status Say(grpc::ServerContext* ctx, const tev_test::EchoRequest* req, tev_test::EchoReply* reply) override {
    ++calls;
    if (req->text() == "fail") return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad text");
    // With text "hi" and n 21 the reply holds "hi!" and 42. An empty request gives "!" and 0, and
    // the zero is left out of the printed JSON.
    reply->set_text(req->text() + "!");
    reply->set_n(req->n() * 2);
    reply->set_authorization(Authorization(ctx));
    return grpc::Status::OK;
  }

  grpc::Status Count(grpc::ServerContext* ctx, const tev_test::EchoRequest* req,
                     grpc::ServerWriter<tev_test::EchoReply>* writer) override {
    ++calls;
    // Replies are numbered from 1 to n, so an n of zero or less writes none.
    for (int64_t i = 1; i <= req->n(); ++i) {
      tev_test::EchoReply reply;
      reply.set_text(req->text());
      reply.set_n(i);
      reply.set_authorization(Authorization(ctx));
      writer->Write(reply);
    }
    // Checked after the loop, so a failing stream still delivers its n replies before the error
    // status.
    if (req->text() == "fail") return grpc::Status(grpc::StatusCode::ABORTED, "stopped early");
    return grpc::Status::OK;
  }

  // Neither reads the requests nor fills the reply; the tests need only its entry in the method
  // list.
  grpc::Status Collect(grpc::ServerContext*, grpc::ServerReader<tev_test::EchoRequest>*,
                       tev_test::EchoReply*) override {
    ++calls;
    return grpc::Status::OK;
  }

 private:
  static std::string Authorization(grpc::ServerContext* ctx) {
    auto it = ctx->client_metadata().find("authorization");
    // A missing header becomes an empty field, which the printed JSON omits, so tests can tell
    // whether a token was sent.
    if (it == ctx->client_metadata().end()) return "";
    // Metadata values are not guaranteed to end in a null byte, so the length must be passed
    // along.
    return std::string(it->second.data(), it->second.size());
  }
};

class GrpcCallTest : public testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port. The number is written to port during
    // BuildAndStart, so endpoint_ can be composed only after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    endpoint_ = "127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override { server_->Shutdown(); }

  // On failure, out still holds whatever was printed before the error, which the server-stream
  // test relies on.
  struct Outcome {
    bool ok;
    std::string out;
    std::string error;
  };

  // Runs "tool rpc <args>" against the echo service.
  Outcome Run(std::vector<std::string> args, bool auth_by_default = false, std::string service = "tev_test.Echo") {
    // The config keeps pointers to out and timeout, so both have to outlive the Execute call
    // below.
    std::ostringstream out;
    std::chrono::nanoseconds timeout(0);
    CommandDef root;
    root.use = "tool";
    CommandTree tree(root);
    CommandConfig config;
    config.Use = "rpc";
    config.Short = "Call any API";
    config.ServiceName = std::move(service);
    config.Endpoint = &endpoint_;
    config.Timeout = &timeout;
    // The source yields a token on every request for one; whether the call carries it depends on
    // AuthByDefault and the --no-auth flag.
    config.Token = [] { return Result<std::string>("secret-token"); };
    config.AuthByDefault = auth_by_default;
    config.DefaultJSON = "{}";
    config.Out = &out;
    NewCommand(tree, tree.root(), config);
    args.insert(args.begin(), {"tool", "rpc"});
    std::vector<const char*> argv;
    // argv points into the strings of args, so args must not change from here until parsing is
    // done. Run({"list"}) passes three entries: tool, rpc, list.
    for (auto& a : args) argv.push_back(a.c_str());
    auto inv = tree.Parse(static_cast<int>(argv.size()), argv.data());
    if (!inv) return {false, out.str(), inv.error().message()};
    auto done = tree.Execute(*inv, out);
    if (!done) return {false, out.str(), done.error().message()};
    return {true, out.str(), ""};
  }

  EchoService service_;
  std::unique_ptr<grpc::Server> server_;
  std::string endpoint_;
};

// Sorting by name would put Collect first, so the expected text pins the order of the proto
// declaration.
TEST_F(GrpcCallTest, ListsMethodsInDeclarationOrder) {
  auto got = Run({"list"});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.out,
            "Say\tunary\ttev_test.EchoRequest -> tev_test.EchoReply\n"
            "Count\tserver-stream\ttev_test.EchoRequest -> tev_test.EchoReply\n"
            "Collect\tclient-stream\ttev_test.EchoRequest -> tev_test.EchoReply\n");
}

TEST_F(GrpcCallTest, LocalStreamServiceHasOneBidiMethod) {
  // Using a generated type ties the test to the generated code whose descriptors the lookup by
  // service name depends on.
  ASSERT_NE(tev_local::MessageFromMaster::descriptor(), nullptr);
  auto list = Run({"list"}, false, "tev_local.ServiceNode");
  ASSERT_TRUE(list.ok) << list.error;
  EXPECT_EQ(list.out, "Stream\tbidi-stream\ttev_local.MessageFromMaster -> tev_local.MessageFromSlave\n");

  // All four spellings must resolve to the same method: any letter case, the slash-separated call
  // path and the dotted full name.
  for (std::string name : {"stream", "STREAM", "/tev_local.ServiceNode/Stream", "tev_local.ServiceNode.Stream"}) {
    auto described = Run({"describe", name}, false, "tev_local.ServiceNode");
    ASSERT_TRUE(described.ok) << described.error;
    EXPECT_EQ(described.out,
              "method: /tev_local.ServiceNode/Stream\n"
              "input:  tev_local.MessageFromMaster\n"
              "output: tev_local.MessageFromSlave\n"
              "stream: client=true server=true\n"
              "json_template:\n"
              "{\n"
              "  \"service_name\": \"\",\n"
              "  \"id\": \"\",\n"
              "  \"tev_command\": \"\",\n"
              "  \"service_command\": \"\",\n"
              "  \"service_params\": \"\",\n"
              "  \"config_ops\": []\n"
              "}\n")
        << name;
  }
  // Refused before any connection is attempted: there is no endpoint at all here.
  endpoint_.clear();
  auto call = Run({"call", "Stream"}, false, "tev_local.ServiceNode");
  EXPECT_FALSE(call.ok);
  EXPECT_EQ(call.error, "Stream uses client streaming, which this CLI does not support yet");
}

TEST_F(GrpcCallTest, TemplateListsEveryFieldWithItsDefault) {
  // Follows the proto JSON mapping: the 64-bit n is a quoted string, the unset message is null,
  // and the enum appears by value name. The returned text has no final newline.
  EXPECT_EQ(JSONTemplate(tev_test::EchoRequest::descriptor()),
            "{\n"
            "  \"text\": \"\",\n"
            "  \"n\": \"0\",\n"
            "  \"tags\": [],\n"
            "  \"inner\": null,\n"
            "  \"counts\": {},\n"
            "  \"flag\": false,\n"
            "  \"ratio\": 0,\n"
            "  \"mood\": \"CALM\"\n"
            "}");
  auto unary = Run({"describe", "say"});
  ASSERT_TRUE(unary.ok);
  // A unary method shows one word here instead of the client and server flags seen for a streaming
  // one.
  EXPECT_NE(unary.out.find("stream: unary\n"), std::string::npos);
}

TEST_F(GrpcCallTest, ResolutionErrors) {
  auto unknown = Run({"describe", " Nope "});
  // The spaces around the name survive in the message, so the user sees exactly what was typed.
  EXPECT_EQ(unknown.error, "method \" Nope \" not found on tev_test.Echo");
  // This name does exist in the descriptors, but as a message, so it gets a different error from a
  // name that is absent.
  auto not_service = Run({"list"}, false, "tev_test.EchoRequest");
  EXPECT_EQ(not_service.error, "tev_test.EchoRequest is not a service descriptor");
  auto missing = Run({"list"}, false, "nowhere.Service");
  EXPECT_EQ(missing.error, "service nowhere.Service not found in generated descriptors: proto: not found");
  auto count = Run({"describe"});
  EXPECT_EQ(count.error, "accepts 1 arg(s), received 0");
  auto two = Run({"call", "a", "b"});
  // Neither "a" nor "b" is a method, yet the error concerns the count: arguments are counted
  // before a method is resolved.
  EXPECT_EQ(two.error, "accepts 1 arg(s), received 2");
}

TEST_F(GrpcCallTest, UnaryCallPrintsResponseWithSchemaNames) {
  // n is sent as the string "21" and comes back doubled as "42". The run does not enable auth, so
  // no authorization key is printed.
  auto got = Run({"call", "Say", "--json", R"({"text":"hi","n":"21"})"});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.out, "{\n  \"text\": \"hi!\",\n  \"n\": \"42\"\n}\n");

  auto with_token = Run({"call", "tev_test.Echo.Say", "--json", R"({"text":"a"})"}, true);
  ASSERT_TRUE(with_token.ok) << with_token.error;
  // n was not given, so it is 0 after doubling and is missing from the output.
  EXPECT_EQ(with_token.out, "{\n  \"text\": \"a!\",\n  \"authorization\": \"secret-token\"\n}\n");

  // The flag overrides AuthByDefault. Without a body option the default "{}" is sent, so the text
  // is empty and the reply is just "!".
  auto opted_out = Run({"call", "Say", "--no-auth"}, true);
  ASSERT_TRUE(opted_out.ok) << opted_out.error;
  EXPECT_EQ(opted_out.out, "{\n  \"text\": \"!\"\n}\n");

  auto failed = Run({"call", "Say", "--json", R"({"text":"fail"})"});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "rpc error: code = InvalidArgument desc = bad text");
}

TEST_F(GrpcCallTest, BodyFromFile) {
  auto file = std::filesystem::path(testing::TempDir()) / "grpccall_body.json";
  // The temporary stream closes at the end of this statement, so the body is on disk before Run
  // opens the file.
  std::ofstream(file) << R"({"text": "file", "tags": ["x"]})";
  auto got = Run({"call", "say", "--json-file", file.string()});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.out, "{\n  \"text\": \"file!\"\n}\n");
  auto missing = Run({"call", "say", "--json-file", file.string() + ".missing"});
  EXPECT_EQ(missing.error, "open " + file.string() + ".missing: no such file or directory");
}

TEST_F(GrpcCallTest, BadBodiesAreRefusedBeforeSending) {
  struct Case {
    std::vector<std::string> args;
    // Only the start of the message is compared, because the JSON parser's own detail follows the
    // prefix.
    std::string error_prefix;
  } cases[] = {
      {{"call", "Say", "--json", "{}", "--json-file", "x.json"}, "use either --json or --json-file, not both"},
      {{"call", "Say", "--json", R"({"text":"a","bogus":1})"}, "invalid request json: "},
      {{"call", "Say", "--json", R"({"text":)"}, "invalid request json: "},
      {{"call", "Count", "--json", R"({"n":"x"})"}, "invalid request json: "},
  };
  for (const auto& c : cases) {
    auto got = Run(c.args);
    EXPECT_FALSE(got.ok);
    // Searching backwards from position 0 can match only at the start: the result is 0 for a
    // matching prefix and npos otherwise.
    EXPECT_EQ(got.error.rfind(c.error_prefix, 0), 0u) << got.error;
  }
  // Proves that the refusals happened on the client side, since either handler used here would
  // have raised the counter.
  EXPECT_EQ(service_.calls.load(), 0);
}

TEST_F(GrpcCallTest, ServerStreamPrintsEveryResponse) {
  auto got = Run({"call", "count", "--json", R"({"text":"t","n":"2"})"}, true);
  ASSERT_TRUE(got.ok) << got.error;
  // Each reply is printed as its own JSON document ending in a newline, not as an element of an
  // array.
  EXPECT_EQ(got.out,
            "{\n  \"text\": \"t\",\n  \"n\": \"1\",\n  \"authorization\": \"secret-token\"\n}\n"
            "{\n  \"text\": \"t\",\n  \"n\": \"2\",\n  \"authorization\": \"secret-token\"\n}\n");

  auto failed = Run({"call", "Count", "--json", R"({"text":"fail","n":"1"})"});
  EXPECT_FALSE(failed.ok);
  // With n set to 1, one reply arrives and is printed before the Aborted status ends the stream.
  EXPECT_EQ(failed.out, "{\n  \"text\": \"fail\",\n  \"n\": \"1\"\n}\n");
  EXPECT_EQ(failed.error, "rpc error: code = Aborted desc = stopped early");
}

TEST_F(GrpcCallTest, DialNeedsAnEndpointAndUnreachableNodesFail) {
  // An endpoint made only of spaces counts as empty and is refused with its own message rather
  // than a connection error.
  endpoint_ = "  ";
  auto blank = Run({"call", "Say"});
  EXPECT_EQ(blank.error, "endpoint cannot be empty");

  server_->Shutdown();
  endpoint_ = "127.0.0.1:1";
  auto down = Run({"call", "Say"});
  EXPECT_FALSE(down.ok);
  // The text after the prefix comes from the transport and can differ between systems, so it is
  // not compared.
  EXPECT_EQ(down.error.rfind("rpc error: code = Unavailable desc = ", 0), 0u) << down.error;
}

}  // namespace
}  // namespace tev::cli::grpccall
