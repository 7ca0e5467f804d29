// Plain value types shared by the node and its service plugins: service states, versions, the
// node's description and the value type of shared data. All are copyable records without
// behaviour beyond Version's text form and comparison; they carry no locks.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tev/service/channel.h"

namespace tev::service {

using NodeMode = std::string;   // "cluster" or "standalone"
using NodeType = std::string;   // the configured node type, "server" by default
using NetIfType = std::string;  // "data", "control", "inbound", "outbound" or "management"

// Life-cycle state of one service on one node; carried as a 64-bit integer on the wire.
enum class ServiceState : std::int64_t {
  kNotLoaded = 0,  // opening or constructing the library failed
  kLoaded = 1,     // object made; Init has not succeeded (yet)
  kStopped = 2,    // initialised and ready to start, or stopped after running
  kStarting = 3,   // a start or configuration update is in progress
  kRunning = 4,
  kError = 5,      // a start, stop or configuration operation failed, or a runtime error came in
};

struct Build {
  std::uint64_t Number = 0;
  std::uint64_t Suffix = 0;
};

struct Version {
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::optional<::tev::service::Build> Build;

  // "v1.2", "v1.2.7" (suffix 0) or "v1.2.7-3".
  std::string ToString() const {
    std::string text = "v" + std::to_string(Major) + "." + std::to_string(Minor);
    if (Build) {
      text += "." + std::to_string(Build->Number);
      if (Build->Suffix != 0) text += "-" + std::to_string(Build->Suffix);
    }
    return text;
  }

  // Against `target`: 1 when this version is greater, 2 when smaller, 3 when equal. A version with
  // a build is greater than the same major.minor without one.
  int Compare(const Version& target) const {
    auto order = [](std::uint64_t a, std::uint64_t b) { return a > b ? 1 : a < b ? 2 : 3; };
    if (int c = order(Major, target.Major); c != 3) return c;
    if (int c = order(Minor, target.Minor); c != 3) return c;
    if (!Build || !target.Build) {
      if (Build) return 1;
      if (target.Build) return 2;
      return 3;
    }
    if (int c = order(Build->Number, target.Build->Number); c != 3) return c;
    return order(Build->Suffix, target.Build->Suffix);
  }
};

struct Interface {
  std::string Ip;
  std::vector<NetIfType> Tags;
};

struct Ipmi {
  std::string Ip;
  std::string Username;
  std::string Key;
};

struct Management {
  std::string Hostname;
  std::string Ip;
};

struct DeviceInfo {
  std::string SerialNumber;
  std::string Vendor;
  std::string Model;
};

// Processor count, total memory in bytes, disk size in bytes.
struct DeviceParam {
  std::int64_t CpuCore = 0;
  std::int64_t Memory = 0;
  std::int64_t Disk = 0;
};

namespace common {

// The node's description; each optional block is absent when not configured or unknown.
struct NodeInfo {
  NodeMode Mode;
  std::map<std::string, ::tev::service::Interface> Interfaces;
  std::optional<::tev::service::Ipmi> Ipmi;
  std::optional<::tev::service::Management> Management;
  std::optional<::tev::service::DeviceInfo> DeviceInfo;
  std::optional<::tev::service::DeviceParam> DeviceParam;
};

}  // namespace common

// One item of shared data: whatever the publishing service puts in (std::any), read back by the
// consumer with std::any_cast to the type the publisher documents. The node never looks inside.
using SharedValue = std::any;
// A stream of shared values, fed and closed by the publishing service.
using SharedValueStream = ChannelPtr<SharedValue>;

}  // namespace tev::service
