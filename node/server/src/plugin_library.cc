#include "node/server/plugin_library.h"

#include <dlfcn.h>

#include <cstdint>
#include <map>
#include <mutex>

#include "tev/util/gotext.h"

namespace tev::node {

Result<void> ValidServiceName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail("invalid service name " + tev::util::Quote(name));
  }
  return {};
}

Result<tev::service::NewTEVServiceFn> OpenServicePlugin(const std::filesystem::path& path) {
  static std::mutex mu;
  static std::map<std::string, void*> open;  // never closed
  std::lock_guard lock(mu);

  void*& handle = open[path.string()];
  if (handle == nullptr) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      open.erase(path.string());
      return Fail(why ? why : "cannot open " + path.string());
    }
  }
  void* entry = dlsym(handle, tev::service::kEntryPointSymbol);
  if (entry == nullptr) {
    return Fail(std::string("plugin: symbol ") + tev::service::kEntryPointSymbol + " not found in plugin " +
                path.string());
  }
  // Without the exported contract version we cannot know what NewTEVService returns.
  const auto* abi = static_cast<const std::uint32_t*>(dlsym(handle, tev::service::kABIVersionSymbol));
  if (abi == nullptr || *abi != tev::service::kServiceABIVersion) return Fail("init TEVService failed");
  return reinterpret_cast<tev::service::NewTEVServiceFn>(entry);
}

}  // namespace tev::node
