/*
 * Limits the growth of a log file by counting each entry's bytes before it is written and moving
 * the file along a numbered chain when the entry would not fit. Creation and a completed rotation
 * both end in Activate, which makes sure the file exists and takes its size as the new count. Fire
 * updates that count without a lock, so calls to it must not overlap.
 */
#include "rotate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "file_writer.h"

namespace tev::log {
namespace {

std::filesystem::path Rotated(const std::filesystem::path& p, std::int64_t k) {
  return p.string() + ".rotated-" + std::to_string(k);
}

}  // namespace

RotateHook::~RotateHook() = default;

Result<std::shared_ptr<RotateHook>> RotateHook::New(RotateConf conf, const LogObject* file_logger) {
  std::shared_ptr<RotateHook> hook(new RotateHook(std::move(conf), file_logger));
  if (auto r = hook->Activate(); !r) return std::unexpected(r.error());
  return hook;
}

Result<void> RotateHook::Activate() {
  const std::string path = conf_.FilePath.string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, conf_.Mode);
  if (fd < 0) {
    const Err cause(PathErrorText("open", conf_.FilePath, errno));
    return Fail(Err::Wrap(fmt::format("could not open or create log file {}: {} ", path, cause.message()), cause));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The text is built before close, which may overwrite errno.
    const Err cause(PathErrorText("stat", conf_.FilePath, errno));
    ::close(fd);
    return Fail(Err::Wrap(fmt::format("could not get log file size {}: {} ", path, cause.message()), cause));
  }
  // Entries go through the stream's own writer; holding the file open between rotations would
  // only cost a descriptor per stream of every service.
  ::close(fd);
  active_ = true;
  size_ = st.st_size;
  return {};
}

Result<void> RotateHook::Fire(const Entry& entry) {
  const auto n = static_cast<std::int64_t>(owner_->formatter().Format(entry).size());
  if (conf_.MaxLogFileSize == 0) return {};
  // With a limit of 100 and size_ at 90, an entry of 10 bytes still fits and the next one rotates.
  // An entry longer than the limit also rotates, then goes whole into the fresh file.
  if (conf_.MaxLogFileSize < size_ + n) {
    if (auto r = Rotate(); !r) {
      return Fail(Err::Wrap(fmt::format("could not rotate log files: {} ", r.error().message()), r.error()));
    }
  }
  size_ += n;
  return {};
}

Result<void> RotateHook::Rotate() {
  std::lock_guard lock(m_);
  const std::filesystem::path& p = conf_.FilePath;
  if (!active_) {
    // A failed rotation left the file closed; Go reports closing it again this way.
    const Err cause(fmt::format("close {}: file already closed", p.string()));
    return Fail(Err::Wrap(fmt::format("file {} already closed: {} ", p.string(), cause.message()), cause));
  }
  // Stays false until Activate succeeds, so after a failure further rotations stop at the check
  // above instead of shifting the files again.
  active_ = false;
  const std::int64_t n = conf_.MaxRotateFileNum;
  // Goes from the oldest file to the newest, so no rename overwrites a file still to be moved.
  // With n = 3 it deletes rotated-2, then moves 1 to 2, 0 to 1 and the live file to 0. With n = 0
  // the only step, k = -1, deletes the live file and no history is kept.
  for (std::int64_t k = n - 1; k >= -1; --k) {
    const std::filesystem::path name = k == -1 ? p : Rotated(p, k);
    if (k + 1 == n) {
      ::unlink(name.c_str());  // a missing file is fine
      continue;
    }
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) continue;
    const std::filesystem::path next = Rotated(p, k + 1);
    if (::rename(name.c_str(), next.c_str()) != 0) {
      const Err cause(fmt::format("rename {} {}: {}", name.string(), next.string(),
                                  ErrnoText(errno)));
      return Fail(Err::Wrap(
          fmt::format("could not rename {} to {}: {} ", name.string(), next.string(), cause.message()), cause));
    }
  }
  return Activate();
}

}  // namespace tev::log
