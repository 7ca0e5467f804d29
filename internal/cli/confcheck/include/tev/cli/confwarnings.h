// What "config check" warns about: things the daemon starts with but an operator most likely did
// not mean. Kept apart from the start checks, which decide whether the daemon starts at all.
//
// Pure apart from reading and stat-ing the file; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tev/nodeconfig/conf.h"

namespace tev::cli::confcheck {

// One text per warning, in this order:
// - every key of the file that the daemon does not read, with the nearest known key of the same
//   section when one is close ("cli.grpcc: unknown key; did you mean cli.grpc?");
// - a cli.grpc that is not a loopback address;
// - a file holding dbs.*.password or dbs.ts.token that users other than root can read.
// `file` is the file `conf` was loaded from; a file that cannot be read again gives no key warnings.
std::vector<std::string> Warnings(const std::filesystem::path& file, const nodeconfig::Conf& conf);

// The keys of a YAML file that a record with these fields does not read, as warning texts (the first
// part of Warnings, for any record type's fields).
std::vector<std::string> UnknownKeys(const std::string& yaml, const std::vector<const config::FieldInfo*>& fields);

}  // namespace tev::cli::confcheck
