// Opening plugin libraries and resolving their entry point. A library once opened stays open for
// the life of the process (its code may still run on abandoned plugin threads), so opening the
// same path again reuses it.
//
// Thread-safe: the table of open libraries is guarded by an internal mutex.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tev/service/servicenode.h"
#include "tev/util/err.h"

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

// Checks `path` (CheckPluginFile), opens it and returns its NewTEVService. Errors: those of the
// check; the platform's opening error; "plugin: symbol NewTEVService not found in plugin <path>";
// "init TEVService failed" when the library was built against another contract version.
Result<tev::service::NewTEVServiceFn> OpenServicePlugin(const std::filesystem::path& path);

}  // namespace tev::node
