// The configuration loader: the first byte picks YAML, JSON or TOML, the rest is the document. A
// document that parses is decoded into the node's record, written back in its format (which must
// read back and write the same bytes again: Save must never produce a file Init cannot load) and,
// as YAML with the node forced standalone (so no certificate path from the input is opened), run
// through the node's full load and validation from a scratch directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "tev/config/format.h"
#include "tev/config/loader.h"
#include "tev/nodeconfig/conf.h"
#include "tev/nodeconfig/nodeconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace config = tev::config;
  if (size == 0) return 0;
  const auto type = static_cast<config::FileType>(data[0] % 3);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto tree = config::ParseDocument(type, text);
  if (!tree) return 0;

  tev::nodeconfig::Conf conf;
  (void)config::Decode(config::Value(*tree), &conf);

  if (auto written = config::FormatDocument(type, *tree)) {
    auto reread = config::ParseDocument(type, *written);
    if (!reread) tev::fuzz::Violated("a written configuration does not parse again");
    auto rewritten = config::FormatDocument(type, *reread);
    if (!rewritten || *rewritten != *written) tev::fuzz::Violated("writing a re-read configuration changes it");
  }

  if (!config::detail::SetDeepValue(*tree, "general.mode", config::Value(std::string("standalone")))) return 0;
  auto yaml = config::FormatDocument(config::FileType::YAML, *tree);
  if (!yaml) return 0;
  const auto& dir = tev::fuzz::ScratchDir::Get();
  if (!tev::fuzz::WriteAll(dir / tev::nodeconfig::kConfigFileName, *yaml)) return 0;
  (void)tev::nodeconfig::Load({dir.string()}, []() -> tev::Result<std::string> { return std::string("fuzz-host"); });
  return 0;
}
