// Host figures the node reports about itself: file-system space, processor count, memory and the
// names of the network interfaces. Stateless functions, safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tev/util/err.h"

namespace tev::node {

struct DiskSpace {
  std::uint64_t available = 0;  // bytes an unprivileged user may still write
  std::uint64_t total = 0;      // size of the file system in bytes
};

// Space of the file system holding `path`.
Result<DiskSpace> DiskSpaceOf(const std::filesystem::path& path);

// Space of the file system holding the working directory.
Result<DiskSpace> GetAvailableAndTotalDiskSpace();

// Logical processors the host reports.
Result<std::int64_t> CpuCount();

// Total memory of the host in bytes.
Result<std::int64_t> TotalMemory();

// Names of the host's network interfaces.
Result<std::vector<std::string>> NetInterfaceNames();

}  // namespace tev::node
