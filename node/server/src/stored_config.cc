/*
 * Keeps a service's config text and its ops in files whose paths come from the service name. Every
 * public method checks the name before any path is built: writes and removals return the check's
 * error, reads answer as if nothing were stored. Writes replace the whole file atomically, and ops
 * are stored as one JSON object from id to text. Before new ops are written, an ops file that
 * can't be decoded is moved aside, so the replacement doesn't destroy it.
 */
#include "tev/server/stored_config.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "tev/server/plugin_library.h"
#include "tev/log/log.h"
#include "tev/util/atomic_file.h"
#include "tev/util/gojson.h"

namespace tev::node {

namespace {

// The ops of an .ops file's content; nothing for a JSON null.
Result<std::optional<StoredConfig::Ops>> DecodeOps(const std::string& text) {
  // The parser throws on malformed text; the catch below turns that into a failed Result, so
  // callers need to handle only one kind of error.
  try {
    nlohmann::json parsed = nlohmann::json::parse(text);
    if (parsed.is_null()) return std::nullopt;
    if (!parsed.is_object()) return Fail("not a JSON object of texts");
    StoredConfig::Ops ops;
    for (const auto& [id, param] : parsed.items()) {
      // A null value drops just that op: {"a":"x","b":null} gives one op, "a". A number or an
      // object as value fails the whole text instead.
      if (param.is_null()) continue;
      if (!param.is_string()) return Fail("value of " + id + " is not a text");
      ops[id] = param.get<std::string>();
    }
    return ops;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// "20261215T113216.123Z": sorts by time, no characters a shell or a file name dislikes.
std::string UTCStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Only the part below one second is kept: a count ending in 6007 gives 7, printed as "007". The
  // fixed width is what keeps text order equal to time order.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  // gmtime_r fills the caller's own struct; gmtime would use a static buffer shared between
  // threads.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms));
  return out;
}

// Removes `path`; a missing file is no failure.
Result<void> RemoveFile(const std::filesystem::path& path) {
  std::error_code ec;
  // With an error_code this doesn't throw, and a missing file leaves `ec` clear, so `ec` is set
  // for real failures only.
  std::filesystem::remove(path, ec);
  if (ec) return Fail("remove " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace

Result<void> StoredConfig::WriteConfig(const std::string& name, const std::string& text) const {
  if (auto valid = ValidServiceName(name); !valid) return valid;
  return tev::util::WriteFileAtomic(ConfigPath(name), text, mode_);
}

// An invalid name and a file that can't be read both give nullopt; the caller can't tell them
// apart.
std::optional<std::string> StoredConfig::ReadConfig(const std::string& name) const {
  if (!ValidServiceName(name)) return std::nullopt;
  auto text = tev::util::ReadWholeFile(ConfigPath(name));
  if (!text) return std::nullopt;
  return std::move(*text);
}

Result<void> StoredConfig::RemoveConfig(const std::string& name) const {
  if (auto valid = ValidServiceName(name); !valid) return valid;
  return RemoveFile(ConfigPath(name));
}

Result<void> StoredConfig::WriteOps(const std::string& name, const Ops& ops) const {
  if (auto valid = ValidServiceName(name); !valid) return valid;
  // Must come before the write, which replaces the file. If moving the old file aside fails,
  // nothing is written and the old file stays.
  if (auto kept = keepUndecodableOps(name); !kept) return kept;
  // Made an object explicitly, so empty ops are written as an object and not as null, which
  // DecodeOps would read back as nothing stored.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [id, param] : ops) object[id] = param;
  return tev::util::WriteFileAtomic(OpsPath(name), tev::util::GoJSON(object), mode_);
}

Result<std::optional<StoredConfig::Ops>> StoredConfig::ReadOps(const std::string& name) const {
  if (!ValidServiceName(name)) return std::nullopt;
  auto text = tev::util::ReadWholeFile(OpsPath(name));
  if (!text) return std::nullopt;
  // An error here means the file was read but not decoded. Nullopt means an invalid name, no
  // readable file or a JSON null; an empty object gives an empty map.
  return DecodeOps(*text);
}

Result<void> StoredConfig::RemoveOps(const std::string& name) const {
  if (auto valid = ValidServiceName(name); !valid) return valid;
  return RemoveFile(OpsPath(name));
}

Result<void> StoredConfig::keepUndecodableOps(const std::string& name) const {
  const auto path = OpsPath(name);
  auto text = tev::util::ReadWholeFile(path);
  // A JSON null counts as decoded, since the Result then holds an empty optional, so such a file
  // is simply overwritten.
  if (!text || DecodeOps(*text)) return {};
  auto kept = path;
  kept += ".bad-" + UTCStamp();
  std::error_code ec;
  // The suffix is appended to the full file name, so the kept file stays in the same directory and
  // the rename doesn't cross file systems.
  std::filesystem::rename(path, kept, ec);
  if (ec) return Fail("keep undecodable " + path.string() + ": " + ec.message());
  tev::log::R().Warnf("config ops of {} could not be decoded, kept them as {}", name, kept.string());
  return {};
}

}  // namespace tev::node
