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

// Opens `path` and returns its NewTEVService. Errors: the platform's opening error; "plugin:
// symbol NewTEVService not found in plugin <path>"; "init TEVService failed" when the library was
// built against another contract version.
Result<tev::service::NewTEVServiceFn> OpenServicePlugin(const std::filesystem::path& path);

}  // namespace tev::node
