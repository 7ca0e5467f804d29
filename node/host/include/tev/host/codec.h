// Conversions between the plugin contract's values and their frames (host.proto), both ways.
// Errors keep their chain and the identity of the contract's well-known errors, so Is() still
// matches on the other side. Shared-data values cross only as text, integers, reals and
// booleans (what a std::any can be read back as without knowing the publisher's types); any other
// kind is refused with an error naming the key.
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "node/host/proto/host.pb.h"
#include "tev/service/servicenode.h"

namespace tev::host {

void ToWire(const tev::service::Error& err, tev_host::Error* out);
tev::service::Error FromWire(const tev_host::Error& err);

void ToWire(const tev::service::Version& v, tev_host::Version* out);
tev::service::Version FromWire(const tev_host::Version& v);

void ToWire(const tev::service::NodeInfo& info, tev_host::NodeInfo* out);
tev::service::NodeInfo FromWire(const tev_host::NodeInfo& info);

void ToWire(const tev::service::SlaveNodeInfo& slave, tev_host::SlaveNode* out);
tev::service::SlaveNodeInfo FromWire(const tev_host::SlaveNode& slave);

// The values that can cross into `out`; the first that cannot gives the error.
tev::service::Error ToWire(const std::map<std::string, tev::service::SharedValue>& values,
                           google::protobuf::Map<std::string, tev_host::Value>* out);
std::map<std::string, tev::service::SharedValue> FromWire(const google::protobuf::Map<std::string, tev_host::Value>& values);

// A reply of the OpsReply shape.
tev_host::Reply ToWire(const tev::service::OpsReply& reply);
tev::service::OpsReply OpsFromWire(const tev_host::Reply& reply);

std::vector<std::string> Args(const tev_host::Call& call);

}  // namespace tev::host
