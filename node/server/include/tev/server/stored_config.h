// StoredConfig owns the files in which the node keeps each service's configuration across
// restarts, in one directory:
//   <name>.conf  the configuration text exactly as received (no encoding, no newline added);
//   <name>.ops   the config ops: one compact JSON object, op identifier -> parameter, members
//                sorted, in Go's byte form (<, >, &, U+2028, U+2029 escaped; bad UTF-8 replaced).
// Both are replaced atomically, so a crash leaves the old or the new content, never a truncated
// file; a new file gets the configured mode, an existing one keeps its own. An .ops file that
// cannot be decoded counts as no ops; before it is first rewritten it is kept beside as
// <name>.ops.bad-<UTC time>, so a hand edit gone wrong is never lost. A name that cannot be a file
// name (empty, ".", "..", containing "/" or NUL) is refused and nothing is touched.
//
// Only the keeping aside is logged here; the node logs the failures it is given in its own words.
//
// Thread-safety: const after construction; every method may be called from any thread. Callers
// serialise the writes of one service (the node does so under the record's write lock).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

#include "tev/util/err.h"

namespace tev::node {

class StoredConfig {
 public:
  using Ops = std::map<std::string, std::string>;

  StoredConfig(std::filesystem::path dir, mode_t createMode) : dir_(std::move(dir)), mode_(createMode) {}

  Result<void> WriteConfig(const std::string& name, const std::string& text) const;
  // Any failure to read means no stored configuration; an empty file is a stored empty text.
  std::optional<std::string> ReadConfig(const std::string& name) const;
  // A missing file is no failure.
  Result<void> RemoveConfig(const std::string& name) const;

  Result<void> WriteOps(const std::string& name, const Ops& ops) const;
  // Nothing for a missing or unreadable file (or a JSON null); the error of an undecodable one.
  Result<std::optional<Ops>> ReadOps(const std::string& name) const;
  // A missing file is no failure.
  Result<void> RemoveOps(const std::string& name) const;

  std::filesystem::path ConfigPath(const std::string& name) const { return dir_ / (name + ".conf"); }
  std::filesystem::path OpsPath(const std::string& name) const { return dir_ / (name + ".ops"); }

 private:
  // Moves an undecodable .ops file aside before it is overwritten; nothing to do for a missing,
  // unreadable or good file.
  Result<void> keepUndecodableOps(const std::string& name) const;

  const std::filesystem::path dir_;
  const mode_t mode_;
};

}  // namespace tev::node
