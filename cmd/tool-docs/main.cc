// tev-tool-docs OUTDIR: writes the manual pages and the bash and zsh completion scripts of tevsncli
// and tevsnctl under OUTDIR (man/man1, bash-completion/completions, zsh/vendor-completions), each
// generated from the tool's own command tree. Run by the build (target tev_tool_docs).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tev/cli/docs.h"
#include "tev/cli/tevsnctl.h"
#include "tev/tevsncli/tevsncli.h"

namespace {

namespace fs = std::filesystem;
using tev::cli::docs::Kind;

bool Write(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "tev-tool-docs: cannot write " << path.string() << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tev-tool-docs OUTDIR\n";
    return 2;
  }
  const fs::path out = argv[1];
  struct Tool {
    const char* name;
    std::string (*document)(Kind, const tev::Paths&);
  };
  const Tool tools[] = {{"tevsncli", &tev::tevsncli::Document}, {"tevsnctl", &tev::cli::tevsnctl::Document}};
  bool ok = true;
  for (const Tool& tool : tools) {
    const std::string name = tool.name;
    const tev::Paths paths = tev::Paths::System();
    ok = Write(out / "man/man1" / (name + ".1"), tool.document(Kind::kMan, paths)) && ok;
    ok = Write(out / "bash-completion/completions" / name, tool.document(Kind::kBash, paths)) && ok;
    ok = Write(out / "zsh/vendor-completions" / ("_" + name), tool.document(Kind::kZsh, paths)) && ok;
  }
  return ok ? 0 : 1;
}
