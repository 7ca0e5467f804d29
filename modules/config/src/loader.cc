#include "tev/config/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace tev::config {

const Err ErrConfigFileNameEmpty = Err::Sentinel("config file name is empty");
const Err ErrConfigFilePathEmpty = Err::Sentinel("config file path is empty");
const Err ErrConfigFileNotFound = Err::Sentinel("config file not found");
const Err ErrConfigFileTypeNotSupported = Err::Sentinel("config file type not supported");
const Err ErrConfigFileFormatInvalid = Err::Sentinel("config file format invalid");
const Err ErrConfigMaxDepthExceeded = Err::Sentinel("config max depth exceeded");

namespace {

// The whole file, or nothing when it cannot be read for any reason (missing, no permission, a
// directory in its place).
std::optional<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::string JoinFile(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

Result<FoundFile> FindAndParse(const std::string& name, FileType type,
                               const std::vector<std::string>& paths) {
  if (name.empty()) return Fail(ErrConfigFileNameEmpty);
  if (paths.empty()) return Fail(ErrConfigFilePathEmpty);
  FoundFile found;
  std::optional<std::string> content;
  for (std::size_t i = 0; i < paths.size() && !content; ++i) {
    content = ReadWholeFile(JoinFile(paths[i], name));
    if (content) found.path_index = static_cast<int>(i);
  }
  if (!content) return Fail(ErrConfigFileNotFound);
  auto tree = ParseDocument(type, *content, JoinFile(paths[found.path_index], name));
  if (!tree) return Fail(tree.error());
  found.tree = std::move(*tree);
  return found;
}

}  // namespace tev::config
