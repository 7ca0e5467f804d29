#include "tev/cli/endpoint.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <yaml-cpp/yaml.h>

#include "tev/cli/text.h"
#include "tev/util/atomic_file.h"
#include "tev/util/gotext.h"

namespace tev::cli::endpoint {
namespace {

// Returns the untrimmed pointer from getenv, which a later change of the environment may
// invalidate, so callers copy it into a string at once.
const char* NonBlankEnv(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || tev::util::TrimSpace(value).empty()) return nullptr;
  return value;
}

// Like mkdir -p with the given mode for every directory it creates.
Result<void> MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  // A bare file name has an empty parent path, meaning the current directory, so there is nothing
  // to create.
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir " + dir.string() + ": not a directory");
  }
  // Parents are created first. The comparison ends the recursion at the root, whose parent is
  // itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto made = MakeDirs(dir.parent_path(), mode); !made) return made;
  }
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    std::string text = std::strerror(errno);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Fail("mkdir " + dir.string() + ": " + text);
  }
  return {};
}

// Descends one key per level, with at as the index of the next key. The first matching key
// decides: a later duplicate is not tried, even if the first leads to a mapping instead of a
// scalar.
Lookup LookupNode(const YAML::Node& node, const std::vector<std::string>& keys, std::size_t at) {
  if (at == keys.size()) {
    if (node.IsScalar()) return {tev::util::TrimSpace(node.Scalar()), true};
    return {};
  }
  if (!node.IsMap()) return {};
  for (const auto& pair : node) {
    if (pair.first.IsScalar() && pair.first.Scalar() == keys[at]) return LookupNode(pair.second, keys, at + 1);
  }
  return {};
}

}  // namespace

std::string RuntimePath(const char* variable, std::string def) {
  const char* value = NonBlankEnv(variable);
  return value != nullptr ? std::string(value) : def;
}

std::vector<std::string> ConfigPaths(const char* variable, std::vector<std::string> defs) {
  const char* value = NonBlankEnv(variable);
  // The variable replaces the whole default list with a single path; its value is not split.
  if (value != nullptr) return {std::string(value)};
  return defs;
}

Result<std::string> LoadSaved(const std::filesystem::path& path) {
  auto data = ReadFile(path);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return std::string();
    return std::unexpected(data.error());
  }
  return tev::util::TrimSpace(*data);
}

Result<void> Save(const std::filesystem::path& path, std::string_view value) {
  std::string text = tev::util::TrimSpace(value);
  if (text.empty()) return {};
  if (auto made = MakeDirs(path.parent_path(), 0700); !made) return made;
  // Private whatever was there before: a file of another mode, or a link to one, is replaced.
  return util::WriteFileAtomicExactMode(path, text + "\n", 0600);
}

std::string NormalizeLocal(std::string_view value) {
  std::string text = tev::util::TrimSpace(value);
  if (text.rfind(":", 0) == 0) return "127.0.0.1" + text;
  // The prefix "localhost:" is 10 characters long, so substr(10) keeps just the port text.
  if (text.rfind("localhost:", 0) == 0) return "127.0.0.1:" + text.substr(10);
  return text;
}

Result<Lookup> LookupYAMLString(const std::vector<std::string>& paths, const std::vector<std::string>& keys) {
  for (const std::string& path : paths) {
    auto data = ReadFile(path);
    if (!data) {
      // Only a missing file lets the search go on; another read error stops it, even if a later
      // file holds the key.
      if (data.error().Is(ErrNotExist())) continue;
      return std::unexpected(data.error());
    }
    YAML::Node doc;
    try {
      doc = YAML::Load(*data);
    } catch (const YAML::Exception& e) {
      return Fail("parse " + path + ": " + e.what());
    }
    Lookup found = LookupNode(doc, keys, 0);
    if (found.found) return found;
  }
  return Lookup{};
}

}  // namespace tev::cli::endpoint
