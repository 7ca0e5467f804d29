// Where tevsnctl finds the node: environment overrides of its file locations, the remembered
// endpoint file, a key looked up in the node's YAML configuration, and the normalisation of local
// addresses. Stateless functions, safe from any thread; Save is not atomic against a concurrent Save
// of the same path beyond the atomic replacement of the file itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tev/util/err.h"

namespace tev::cli::endpoint {

// The variable's value when it is set and not blank (used unchanged), else def.
std::string RuntimePath(const char* variable, std::string def);
// {the variable's value} when it is set and not blank, else defs.
std::vector<std::string> ConfigPaths(const char* variable, std::vector<std::string> defs);

// The remembered endpoint without surrounding white space; a missing file gives "".
Result<std::string> LoadSaved(const std::filesystem::path& path);
// Writes the trimmed value and a newline (file 0600, missing parent directories 0700). A blank
// value writes nothing.
Result<void> Save(const std::filesystem::path& path, std::string_view value);

// ":52767" -> "127.0.0.1:52767", "localhost:52767" -> "127.0.0.1:52767"; anything else trimmed.
std::string NormalizeLocal(std::string_view value);

struct Lookup {
  std::string value;
  bool found = false;
};
// The first file of paths that holds the key path (a mapping at each level, a scalar at the end).
// Missing files are skipped; unreadable or unparsable files fail.
Result<Lookup> LookupYAMLString(const std::vector<std::string>& paths, const std::vector<std::string>& keys);

}  // namespace tev::cli::endpoint
