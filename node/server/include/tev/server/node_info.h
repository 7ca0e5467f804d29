// The node's description as both protocols carry it (the controller's registration and the local
// stream's node information): interfaces, IPMI, management address, device description and device
// parameters. The two protocols have distinct messages of the same shape, so this is a template
// over the message type. Pure: reads only its arguments.
#pragma once

#include "tev/nodeconfig/conf.h"
#include "tev/service/servicenode.h"

namespace tev::node {

// Fills `info` (a NodeInfo message of either protocol) from the general section and the device
// parameters; the optional sections only when configured.
template <class NodeInfoMessage>
void FillNodeInfo(const tev::nodeconfig::General& general, const tev::service::DeviceParam& param,
                  NodeInfoMessage* info) {
  for (const auto& iface : general.Interfaces) {
    auto* out = info->add_interfaces();
    if (!iface) continue;  // an empty element of the list stays an empty entry
    out->set_name(iface->Name);
    out->set_ip(iface->IP);
    for (const auto& tag : iface->Tags) out->add_tags(tag);
  }
  if (general.Ipmi) {
    auto* ipmi = info->mutable_ipmi();
    ipmi->set_ip(general.Ipmi->IP);
    ipmi->set_username(general.Ipmi->Username);
    ipmi->set_key(general.Ipmi->Key);
  }
  if (general.Management) {
    auto* mgmt = info->mutable_management();
    mgmt->set_hostname(general.Management->Hostname);
    mgmt->set_ip(general.Management->IP);
  }
  if (general.Info) {
    auto* dev = info->mutable_info();
    dev->set_vendor(general.Info->Vendor);
    dev->set_model(general.Info->Model);
    dev->set_serial_number(general.Info->SerialNumber);
  }
  auto* p = info->mutable_param();
  p->set_cpu(param.CpuCore);
  p->set_memory(param.Memory);
  p->set_disk(param.Disk);
}

}  // namespace tev::node
