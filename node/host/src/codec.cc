#include "tev/host/codec.h"

#include <any>
#include <cstdint>

namespace tev::host {

using tev::service::Error;

namespace {

// The identities of the contract's well-known errors, in the order they are recognised.
const Error* const kKnown[] = {&tev::service::ErrServiceNotFound, &tev::service::ErrSlaveNotConnected,
                               &tev::service::ErrSlaveServiceNotFound, &tev::service::ErrNotMasterNode,
                               &tev::service::ErrRestartNeeded};

std::uint32_t IdentityOf(const Error& link) {
  for (std::uint32_t i = 0; i < std::size(kKnown); ++i) {
    // Only the link itself: its cause is its own entry of the chain.
    if (link.Is(*kKnown[i]) && !link.cause().Is(*kKnown[i])) return i + 1;
  }
  return 0;
}

}  // namespace

void ToWire(const Error& err, tev_host::Error* out) {
  for (Error link = err; !link.ok(); link = link.cause()) {
    auto* l = out->add_chain();
    l->set_message(link.message());
    l->set_identity(IdentityOf(link));
  }
}

Error FromWire(const tev_host::Error& err) {
  Error out;
  for (int i = err.chain_size() - 1; i >= 0; --i) {
    const auto& link = err.chain(i);
    const std::uint32_t identity = link.identity();
    if (identity >= 1 && identity <= std::size(kKnown) && out.ok()) {
      out = *kKnown[identity - 1];  // the value itself, so its text is the contract's
    } else if (out.ok()) {
      out = Error::New(link.message());
    } else {
      out = Error::Wrap(link.message(), out);
    }
  }
  return out;
}

void ToWire(const tev::service::Version& v, tev_host::Version* out) {
  out->set_major_number(v.Major);
  out->set_minor_number(v.Minor);
  out->set_has_build(v.Build.has_value());
  if (v.Build) {
    out->set_build_number(v.Build->Number);
    out->set_build_suffix(v.Build->Suffix);
  }
}

tev::service::Version FromWire(const tev_host::Version& v) {
  tev::service::Version out{v.major_number(), v.minor_number(), std::nullopt};
  if (v.has_build()) out.Build = tev::service::Build{v.build_number(), v.build_suffix()};
  return out;
}

void ToWire(const tev::service::NodeInfo& info, tev_host::NodeInfo* out) {
  out->set_id(info.ID);
  out->set_mode(info.Mode);
  for (const auto& [name, itf] : info.Interfaces) {
    auto& w = (*out->mutable_interfaces())[name];
    w.set_ip(itf.Ip);
    for (const auto& tag : itf.Tags) w.add_tags(tag);
  }
  if (info.Ipmi) {
    out->set_has_ipmi(true);
    out->set_ipmi_ip(info.Ipmi->Ip);
    out->set_ipmi_username(info.Ipmi->Username);
    out->set_ipmi_key(info.Ipmi->Key);
  }
  if (info.Management) {
    out->set_has_management(true);
    out->set_management_hostname(info.Management->Hostname);
    out->set_management_ip(info.Management->Ip);
  }
  if (info.DeviceInfo) {
    out->set_has_device_info(true);
    out->set_serial_number(info.DeviceInfo->SerialNumber);
    out->set_vendor(info.DeviceInfo->Vendor);
    out->set_model(info.DeviceInfo->Model);
  }
  if (info.DeviceParam) {
    out->set_has_device_param(true);
    out->set_cpu_core(info.DeviceParam->CpuCore);
    out->set_memory(info.DeviceParam->Memory);
    out->set_disk(info.DeviceParam->Disk);
  }
  for (const auto& op : info.ConfigOps) out->add_config_ops(op);
}

tev::service::NodeInfo FromWire(const tev_host::NodeInfo& info) {
  tev::service::NodeInfo out;
  out.ID = info.id();
  out.Mode = info.mode();
  for (const auto& [name, itf] : info.interfaces()) {
    out.Interfaces[name] = {itf.ip(), {itf.tags().begin(), itf.tags().end()}};
  }
  if (info.has_ipmi()) out.Ipmi = tev::service::Ipmi{info.ipmi_ip(), info.ipmi_username(), info.ipmi_key()};
  if (info.has_management()) {
    out.Management = tev::service::Management{info.management_hostname(), info.management_ip()};
  }
  if (info.has_device_info()) {
    out.DeviceInfo = tev::service::DeviceInfo{info.serial_number(), info.vendor(), info.model()};
  }
  if (info.has_device_param()) out.DeviceParam = tev::service::DeviceParam{info.cpu_core(), info.memory(), info.disk()};
  out.ConfigOps.assign(info.config_ops().begin(), info.config_ops().end());
  return out;
}

void ToWire(const tev::service::SlaveNodeInfo& slave, tev_host::SlaveNode* out) {
  out->set_name(slave.Name);
  out->set_connected(slave.Connected);
  if (slave.Management) {
    out->set_has_management(true);
    out->set_management_hostname(slave.Management->Hostname);
    out->set_management_ip(slave.Management->Ip);
  }
  if (slave.DeviceInfo) {
    out->set_has_device_info(true);
    out->set_serial_number(slave.DeviceInfo->SerialNumber);
    out->set_vendor(slave.DeviceInfo->Vendor);
    out->set_model(slave.DeviceInfo->Model);
  }
  out->set_grpc_url(slave.GrpcUrl);
}

tev::service::SlaveNodeInfo FromWire(const tev_host::SlaveNode& slave) {
  tev::service::SlaveNodeInfo out;
  out.Name = slave.name();
  out.Connected = slave.connected();
  if (slave.has_management()) {
    out.Management = tev::service::Management{slave.management_hostname(), slave.management_ip()};
  }
  if (slave.has_device_info()) {
    out.DeviceInfo = tev::service::DeviceInfo{slave.serial_number(), slave.vendor(), slave.model()};
  }
  out.GrpcUrl = slave.grpc_url();
  return out;
}

Error ToWire(const std::map<std::string, tev::service::SharedValue>& values,
             google::protobuf::Map<std::string, tev_host::Value>* out) {
  for (const auto& [key, value] : values) {
    tev_host::Value v;
    if (const auto* s = std::any_cast<std::string>(&value)) {
      v.set_text(*s);
    } else if (const auto* c = std::any_cast<const char*>(&value)) {
      v.set_text(*c ? *c : "");
    } else if (const auto* i = std::any_cast<int>(&value)) {
      v.set_integer(*i);
    } else if (const auto* l = std::any_cast<long>(&value)) {
      v.set_integer(*l);
    } else if (const auto* ll = std::any_cast<long long>(&value)) {
      v.set_integer(*ll);
    } else if (const auto* u = std::any_cast<unsigned>(&value)) {
      v.set_unsigned_integer(*u);
    } else if (const auto* ul = std::any_cast<unsigned long>(&value)) {
      v.set_unsigned_integer(*ul);
    } else if (const auto* ull = std::any_cast<unsigned long long>(&value)) {
      v.set_unsigned_integer(*ull);
    } else if (const auto* d = std::any_cast<double>(&value)) {
      v.set_real(*d);
    } else if (const auto* f = std::any_cast<float>(&value)) {
      v.set_real(*f);
    } else if (const auto* b = std::any_cast<bool>(&value)) {
      v.set_flag(*b);
    } else {
      return Error::New("shared data " + key + " is of a kind that cannot leave the plugin host (" +
                        value.type().name() + ")");
    }
    (*out)[key] = std::move(v);
  }
  return {};
}

std::map<std::string, tev::service::SharedValue> FromWire(
    const google::protobuf::Map<std::string, tev_host::Value>& values) {
  std::map<std::string, tev::service::SharedValue> out;
  for (const auto& [key, v] : values) {
    switch (v.kind_case()) {
      case tev_host::Value::kText: out[key] = v.text(); break;
      case tev_host::Value::kInteger: out[key] = static_cast<std::int64_t>(v.integer()); break;
      case tev_host::Value::kUnsignedInteger: out[key] = static_cast<std::uint64_t>(v.unsigned_integer()); break;
      case tev_host::Value::kReal: out[key] = v.real(); break;
      case tev_host::Value::kFlag: out[key] = v.flag(); break;
      default: out[key] = tev::service::SharedValue(); break;
    }
  }
  return out;
}

tev_host::Reply ToWire(const tev::service::OpsReply& reply) {
  tev_host::Reply out;
  out.set_response(reply.response);
  ToWire(reply.error, out.mutable_error());
  return out;
}

tev::service::OpsReply OpsFromWire(const tev_host::Reply& reply) {
  return {reply.response(), FromWire(reply.error())};
}

std::vector<std::string> Args(const tev_host::Call& call) { return {call.args().begin(), call.args().end()}; }

}  // namespace tev::host
