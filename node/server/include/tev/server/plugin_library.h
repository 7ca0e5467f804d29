// Opening plugin libraries and resolving their entry point. A library once opened stays open for
// the life of the process (its code may still run on abandoned plugin threads), so opening the
// same path again reuses it, until a reload reads a new file under the path and adopts it.
//
// Thread-safe: the table of open libraries is guarded by an internal mutex.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tev/service/servicenode.h"
#include "tev/util/err.h"
#include "tev/util/fd.h"

namespace tev::node {

// Refuses a service name that cannot name a file inside the node's directories: empty, "." or
// "..", or containing "/" or a NUL byte.
Result<void> ValidServiceName(std::string_view name);

// Refuses a plugin file before anything of it is mapped: one that is not a regular file (a
// symbolic link to one is followed; opening a FIFO would block for good), one that a user other
// than root or the daemon's own could swap under a root daemon (owned by another user, writable by
// other users or by a group other than root's; the same for the link's target and every directory
// on the way to either, sticky directories excepted for write access), and one that is not a
// complete ELF shared object for this machine (touching a page past the end of
// a truncated file kills the process with SIGBUS). The errors name the file.
Result<void> CheckPluginFile(const std::filesystem::path& path);

// The contract version a plugin exports (null when it exports none) against the node's own. The
// error begins "init TEVService failed: " and says why: no version, or "plugin contract 0x... differs
// from the node's 0x... (built against another SDK release or compiler)".
Result<void> CheckContract(const std::uint32_t* version);

// Opens the file at `path` read-only and makes CheckPluginFile's checks (with its errors) on the
// file as opened, so the descriptor is of the file that passed them: what a plugin host of the
// service is started from, whatever is put under the path later.
Result<tev::util::UniqueFd> OpenPluginFile(const std::filesystem::path& path);

// The NewTEVService of the plugin file open as `fd` (OpenPluginFile's, passed to a plugin host),
// opened through that descriptor and not registered for reuse; the errors are those of
// OpenServicePlugin after its check, naming `path`.
Result<tev::service::NewTEVServiceFn> OpenServicePluginAt(int fd, const std::filesystem::path& path);

// Checks `path` (CheckPluginFile), opens it and returns its NewTEVService. Errors: those of the
// check; the platform's opening error; "plugin: symbol NewTEVService not found in plugin <path>";
// those of CheckContract.
Result<tev::service::NewTEVServiceFn> OpenServicePlugin(const std::filesystem::path& path);

// Which file a library was read from.
struct PluginFileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeSec = 0, mtimeNsec = 0;
  bool valid() const { return ino != 0; }
  bool operator==(const PluginFileId&) const = default;
};

// A library read for a reload, with its entry point.
struct PluginImage {
  tev::service::NewTEVServiceFn entry = nullptr;
  void* handle = nullptr;
  PluginFileId id;
};

// Reads the file at `path` as it is now, with the same checks and errors as OpenServicePlugin:
// a file other than the one open under the path is opened anew (through a descriptor of its own,
// kept open like the library); the same file gives the library already open; the same file
// written over in place is refused. OpenServicePlugin goes on returning the library it returned
// before until AdoptServicePlugin.
Result<PluginImage> ReadServicePlugin(const std::filesystem::path& path);
// Makes `image` the library that later loads of `path` reuse.
void AdoptServicePlugin(const std::filesystem::path& path, const PluginImage& image);
// The entry point of the library open under `path`, without reading the file again (a reload
// going back to the previous plugin after the new one failed).
Result<tev::service::NewTEVServiceFn> LoadedServicePlugin(const std::filesystem::path& path);

}  // namespace tev::node
