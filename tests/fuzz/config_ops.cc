// The node's stored configuration (StoredConfig, which the node keeps its files with): the input
// is the content of a service's ".ops" file and, after "\n--\n", the text of its ".conf" file.
// Stored ops that decode must come back unchanged after they are written again; the configuration
// text is stored and read back byte for byte. The files live in a scratch root for the whole run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_util.h"
#include "tev/log/log.h"
#include "tev/server/stored_config.h"
#include "tev/util/paths.h"

namespace {

constexpr const char kService[] = "fuzzsvc";

std::filesystem::path ConfigDir() {
  const auto paths = tev::Paths::UnderRoot(tev::fuzz::ScratchDir::Get());
  for (const auto& dir : {paths.config_dir, paths.log_dir}) std::filesystem::create_directories(dir);
  tev::log::SetPaths(paths);
  return paths.config_dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = ConfigDir();
  static const tev::node::StoredConfig stored(dir, 0640);
  const auto parts = tev::fuzz::SplitInput(std::string_view(reinterpret_cast<const char*>(data), size), 2);

  if (!tev::fuzz::WriteAll(dir / (std::string(kService) + ".ops"), parts[0])) return 0;
  if (auto ops = stored.ReadOps(kService); ops && *ops) {
    if (!stored.WriteOps(kService, **ops)) tev::fuzz::Violated("decoded ops cannot be stored");
    auto again = stored.ReadOps(kService);
    if (!again || !*again || **again != **ops) tev::fuzz::Violated("stored ops read back differently");
  }

  const std::string text(parts[1]);
  if (!stored.WriteConfig(kService, text)) tev::fuzz::Violated("configuration text cannot be stored");
  auto back = stored.ReadConfig(kService);
  if (!back || *back != text) tev::fuzz::Violated("stored configuration text read back differently");
  return 0;
}
