/*
 * Runs gRPC methods by name, with descriptors standing in for generated stubs. A call resolves the
 * method in the generated pool, picks the JSON body, fetches a token if wanted, opens a channel
 * and then takes the unary or the server-streaming path. Both paths decode the JSON into a dynamic
 * message, send its wire bytes through a generic stub, and turn the reply bytes back into JSON.
 * Each call has its own completion queue with one operation in flight at a time, which must be
 * drained before it is destroyed. The command handlers share one state object that the flags write
 * into and the call reads.
 */
#include "tev/cli/grpccall.h"

#include <iostream>
#include <strings.h>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_interceptor.h>
#include <nlohmann/json.hpp>

#include "tev/cli/text.h"
#include "tev/util/gotext.h"
#include "tev/util/hostport.h"

namespace tev::cli::grpccall {
namespace {

namespace pb = google::protobuf;
using ordered_json = nlohmann::ordered_json;

// Used when no timeout is configured, and also when the configured one is zero or negative.
constexpr std::chrono::seconds kDefaultTimeout(30);

constexpr const char* kLongHelp =
    "Call generated gRPC APIs with protojson payloads.\n"
    "\n"
    "This command is intentionally thin: it uses the generated protobuf descriptors and\n"
    "the configured gRPC endpoint, so tests can exercise the same API surface used by\n"
    "REST and web clients.";

// Adds the token to the outgoing metadata of every call, unary and streaming alike.
class TokenInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit TokenInterceptor(std::string token) : token_(std::move(token)) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // gRPC invokes an interceptor at several points of a call. The metadata can be extended only
    // before it is sent, so the token is added at this hook point and nowhere else.
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      methods->GetSendInitialMetadata()->insert({"authorization", token_});
    }
    // Must be reached at every hook point, since the batch does not continue until the interceptor
    // lets it proceed.
    methods->Proceed();
  }

 private:
  std::string token_;
};

// Keeps its own copy of the token because interceptors are created later, one for each RPC on the
// channel, after the function that built the channel has returned.
class TokenInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit TokenInterceptorFactory(std::string token) : token_(std::move(token)) {}
  // gRPC takes ownership of the returned interceptor.
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new TokenInterceptor(token_);
  }

 private:
  std::string token_;
};

std::string Indent(const std::string& compact) {
  // Re-indent the printer's compact form: two spaces per level, string escapes as Go prints them.
  try {
    // The ordered JSON type keeps fields in the order the printer wrote them, where the default
    // type would sort them by name. The false argument leaves non-ASCII characters as UTF-8
    // instead of escaping them.
    return ordered_json::parse(compact).dump(2, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    // Text that cannot be parsed again is still returned in its compact form, so the caller loses
    // the indentation but not the content.
    return compact;
  }
}

// Gives the placeholder for one field in the form the protojson parser accepts for its type. An
// int64 field becomes "0", an int32 or double field 0, and a repeated field an empty array.
ordered_json TemplateValue(const pb::FieldDescriptor* field) {
  // A map field also reports itself as repeated, so this test has to come first; otherwise maps
  // would be shown as arrays.
  if (field->is_map()) return ordered_json::object();
  if (field->is_repeated()) return ordered_json::array();
  switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // Nested messages are not expanded, which also keeps a message type that contains itself
      // from recursing without end.
      return nullptr;
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return "";
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return false;
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return "0";  // 64-bit integers travel as JSON strings
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // The JSON form of this enum is null itself, not the name of its value.
      if (field->enum_type()->full_name() == "google.protobuf.NullValue") return nullptr;
      return field->default_value_enum()->name();
    default:
      return 0;
  }
}

// The case with both directions streaming is tested first, because each of the single tests would
// match it too.
std::string KindOf(const pb::MethodDescriptor* method) {
  if (method->client_streaming() && method->server_streaming()) return "bidi-stream";
  if (method->client_streaming()) return "client-stream";
  if (method->server_streaming()) return "server-stream";
  return "unary";
}

// Picks the body in the order inline text, file, configured default, then an empty object. An
// option counts as given when its string is not empty, and giving both is refused rather than
// ranked.
Result<std::string> ReadPayload(const std::string& json, const std::string& json_file, const std::string& def) {
  if (!json.empty() && !json_file.empty()) return Fail("use either --json or --json-file, not both");
  if (!json.empty()) return json;
  if (!json_file.empty()) return ReadFile(json_file);
  if (!def.empty()) return def;
  return std::string("{}");
}

grpc::ByteBuffer ToBuffer(const pb::Message& message) {
  std::string wire;
  message.SerializeToString(&wire);
  // The slice takes its own copy of the bytes and the buffer holds a reference to it, so the local
  // string may go away on return.
  grpc::Slice slice(wire);
  return grpc::ByteBuffer(&slice, 1);
}

// Joins the slices of the buffer, since a message may arrive in several pieces, and parses them as
// the method's output type. The dynamic message depends on the factory and is destroyed here; only
// its JSON text leaves the function.
Result<std::string> DecodeResponse(pb::DynamicMessageFactory& factory, const pb::MethodDescriptor* method,
                                   const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string wire;
  for (const auto& slice : slices) wire.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  std::unique_ptr<pb::Message> response(factory.GetPrototype(method->output_type())->New());
  if (!response->ParseFromString(wire)) return Fail("cannot decode " + method->output_type()->full_name());
  return MarshalJSON(*response);
}

// Waits for the one operation in flight on cq; false when it did not succeed.
bool Await(grpc::CompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  return cq.Next(&tag, &ok) && ok;
}

// A completion queue must be shut down and emptied before it is destroyed. Next returns false once
// the queue is shut down and holds no more events, which ends the loop.
void Drain(grpc::CompletionQueue& cq) {
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

// Shared by the handlers of one command group. The flags write json, json_file and no_auth by
// address while the command line is parsed, and RunCall reads them afterwards.
struct CallState {
  CommandConfig config;
  std::string json;
  std::string json_file;
  bool no_auth = false;
};

// Checks the method, its streaming kind and the payload source before asking for a token or
// opening a channel, so a mistyped command fails without either.
Result<void> RunCall(const CallState& state, const std::string& input, std::ostream& out) {
  auto method = ResolveMethod(state.config.ServiceName, input);
  if (!method) return std::unexpected(method.error());
  // True for bidirectional methods as well, so from here on a method is either unary or
  // server-streaming.
  if ((*method)->client_streaming()) {
    return Fail(fmt::format("{} uses client streaming, which this CLI does not support yet", (*method)->name()));
  }
  auto body = ReadPayload(state.json, state.json_file, state.config.DefaultJSON);
  if (!body) return std::unexpected(body.error());
  std::string token;
  // The token is fetched only if the group wants it, the user has not opted out and a token
  // function is set. Otherwise it stays empty, and Dial then builds a channel without the
  // interceptor.
  if (state.config.AuthByDefault && !state.no_auth && state.config.Token) {
    auto got = state.config.Token();
    if (!got) return std::unexpected(got.error());
    token = *got;
  }
  std::chrono::nanoseconds timeout = state.config.Timeout != nullptr ? *state.config.Timeout : kDefaultTimeout;
  if (timeout.count() <= 0) timeout = kDefaultTimeout;
  // Computed after the token has been fetched, so time spent there does not shorten the call. It
  // is an absolute time, and for a stream it bounds the whole stream, not each message.
  const Deadline deadline = std::chrono::system_clock::now() + timeout;
  auto channel = Dial(state.config.Endpoint != nullptr ? *state.config.Endpoint : std::string(), token);
  if (!channel) return std::unexpected(channel.error());
  const pb::ServiceDescriptor* service = (*method)->service();
  if ((*method)->server_streaming()) return CallServerStream(deadline, *channel, service, *method, out, *body);
  auto response = CallUnary(deadline, *channel, service, *method, *body);
  if (!response) return std::unexpected(response.error());
  out << *response << "\n";
  return {};
}

}  // namespace

Result<std::unique_ptr<pb::Message>> DecodeRequest(pb::DynamicMessageFactory& factory,
                                                   const pb::MethodDescriptor* method, const std::string& body) {
  // The factory owns the prototype that New copies its type from, which is why the factory has to
  // outlive the message.
  std::unique_ptr<pb::Message> request(factory.GetPrototype(method->input_type())->New());
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  auto status = pb::util::JsonStringToMessage(body, request.get(), options);
  if (!status.ok()) return Fail("invalid request json: " + std::string(status.message()));
  return request;
}

Err StatusError(const grpc::Status& status) {
  // Indexed by the numeric status code, so the order must follow gRPC's numbering from 0 (OK) to
  // 16 (Unauthenticated); for example, 14 gives "Unavailable". A number outside the table, such as
  // 42, is printed as "Code(42)".
  static const char* const kCodes[] = {
      "OK",       "Canceled",          "Unknown",      "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",   "Unavailable",  "DataLoss",        "Unauthenticated",
  };
  int code = static_cast<int>(status.error_code());
  std::string name = code >= 0 && code < static_cast<int>(std::size(kCodes)) ? kCodes[code]
                                                                             : "Code(" + std::to_string(code) + ")";
  return Err(fmt::format("rpc error: code = {} desc = {}", name, status.error_message()));
}

Result<const pb::ServiceDescriptor*> ResolveService(const std::string& full_name) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  if (const auto* service = pool->FindServiceByName(full_name)) return service;
  // Separates a name that exists as something else, such as a message, from one that is not in the
  // pool at all.
  if (pool->FindFileContainingSymbol(full_name) != nullptr) {
    return Fail(fmt::format("{} is not a service descriptor", full_name));
  }
  return Fail(fmt::format("service {} not found in generated descriptors: proto: not found", full_name));
}

// Accepts a bare name, "package.Service.Method" or "/package.Service/Method" and keeps the last
// part.
std::string NormalizeMethodName(const std::string& input) {
  std::string name = tev::util::TrimSpace(input);
  // The slash is tried before the dot: in "/a.B/Get" the last dot lies inside the service name,
  // and cutting there would give "B/Get".
  if (auto slash = name.rfind('/'); slash != std::string::npos) return name.substr(slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string::npos) return name.substr(dot + 1);
  return name;
}

Result<const pb::MethodDescriptor*> ResolveMethod(const std::string& service_name, const std::string& input) {
  auto service = ResolveService(service_name);
  if (!service) return std::unexpected(service.error());
  const std::string name = NormalizeMethodName(input);
  for (int i = 0; i < (*service)->method_count(); ++i) {
    const pb::MethodDescriptor* method = (*service)->method(i);
    // Letter case is ignored, so "getuser" finds "GetUser". Comparing the lengths first keeps a
    // mere prefix such as "Get" from matching.
    if (method->name().size() == name.size() && ::strncasecmp(method->name().c_str(), name.c_str(), name.size()) == 0) {
      return method;
    }
  }
  // Quotes the input as typed rather than the normalised name, so the user recognises it.
  return Fail(fmt::format("method {} not found on {}", util::Quote(input), (*service)->full_name()));
}

std::string FullMethod(const pb::ServiceDescriptor* service, const pb::MethodDescriptor* method) {
  return "/" + service->full_name() + "/" + method->name();
}

// Walks the fields in declaration order and uses their schema names, which the protojson parser
// accepts alongside the camel-case ones. The result can therefore be edited and passed back as a
// request body.
std::string JSONTemplate(const pb::Descriptor* message) {
  ordered_json out = ordered_json::object();
  for (int i = 0; i < message->field_count(); ++i) {
    const pb::FieldDescriptor* field = message->field(i);
    // Members of a oneof (and proto3 optional fields) have no value until one is chosen.
    if (field->containing_oneof() != nullptr) continue;
    out[field->name()] = TemplateValue(field);
  }
  return out.dump(2);
}

std::string MarshalJSON(const pb::Message& message) {
  pb::util::JsonPrintOptions options;
  // Without this the printer would emit lowerCamelCase names, which would not match those shown by
  // JSONTemplate.
  options.preserve_proto_field_names = true;
  std::string compact;
  auto status = pb::util::MessageToJsonString(message, &compact, options);
  if (!status.ok()) return "{}";
  return Indent(compact);
}

Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& endpoint, const std::string& token,
                                            const grpc::ChannelArguments& args) {
  if (tev::util::TrimSpace(endpoint).empty()) return Fail("endpoint cannot be empty");
  // The resolver would take an out-of-range port modulo 65536 and reach another port.
  if (auto port = tev::util::NumericPort(endpoint); !port) return Fail("dial tcp: " + port.error().message());
  auto creds = grpc::InsecureChannelCredentials();
  // With no token the channel gets no interceptor, so calls carry no "authorization" entry rather
  // than an empty one.
  if (token.empty()) return grpc::CreateCustomChannel(endpoint, creds, args);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<TokenInterceptorFactory>(token));
  // Creating a channel does not wait for a connection; an unreachable endpoint shows up as the
  // status of the first call.
  return grpc::experimental::CreateCustomChannelWithInterceptors(endpoint, creds, args, std::move(interceptors));
}

Result<std::string> CallUnary(Deadline deadline, const std::shared_ptr<grpc::Channel>& channel,
                              const pb::ServiceDescriptor* service, const pb::MethodDescriptor* method,
                              const std::string& body) {
  // Declared before the request so that it is destroyed after it, as dynamic messages need their
  // factory.
  pb::DynamicMessageFactory factory;
  // Decoding comes first, so a malformed body is reported without anything being sent.
  auto request = DecodeRequest(factory, method, body);
  if (!request) return std::unexpected(request.error());
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(deadline);
  grpc::CompletionQueue cq;
  grpc::ByteBuffer request_buffer = ToBuffer(**request);
  grpc::ByteBuffer response_buffer;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&context, FullMethod(service, method), request_buffer, &cq);
  call->StartCall();
  // gRPC fills the buffer and the status while the operation is in flight; neither may be read or
  // go out of scope until Await has returned. The null tag is enough because only one operation is
  // pending.
  call->Finish(&response_buffer, &status, nullptr);
  Await(cq);
  Drain(cq);
  if (!status.ok()) return std::unexpected(StatusError(status));
  return DecodeResponse(factory, method, response_buffer);
}

// Starts the call, writes the single request, reads until no message is left and then finishes.
// Each step waits for the previous one, so the null tags are never ambiguous. Responses already
// printed stay on the output even if the call fails later.
Result<void> CallServerStream(Deadline deadline, const std::shared_ptr<grpc::Channel>& channel,
                              const pb::ServiceDescriptor* service, const pb::MethodDescriptor* method,
                              std::ostream& out, const std::string& body) {
  pb::DynamicMessageFactory factory;
  auto request = DecodeRequest(factory, method, body);
  if (!request) return std::unexpected(request.error());
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(deadline);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&context, FullMethod(service, method), &cq);
  Result<void> result;
  call->StartCall(nullptr);
  // A failed start or write shows up in the status that Finish reports.
  if (Await(cq)) {
    // Also marks the end of the client's side, as a server-streaming method takes exactly one
    // request.
    call->WriteLast(ToBuffer(**request), grpc::WriteOptions(), nullptr);
    if (Await(cq)) {
      while (true) {
        grpc::ByteBuffer buffer;
        call->Read(&buffer, nullptr);
        // A failed read means no further message, whether the stream ended normally or broke; the
        // status from Finish tells the two apart.
        if (!Await(cq)) break;
        auto response = DecodeResponse(factory, method, buffer);
        if (!response) {
          result = std::unexpected(response.error());
          // Unread responses may remain, so the call is cancelled to let Finish complete without
          // reading them.
          context.TryCancel();
          break;
        }
        out << *response << "\n";
        // Shows each response as it arrives, even if the stream stays open for long.
        out.flush();
      }
    }
  }
  grpc::Status status;
  call->Finish(&status, nullptr);
  Await(cq);
  Drain(cq);
  // The decoding error goes before the status, which after the cancellation would describe only
  // the cancelled call and hide the cause.
  if (!result) return result;
  if (!status.ok()) return std::unexpected(StatusError(status));
  return {};
}

// Builds the group around one shared state. The handlers hold shared pointers to it, which keeps
// the addresses given to the flags valid as long as a handler exists. Endpoint and Timeout are
// plain pointers that are read when a call runs, so what they point to must live until then.
CLI::App* NewCommand(CommandTree& tree, CLI::App* parent, CommandConfig config) {
  auto state = std::make_shared<CallState>();
  state->config = std::move(config);
  std::ostream* out = state->config.Out != nullptr ? state->config.Out : &std::cout;

  CommandDef group;
  group.use = state->config.Use;
  group.short_help = state->config.Short;
  group.long_help = tev::util::TrimSpace(kLongHelp);
  CLI::App* cmd = tree.Add(parent, group);

  CommandDef list;
  list.use = "list";
  list.short_help = "List available RPC methods";
  // The service is looked up when the command runs, not while the tree is built, so a wrong
  // service name appears as an error of this command.
  list.run = [state, out](const std::vector<std::string>&) -> Result<void> {
    auto service = ResolveService(state->config.ServiceName);
    if (!service) return std::unexpected(service.error());
    for (int i = 0; i < (*service)->method_count(); ++i) {
      const pb::MethodDescriptor* method = (*service)->method(i);
      *out << method->name() << "\t" << KindOf(method) << "\t" << method->input_type()->full_name() << " -> "
           << method->output_type()->full_name() << "\n";
    }
    return {};
  };
  tree.Add(cmd, list);

  CommandDef describe;
  describe.use = "describe METHOD";
  describe.short_help = "Describe one RPC method and print an input JSON template";
  describe.exact_args = 1;
  describe.run = [state, out](const std::vector<std::string>& args) -> Result<void> {
    // args[0] relies on exact_args being 1.
    auto method = ResolveMethod(state->config.ServiceName, args[0]);
    if (!method) return std::unexpected(method.error());
    const pb::MethodDescriptor* m = *method;
    *out << "method: " << FullMethod(m->service(), m) << "\n"
         << "input:  " << m->input_type()->full_name() << "\n"
         << "output: " << m->output_type()->full_name() << "\n";
    if (m->client_streaming() || m->server_streaming()) {
      *out << fmt::format("stream: client={} server={}\n", m->client_streaming(), m->server_streaming());
    } else {
      *out << "stream: unary\n";
    }
    *out << "json_template:\n" << JSONTemplate(m->input_type()) << "\n";
    return {};
  };
  tree.Add(cmd, describe);

  CommandDef call;
  call.use = "call METHOD";
  call.short_help = "Call one RPC method with a protojson request";
  call.example = state->config.ExampleCallText;
  call.exact_args = 1;
  call.run = [state, out](const std::vector<std::string>& args) { return RunCall(*state, args[0], *out); };
  CLI::App* call_cmd = tree.Add(cmd, call);
  // Flag values go straight into the shared state, where the handler above reads them once parsing
  // is done.
  tree.StringFlag(call_cmd, "json", 0, &state->json, "protojson request body");
  tree.StringFlag(call_cmd, "json-file", 0, &state->json_file, "read protojson request body from file");
  tree.BoolFlag(call_cmd, "no-auth", &state->no_auth, "do not attach the cached controller token");
  return cmd;
}

}  // namespace tev::cli::grpccall
