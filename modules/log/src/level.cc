/*
 * Converts log levels to lower-case names and back; each name LevelName gives for an enumerator is
 * accepted by ParseLevel, which ignores case and also takes "warn" for "warning".
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "tev/log/log.h"
#include "tev/util/gotext.h"

namespace tev::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarn: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
  // the unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  // The message quotes the name as given, not the lower-case copy.
  return Fail("not a valid log level: " + util::Quote(name));
}

}  // namespace tev::log
