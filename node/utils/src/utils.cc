/*
 * Reads disk, processor, memory and interface figures from the operating system afresh on each
 * call. Failures come back as error Results. The working-directory query finds its path first,
 * then relies on DiskSpaceOf and puts its own context before the cause.
 */
#include "tev/node/utils.h"

#include <net/if.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tev::node {
namespace {

Err ErrnoErr(int err) { return Err(std::strerror(err)); }

}  // namespace

Result<DiskSpace> DiskSpaceOf(const std::filesystem::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return Fail(ErrnoErr(errno));
  // Block counts are in units of f_frsize, not f_bsize; 1000 blocks of 4096 give 4096000 bytes.
  // Widening first keeps the product in 64 bits.
  return DiskSpace{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                   static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

Result<DiskSpace> GetAvailableAndTotalDiskSpace() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    Err cause(ec.message());
    return Fail(Err::Wrap("could not get current working directory, err=" + cause.message(), cause));
  }
  auto space = DiskSpaceOf(cwd);
  if (!space) {
    return Fail(Err::Wrap("failed to stat current working directory, err=" + space.error().message(),
                          space.error()));
  }
  return space;
}

Result<std::int64_t> CpuCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return Fail(Err("processor count unavailable"));
  return static_cast<std::int64_t>(n);
}

Result<std::int64_t> TotalMemory() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return Fail(ErrnoErr(errno));
  // totalram counts units of mem_unit bytes, so it needs scaling.
  return static_cast<std::int64_t>(info.totalram) * info.mem_unit;
}

Result<std::vector<std::string>> NetInterfaceNames() {
  std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> list(if_nameindex(), &if_freenameindex);
  if (!list) return Fail(ErrnoErr(errno));
  std::vector<std::string> names;
  // The array ends with an entry of index 0 and null name. Names are copied because the list is
  // freed on return.
  for (auto* it = list.get(); it->if_index != 0 || it->if_name != nullptr; ++it) {
    if (it->if_name == nullptr) break;
    names.emplace_back(it->if_name);
  }
  return names;
}

}  // namespace tev::node
