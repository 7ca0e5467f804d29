/*
 * Looks for a named file in a list of directories, reads and parses it into a tree, and supplies
 * helpers that change one key of such a tree and write bytes back to disk. FindAndParse passes the
 * first file it can read to ParseDocument and returns the tree with the index of its directory.
 * SetDeepValue and WriteConfigFile work on their own, one on a tree and one on a path. Failures
 * come back as Result errors, and the constants here let a caller tell them apart with Is.
 */
#include "tev/config/loader.h"

#include <filesystem>
#include <optional>

#include "tev/util/atomic_file.h"

namespace tev::config {

const Err ErrConfigFileNameEmpty = Err::Sentinel("config file name is empty");
const Err ErrConfigFilePathEmpty = Err::Sentinel("config file path is empty");
const Err ErrConfigFileNotFound = Err::Sentinel("config file not found");
const Err ErrConfigFileTypeNotSupported = Err::Sentinel("config file type not supported");
const Err ErrConfigFileFormatInvalid = Err::Sentinel("config file format invalid");
const Err ErrConfigMaxDepthExceeded = Err::Sentinel("config max depth exceeded");
const Err ErrConfigFileTooLarge = Err::Sentinel("config file too large");

namespace detail {

std::string JoinFile(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Walks the parts before the last dot, then stores the value under the last part, replacing what
// was there. "x.y.z" on an empty tree creates x and y as maps and stores z in y. A new section is
// empty, so nothing below it can block the walk: a call that fails has added nothing.
Result<void> SetDeepValue(Map& tree, std::string_view key, Value value) {
  Map* section = &tree;
  std::size_t start = 0;
  for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', start)) {
    const std::string part(key.substr(start, dot - start));
    start = dot + 1;
    auto it = section->find(part);
    if (it == section->end()) it = section->emplace(part, Map{}).first;
    section = it->second.AsMap();
    if (section == nullptr) return Fail(Err("cannot traverse key '" + part + "': value is not a map"));
  }
  (*section)[std::string(key.substr(start))] = std::move(value);
  return {};
}

Result<void> WriteConfigFile(const std::string& path, const std::string& bytes) {
  // Replacing a symbolic link would turn it into a plain file: write where it points instead.
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(target, ec)) {
    const auto resolved = std::filesystem::canonical(target, ec);
    if (!ec) target = resolved;
  }
  if (auto r = util::WriteFileAtomic(target, bytes, 0644); !r) {
    return Fail(Err::Wrap("failed to write config file to " + path + ": " + r.error().message(), r.error()));
  }
  return {};
}

}  // namespace detail

Result<FoundFile> FindAndParse(const std::string& name, FileType type,
                               const std::vector<std::string>& paths) {
  if (name.empty()) return Fail(ErrConfigFileNameEmpty);
  if (paths.empty()) return Fail(ErrConfigFilePathEmpty);
  FoundFile found;
  std::optional<std::string> content;
  for (std::size_t i = 0; i < paths.size() && !content; ++i) {
    const std::string path = detail::JoinFile(paths[i], name);
    // Any read failure (missing, no permission, a directory in its place) means: look further.
    auto read = tev::util::ReadWholeFile(path, kMaxConfigFileBytes);
    // A file that is too large ends the search, so that one in a later directory does not silently
    // take its place.
    if (!read && read.error().Is(tev::util::ErrFileTooLarge())) {
      return Fail(Err::Wrap(ErrConfigFileTooLarge.message() + ": " + path + " is larger than " +
                                std::to_string(kMaxConfigFileBytes) + " bytes",
                            ErrConfigFileTooLarge));
    }
    if (read) {
      content = std::move(*read);
      found.path_index = static_cast<int>(i);
    }
  }
  if (!content) return Fail(ErrConfigFileNotFound);
  // path_index was set together with content, so this rebuilds the path that was read. A parse
  // failure is returned without trying later directories.
  auto tree = ParseDocument(type, *content, detail::JoinFile(paths[found.path_index], name));
  if (!tree) return Fail(tree.error());
  found.tree = std::move(*tree);
  return found;
}

}  // namespace tev::config
