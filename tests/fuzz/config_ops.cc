// The node's stored configuration: the input is the content of a service's ".ops" file and, after
// "\n--\n", the text of its ".conf" file. Stored ops that decode must come back unchanged after
// the node writes them itself; the configuration text is stored and read back byte for byte.
// The node lives in a scratch root for the whole run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_util.h"
#include "tev/log/log.h"
#include "tev/server/server.h"

namespace {

constexpr const char kService[] = "fuzzsvc";

std::shared_ptr<tev::node::TEVNode> MakeNode() {
  const auto paths = tev::Paths::UnderRoot(tev::fuzz::ScratchDir::Get());
  for (const auto& dir : {paths.config_dir, paths.services_dir, paths.log_dir}) std::filesystem::create_directories(dir);
  tev::log::SetPaths(paths);
  auto conf = std::make_shared<tev::node::Conf>();
  conf->General.Mode = "standalone";
  conf->General.Type = "server";
  conf->Service.ConfigFileMode = 0640;
  conf->Log.RLog = {"runtime.log", "error"};
  auto node = tev::node::TEVNode::Init(conf, paths, nullptr);
  if (!node) std::abort();
  return *node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<tev::node::TEVNode> node = MakeNode();
  const auto parts = tev::fuzz::SplitInput(std::string_view(reinterpret_cast<const char*>(data), size), 2);
  const auto& dir = node->paths().config_dir;

  if (!tev::fuzz::WriteAll(dir / (std::string(kService) + ".ops"), parts[0])) return 0;
  if (auto ops = node->getServiceConfigOps(kService)) {
    if (!node->setServiceConfigOps(kService, *ops)) tev::fuzz::Violated("decoded ops cannot be stored");
    auto again = node->getServiceConfigOps(kService);
    if (!again || *again != *ops) tev::fuzz::Violated("stored ops read back differently");
  }

  const std::string text(parts[1]);
  node->setServiceConfig(kService, text);
  auto stored = node->getServiceConfig(kService);
  if (!stored || *stored != text) tev::fuzz::Violated("stored configuration text read back differently");
  return 0;
}
