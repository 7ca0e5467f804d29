/*
 * Detects whether a descriptor is the stream named in JOURNAL_STREAM, and puts a priority marker
 * such as "<4>" before each line of a text.
 */
#include "tev/log/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace tev::log {
namespace {

// The whole text must be a number that fits: overflow shows in ec, and the check on end refuses
// trailing characters, so "12" passes and "12x" fails.
bool ParseNumber(std::string_view text, std::uintmax_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool IsJournalStream(int fd, std::string_view journal_stream) {
  const std::size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  std::uintmax_t dev = 0, ino = 0;
  if (!ParseNumber(journal_stream.substr(0, colon), dev) || !ParseNumber(journal_stream.substr(colon + 1), ino)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Both numbers must match, since an inode number is unique only within its device: "8:42" does
  // not match inode 42 on device 9.
  return static_cast<std::uintmax_t>(st.st_dev) == dev && static_cast<std::uintmax_t>(st.st_ino) == ino;
}

bool IsJournalStream(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  return value != nullptr && IsJournalStream(fd, value);
}

std::string_view JournalPriority(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
      return "<2>";
    case Level::kError:
      return "<3>";
    case Level::kWarn:
      return "<4>";
    case Level::kInfo:
      return "<6>";
    case Level::kDebug:
    case Level::kTrace:
      break;
  }
  return "<7>";
}

// Each piece runs up to and including its newline, so "a\nb" with "<6>" becomes "<6>a\n<6>b", and
// a final newline adds no empty marked line.
std::string MarkLines(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size() + marker.size());
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    out.append(marker);
    out.append(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace tev::log
