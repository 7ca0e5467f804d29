/*
 * Builds or adopts error records for one service and passes each to the loggers its code selects.
 * New errors and foreign text are logged as originating here, with a stack trace; adopted records
 * are completed by adopt and logged without one. Text is first tried as a JSON record, so an error
 * that crossed a process boundary as a string keeps its code, chain and trace identifier. The
 * logger settings are the only state that changes after construction, and logEvent copies what it
 * needs from them under the lock before calling out.
 */
#include "tev/errors/instance.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <mutex>

#include "decode.h"
#include "tev/errors/codes.h"

namespace tev::errors {
namespace {

// Marks a trace identifier that no option has set; never written out. The NUL byte keeps it
// apart from any identifier and from the empty text.
const std::string& UnsetTrace() {
  // The explicit length 6 keeps the leading NUL; built from the bare literal, the string would end
  // at that NUL and be empty.
  static const std::string marker("\0unset", 6);
  return marker;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<Error> ParseError(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || text.front() != '{') return std::nullopt;
  // Only a JSON object with "code", "chain" or "trace_id" present and not null is taken as an
  // error record; anything else is foreign text.
  bool identified = false;
  auto parsed = detail::Decode(text, &identified);
  if (!parsed || !identified) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::shared_ptr<Instance> Instance::Register(std::string service) {
  return std::make_shared<Instance>(std::move(service));
}

Error Instance::NewWithOptions(std::string_view code, std::initializer_list<Option> opts) const {
  Error e;
  e.Code = std::string(code);
  e.Chain = {service_};
  e.TraceID = UnsetTrace();
  for (const auto& opt : opts) {
    if (opt) opt(e);
  }
  // Compared with the marker rather than tested for emptiness, so an option that deliberately sets
  // an empty identifier keeps it.
  if (e.TraceID == UnsetTrace()) e.TraceID = NewTraceID();
  logEvent(e, true);
  return e;
}

Error Instance::FromError(Error err) const {
  adopt(err);
  logEvent(err, false);
  return err;
}

Error Instance::FromError(const Err& err) const {
  if (auto carried = As(err)) return FromError(std::move(*carried));
  return FromErrorString(err.message());
}

Error Instance::FromErrorString(std::string_view text) const {
  // A recognised record takes the adopting path and is logged without a stack; only the fallback
  // below counts as a new error.
  if (auto parsed = ParseError(text)) return FromError(std::move(*parsed));
  Error e;
  e.Code = std::string(code::kSystemInternal);
  e.Reason = std::string(text);
  e.Chain = {service_};
  e.TraceID = NewTraceID();
  logEvent(e, true);
  return e;
}

Instance& Instance::SetDefaultLogger(LogFunc err, LogFunc stack, LogWanted stackWanted) {
  std::unique_lock lock(mu_);
  defaultLog_ = Loggers{std::move(err), std::move(stack), std::move(stackWanted)};
  return *this;
}

Instance& Instance::SetLogger(std::string_view pattern, LogFunc err, LogFunc stack, LogWanted stackWanted) {
  Loggers lg{std::move(err), std::move(stack), std::move(stackWanted)};
  std::unique_lock lock(mu_);
  if (!pattern.empty() && pattern.back() == '*') {
    const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    for (auto& w : wildcardLog_) {
      // Replacing in place keeps prefixes unique, so two entries of equal length can't both match
      // one code.
      if (w.prefix == prefix) {
        w.lg = std::move(lg);
        return *this;
      }
    }
    wildcardLog_.push_back(WildcardLogger{std::string(prefix), std::move(lg)});
  } else {
    exactLog_[std::string(pattern)] = std::move(lg);
  }
  return *this;
}

void Instance::adopt(Error& err) const {
  if (err.Code.empty()) err.Code = std::string(code::kSystemInternal);
  // Only the last element is compared: service "a" adopting chain [a, b] gives [a, b, a], which
  // records the return.
  if (err.Chain.empty() || err.Chain.back() != service_) err.Chain.push_back(service_);
  if (err.TraceID.empty()) err.TraceID = NewTraceID();
}

void Instance::logEvent(const Error& err, bool origin) const {
  Loggers lg;
  {
    std::shared_lock lock(mu_);
    // An exact entry wins even if its functions are empty, which silences that code instead of
    // falling back to a pattern or the defaults.
    if (auto it = exactLog_.find(err.Code); it != exactLog_.end()) {
      lg = it->second;
    } else {
      const WildcardLogger* best = nullptr;
      for (const auto& w : wildcardLog_) {
        // For "shared.system.internal", "shared.system.*" (14 characters) beats "shared.*" (7) in
        // either registration order.
        if (err.Code.starts_with(w.prefix) && (best == nullptr || w.prefix.size() > best->prefix.size())) {
          best = &w;
        }
      }
      lg = best != nullptr ? best->lg : defaultLog_;
    }
  }
  if (lg.err) lg.err(err.message());
  if (origin && lg.stack && (!lg.stackWanted || lg.stackWanted())) lg.stack(StackTrace());
}

std::string StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // backtrace_symbols returns one allocated block holding the array and its strings, so a single
  // free releases it all.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    // "binary(mangled+0x1f) [0x...]": demangle the symbol where there is one.
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // In "app(_Z1fv+0x1f)" open is 3 and plus is 9, giving "_Z1fv", which becomes "f()". A frame
    // like "app(+0x1f)" has no symbol and stays unchanged.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> demangled(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && demangled) line.replace(open + 1, plus - open - 1, demangled.get());
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace tev::errors
