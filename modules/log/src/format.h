// Entries and their two layouts: TEVTextFormatter (bracketed level, time and prefix) and
// TEVJSONFormatter (pretty-printed object with sorted members, HTML-escaped strings).
// Formatters are immutable after construction and safe to share between threads.
#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include "tev/log/log.h"

namespace tev::log {

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string_view message;
  const std::source_location* caller = nullptr;
  bool has_caller = false;  // the log object reports callers and `caller` is set
};

// The entry time of every log object (the injectable clock of SetClock).
std::chrono::system_clock::time_point Now();

// Local time in `layout` (strftime notation); an empty layout is RFC 3339 to the second with a
// numeric zone offset, or "Z" at offset zero.
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout);

// The caller's bare function name ("Start" of "void tev::Node::Start(int)"); empty when unknown.
std::string CallerFunction(std::string_view function_name);
// The last three components of the source path and the line: "node/server/service.cc:42".
std::string CallerFile(std::string_view file_name, unsigned line);

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) const = 0;
};

struct TextSettings {
  std::string prefix;
  std::string name;  // stream name, informational
  bool force_colors = false;
  bool disable_timestamp = false;
  std::string timestamp_format;
};

class TEVTextFormatter final : public Formatter {
 public:
  explicit TEVTextFormatter(TextSettings s) : s_(std::move(s)) {}
  std::string Format(const Entry& entry) const override;

 private:
  TextSettings s_;
};

struct JSONSettings {
  std::string prefix;
  std::string name;
  bool disable_timestamp = false;
  std::string timestamp_format;
};

class TEVJSONFormatter final : public Formatter {
 public:
  explicit TEVJSONFormatter(JSONSettings s) : s_(std::move(s)) {}
  std::string Format(const Entry& entry) const override;

 private:
  JSONSettings s_;
};

}  // namespace tev::log
