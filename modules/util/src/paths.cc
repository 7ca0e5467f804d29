/*
 * Supplies the system's standard paths and a copy relocated beneath another root, leaving the
 * shared instance unchanged.
 */
#include "tev/util/paths.h"

namespace tev {

const Paths& Paths::System() {
  static const Paths paths;
  return paths;
}

Paths Paths::UnderRoot(const std::filesystem::path& root) {
  const Paths& sys = System();
  // Joining an absolute path would discard root, so its leading slash is dropped first.
  auto under = [&](const std::filesystem::path& p) { return root / p.relative_path(); };
  Paths p;
  p.config_dir = under(sys.config_dir);
  p.local_config_dir = root / "config";
  p.cert_dir = under(sys.cert_dir);
  p.services_dir = under(sys.services_dir);
  p.log_root = under(sys.log_root);
  p.log_dir = under(sys.log_dir);
  p.tevsnctl_endpoint_file = under(sys.tevsnctl_endpoint_file);
  return p;
}

}  // namespace tev
