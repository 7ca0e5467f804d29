// File formats of configuration files and their readers. Each reader turns a whole document,
// whose top level must be a mapping (or empty), into a key tree. Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "tev/config/value.h"
#include "tev/util/err.h"

namespace tev::config {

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
// matching ErrConfigFileFormatInvalid; an unknown type gives ErrConfigFileTypeNotSupported.
// source_name only labels the TOML reader's messages.
Result<Map> ParseDocument(FileType type, std::string_view text,
                          const std::string& source_name = "config");

}  // namespace tev::config
