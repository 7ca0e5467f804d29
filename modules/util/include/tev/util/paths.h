// The fixed system locations of the node, in one place. Code never spells these paths itself:
// it takes them from a Paths value, which tests build over a temporary directory.
#pragma once

#include <filesystem>

namespace tev {

struct Paths {
  std::filesystem::path config_dir = "/etc/tev/servicenode/config";        // tev.conf, N.conf, N.ops
  std::filesystem::path local_config_dir = "config";                       // ./config, relative to cwd
  std::filesystem::path cert_dir = "/etc/tev/servicenode/cert";
  std::filesystem::path services_dir = "/usr/local/tev/servicenode/services";
  std::filesystem::path host_program = "/usr/sbin/tevsnhost";  // plugin host of isolated services
  std::filesystem::path log_root = "/var/log/tev";
  std::filesystem::path log_dir = "/var/log/tev/servicenode";
  std::filesystem::path tevsnctl_endpoint_file = "/var/run/tev/tevsnctl.endpoint";

  // The system defaults, as a daemon on a real server uses them.
  static const Paths& System();
  // Every location under `root` (root/etc/tev/..., root/var/log/tev/...), for tests.
  static Paths UnderRoot(const std::filesystem::path& root);
};

}  // namespace tev
