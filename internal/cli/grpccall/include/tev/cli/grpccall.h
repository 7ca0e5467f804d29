// A generic caller for the methods of one gRPC service, built only from the protobuf descriptors
// compiled into the program: "list" the methods, "describe" one with a JSON template of its input,
// and "call" a unary or server-streaming method with a protojson body. Requests are dynamic
// messages; calls go through grpc::GenericStub, so no generated client code per method is needed.
//
// The functions are stateless and safe from any thread. The command group built by NewCommand
// belongs to its CommandTree and runs on the thread that executes the tree.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "tev/cli/command.h"
#include "tev/util/err.h"

namespace tev::cli::grpccall {

using TokenFunc = std::function<Result<std::string>()>;

struct CommandConfig {
  std::string Use;
  std::string Short;
  std::string ServiceName;  // "package.Service"
  const std::string* Endpoint = nullptr;  // read when a call is made
  const std::chrono::nanoseconds* Timeout = nullptr;  // not set or not positive: 30 s
  TokenFunc Token;
  bool AuthByDefault = false;
  std::string DefaultJSON;
  std::string ExampleCallText;
  std::ostream* Out = nullptr;  // standard output when not set
};

// Adds the group and its "list", "describe" and "call" commands under parent.
CLI::App* NewCommand(CommandTree& tree, CLI::App* parent, CommandConfig config);

// A client connection without transport security; a non-empty token is sent as the
// "authorization" metadata entry of every call. Fails for a blank endpoint and for a port out of
// 0-65535 ("dial tcp: address 99999999: invalid port").
Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& endpoint, const std::string& token,
                                            const grpc::ChannelArguments& args = grpc::ChannelArguments());

// Every field of an empty instance, default values included, as indented protojson.
std::string JSONTemplate(const google::protobuf::Descriptor* message);
// The message as indented protojson with the schema's field names; default values left out.
std::string MarshalJSON(const google::protobuf::Message& message);

using Deadline = std::chrono::system_clock::time_point;
// Decode body strictly (unknown fields are errors), call the method, return the response's JSON.
Result<std::string> CallUnary(Deadline deadline, const std::shared_ptr<grpc::Channel>& channel,
                              const google::protobuf::ServiceDescriptor* service,
                              const google::protobuf::MethodDescriptor* method, const std::string& body);
// As CallUnary for a server-streaming method, printing every response and a newline on out.
Result<void> CallServerStream(Deadline deadline, const std::shared_ptr<grpc::Channel>& channel,
                              const google::protobuf::ServiceDescriptor* service,
                              const google::protobuf::MethodDescriptor* method, std::ostream& out,
                              const std::string& body);

// A fresh dynamic message of the method's input type (made by `factory`, which must outlive it)
// with the protojson `body` decoded strictly into it: "invalid request json: <parser message>".
Result<std::unique_ptr<google::protobuf::Message>> DecodeRequest(google::protobuf::DynamicMessageFactory& factory,
                                                                 const google::protobuf::MethodDescriptor* method,
                                                                 const std::string& body);

// A failed call's status as Go's gRPC prints it: "rpc error: code = Unavailable desc = ...".
Err StatusError(const grpc::Status& status);

// Lookups in the compiled-in descriptors; exposed for the tools and their tests.
Result<const google::protobuf::ServiceDescriptor*> ResolveService(const std::string& full_name);
Result<const google::protobuf::MethodDescriptor*> ResolveMethod(const std::string& service_name,
                                                                const std::string& input);
std::string NormalizeMethodName(const std::string& input);
std::string FullMethod(const google::protobuf::ServiceDescriptor* service,
                       const google::protobuf::MethodDescriptor* method);

}  // namespace tev::cli::grpccall
