// The tools' protojson request bodies for "rpc call": the first byte picks a method of the
// services the tools call, the rest is the body, decoded strictly as the caller does before
// sending. A body that decodes must survive the caller's own JSON writer and decode again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "fuzz_util.h"
#include "tev/proto/local.h"
#include "proto/controller.pb.h"
#include "tev/cli/grpccall.h"

namespace {

namespace pb = google::protobuf;

std::vector<const pb::MethodDescriptor*> Methods() {
  std::vector<const pb::MethodDescriptor*> out;
  // Naming the generated classes keeps their descriptors linked into the program.
  for (const pb::FileDescriptor* file : {tev_local::MessageFromMaster::descriptor()->file(),
                                         tev::Empty::descriptor()->file()}) {
    for (int s = 0; s < file->service_count(); ++s) {
      for (int m = 0; m < file->service(s)->method_count(); ++m) out.push_back(file->service(s)->method(m));
    }
  }
  if (out.empty()) std::abort();
  return out;
}

// Wire bytes with map entries in a fixed order, so equal messages compare equal.
std::string Wire(const pb::Message& message) {
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<const pb::MethodDescriptor*> methods = Methods();
  if (size == 0) return 0;
  const pb::MethodDescriptor* method = methods[data[0] % methods.size()];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  pb::DynamicMessageFactory factory;
  auto request = tev::cli::grpccall::DecodeRequest(factory, method, body);
  if (!request) return 0;
  const std::string json = tev::cli::grpccall::MarshalJSON(**request);
  auto again = tev::cli::grpccall::DecodeRequest(factory, method, json);
  if (!again) tev::fuzz::Violated("the JSON written for a decoded request does not decode");
  if (Wire(**again) != Wire(**request)) {
    tev::fuzz::Violated("a request changes through its JSON form");
  }
  return 0;
}
