// Open-file descriptors of the daemon. Every plugin may open files and sockets of its own, and the
// service manager's default soft limit (1024) is far below what a node with many services needs:
// RaiseOpenFilesLimit lifts the soft limit to the hard one at start.
//
// DescriptorReserve keeps a few descriptors aside while the services load, so that when plugins
// take every descriptor there is, the gRPC layer still gets the ones it needs at start (its event
// descriptors, the listener) instead of the process aborting before it is ready.
//
// Thread-safety: RaiseOpenFilesLimit changes a process-wide limit; call it at start. A
// DescriptorReserve is owned by one thread.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <vector>

#include "tev/util/err.h"

namespace tev::daemon {

struct OpenFilesLimit {
  rlim_t before = 0;  // soft limit found
  rlim_t after = 0;   // soft limit now
};

// Sets the soft RLIMIT_NOFILE to the hard one. Fails with the system's reason (the limit is
// then unchanged).
Result<OpenFilesLimit> RaiseOpenFilesLimit();

class DescriptorReserve {
 public:
  // Opens up to `count` descriptors (fewer when the process has no more).
  explicit DescriptorReserve(std::size_t count);
  ~DescriptorReserve();  // releases
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  std::size_t held() const { return fds_.size(); }
  // Closes them all, for whatever comes next to use.
  void Release();

 private:
  std::vector<int> fds_;
};

}  // namespace tev::daemon
