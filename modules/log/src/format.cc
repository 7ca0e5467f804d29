#include "format.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tev/util/gojson.h"
#include "tev/util/gotext.h"

namespace tev::log {
namespace {

// A clock is set by tests only, so the usual path is one relaxed load. The set clock sits under a
// plain mutex: libstdc++ 12's atomic shared_ptr locks with a bit of the pointer that
// ThreadSanitizer cannot follow, and reported every swap against a concurrent log line.
std::atomic<bool> g_clock_set{false};
std::mutex g_clock_mu;
std::shared_ptr<const Clock> g_clock;  // guarded by g_clock_mu

// "INFO", "WARN", "ERROR", ...: the upper-case name cut to five characters, warnings to four.
std::string_view LevelColumn(Level level) {
  switch (level) {
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "UNKNO";
}

int LevelColor(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError: return 31;
    case Level::kWarn: return 33;
    case Level::kInfo: return 36;
    default: return 37;
  }
}

// Position of the bracket that opens the group ending just before `end` (text[end-1] is the
// closing bracket), or npos when unbalanced.
size_t MatchOpen(std::string_view text, size_t end, char open, char close) {
  // Scans backwards, counting nested groups. For "f(g(int))" with end 9 the depth goes 1, 2, 1, 0
  // and the result is 1.
  int depth = 0;
  for (size_t i = end; i-- > 0;) {
    if (text[i] == close) {
      ++depth;
    } else if (text[i] == open && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool ConsumeSuffix(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

std::string CallerText(const Entry& e) {
  std::string file = CallerFile(e.caller->file_name(), e.caller->line());
  std::string func = CallerFunction(e.caller->function_name());
  if (func.empty()) return file;
  return file + " " + func;
}

}  // namespace

void SetClock(Clock clock) {
  auto next = clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr;
  std::shared_ptr<const Clock> old;  // released outside the lock
  std::lock_guard lock(g_clock_mu);
  old = std::exchange(g_clock, std::move(next));
  g_clock_set.store(g_clock != nullptr);
}

std::chrono::system_clock::time_point Now() {
  if (g_clock_set.load(std::memory_order_relaxed)) {
    std::shared_ptr<const Clock> c;
    {
      std::lock_guard lock(g_clock_mu);
      c = g_clock;
    }
    if (c) return (*c)();
  }
  return std::chrono::system_clock::now();
}

std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout) {
  // floor rounds towards the past, so a time half a second before the epoch gives second -1, not
  // 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[256];
  if (!layout.empty()) {
    const std::string fmt_text(layout);
    const size_t n = strftime(buf, sizeof buf, fmt_text.c_str(), &tm);
    // strftime returns 0 when the result does not fit in buf, and the time then comes out empty.
    return std::string(buf, n);
  }
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  const long off = tm.tm_gmtoff / 60;  // Go prints whole minutes of the offset
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign is printed apart, so the division works on the magnitude: an offset of -12600
    // seconds gives off -210, a 210 and "-03:30".
    const long a = off < 0 ? -off : off;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", off < 0 ? '-' : '+', a / 60, a % 60);
  }
  return out;
}

std::string CallerFunction(std::string_view name) {
  // GCC spells the enclosing function as "<return type> <scopes>::<name>(<params>) <quals>
  // [with <template args>]"; keep only <name>.
  if (size_t with = name.find(" [with "); with != std::string_view::npos) name = name.substr(0, with);
  while (ConsumeSuffix(name, " const") || ConsumeSuffix(name, " volatile") ||
         ConsumeSuffix(name, " &&") || ConsumeSuffix(name, " &") || ConsumeSuffix(name, " noexcept")) {
  }
  if (name.ends_with(')')) {
    const size_t open = MatchOpen(name, name.size(), '(', ')');
    if (open != std::string_view::npos) name = name.substr(0, open);
  }
  // The last "::" outside brackets starts the bare name; a space outside brackets ends the
  // return type.
  int depth = 0;
  // "void tev::Node::Start" is cut after the colon next to "Start". In "void tev::Get<a::B>" the
  // inner "::" is passed over at depth 1, which leaves "Get<a::B>". Without a separator the whole
  // name is kept.
  for (size_t i = name.size(); i-- > 0;) {
    const char c = name[i];
    if (c == ')' || c == '>') {
      ++depth;
    } else if (c == '(' || c == '<') {
      --depth;
    } else if (depth == 0 && (c == ' ' || (c == ':' && i > 0 && name[i - 1] == ':'))) {
      name = name.substr(i + 1);
      break;
    }
  }
  return std::string(name);
}

std::string CallerFile(std::string_view file, unsigned line) {
  std::vector<std::string_view> parts;
  size_t end = file.size();
  // Collects components from the end, so parts is in reverse and the output loop walks it
  // backwards. Empty components from doubled slashes are skipped: "a//b" gives "a/b".
  while (parts.size() < 3 && end > 0) {
    const size_t slash = file.rfind('/', end - 1);
    const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (begin < end) parts.push_back(file.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  std::string out;
  for (size_t i = parts.size(); i-- > 0;) {
    out.append(parts[i]);
    if (i > 0) out.push_back('/');
  }
  fmt::format_to(std::back_inserter(out), ":{}", line);
  return out;
}

std::string TEVTextFormatter::Format(const Entry& e) const {
  std::string out;
  if (!s_.prefix.empty()) {
    out.push_back('[');
    out.append(s_.prefix);
    out.push_back(']');
  }
  const std::string padded = fmt::format("{:<5}", LevelColumn(e.level));
  std::string level = s_.force_colors ? fmt::format("\x1b[{}m{}\x1b[0m", LevelColor(e.level), padded) : padded;
  std::string_view msg = e.message;
  if (msg.ends_with('\n')) msg.remove_suffix(1);
  // One entry, one line: outside text in a message (a service name, a peer's error) can neither
  // start a forged line nor carry control bytes into the file or the terminal.
  std::string escaped;
  if (util::HasUnprintable(msg)) {
    escaped = util::EscapeUnprintable(msg);
    msg = escaped;
  }

  out.push_back('[');
  out.append(level);
  out.push_back(']');
  if (!s_.disable_timestamp) {
    out.push_back('[');
    out.append(FormatTime(e.time, s_.timestamp_format));
    out.push_back(']');
  }
  out.append(": ");
  out.append(msg);
  if (e.has_caller) {
    out.append(" (Caller:");
    out.append(CallerText(e));
    out.push_back(')');
  } else {
    out.push_back(' ');
  }
  out.push_back('\n');
  return out;
}

std::string TEVJSONFormatter::Format(const Entry& e) const {
  // Members in ascending key order: file, func, level, msg, prefix, time.
  std::vector<std::pair<std::string_view, std::string>> members;
  // Members are written in the order they are pushed, so a new one has to be inserted at its
  // sorted place.
  if (e.has_caller) {
    members.emplace_back("file", CallerFile(e.caller->file_name(), e.caller->line()));
    std::string func = CallerFunction(e.caller->function_name());
    if (!func.empty()) members.emplace_back("func", std::move(func));
  }
  members.emplace_back("level", std::string(LevelName(e.level)));
  members.emplace_back("msg", std::string(e.message));
  if (!s_.prefix.empty()) members.emplace_back("prefix", s_.prefix);
  if (!s_.disable_timestamp) members.emplace_back("time", FormatTime(e.time, s_.timestamp_format));

  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    out.append("  ");
    util::AppendJSONString(out, members[i].first);
    out.append(": ");
    util::AppendJSONString(out, members[i].second);
    out.append(i + 1 < members.size() ? ",\n" : "\n");
  }
  out.append("}\n");
  return out;
}

}  // namespace tev::log
