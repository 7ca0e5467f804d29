#include "tev/daemon/open_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tev::daemon {

Result<OpenFilesLimit> RaiseOpenFilesLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(std::string("getrlimit: ") + std::strerror(errno));
  OpenFilesLimit out{lim.rlim_cur, lim.rlim_cur};
  if (lim.rlim_cur == lim.rlim_max) return out;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(std::string("setrlimit: ") + std::strerror(errno));
  out.after = lim.rlim_cur;
  return out;
}

DescriptorReserve::DescriptorReserve(std::size_t count) {
  fds_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fds_.push_back(fd);
  }
}

DescriptorReserve::~DescriptorReserve() { Release(); }

void DescriptorReserve::Release() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

}  // namespace tev::daemon
