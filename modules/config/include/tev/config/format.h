// File formats of configuration files and their readers. Each reader turns a whole document,
// whose top level must be a mapping (or empty), into a key tree. Pure functions, safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tev/config/value.h"
#include "tev/util/err.h"

namespace tev::config {

// Bounds on what one configuration file may cost. A file larger than this is refused before it
// is parsed.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;
// Values (scalars, lists and sections) one document may produce. Without aliases a file within
// the size bound produces fewer; YAML aliases are expanded into copies, so this bounds what a
// small document of nested aliases can make.
inline constexpr std::size_t kMaxConfigValues = 1'000'000;

// Values outside the three named ones are representable (a caller may pass any integer) and are
// rejected by loading with ErrConfigFileTypeNotSupported.
enum class FileType : int {
  YAML = 0,
  JSON = 1,
  TOML = 2,
};

// "yaml", "json", "toml"; empty for any other value.
std::string_view ToString(FileType type);

// Parses a whole document. A parser failure gives "config file format invalid: <parser message>"
// matching ErrConfigFileFormatInvalid; an unknown type gives ErrConfigFileTypeNotSupported; a
// YAML document expanding past kMaxConfigValues gives ErrConfigFileTooLarge.
// source_name only labels the TOML reader's messages.
Result<Map> ParseDocument(FileType type, std::string_view text,
                          const std::string& source_name = "config");

// Writes a key tree in the format: YAML in block layout, JSON indented by two spaces, TOML with
// one table per section. Keys come out sorted. Texts that would read back as another kind (such as
// "0644" or "true") are quoted in YAML. A value the format cannot hold (a null in TOML, a
// non-finite number in JSON) fails with the writer's message; an unknown type gives
// ErrConfigFileTypeNotSupported.
Result<std::string> FormatDocument(FileType type, const Map& tree);

}  // namespace tev::config
