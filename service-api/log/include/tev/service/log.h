// The logging interface that the node hands to every service plugin: a `Logger` bundle of four
// leveled streams, R (runtime), A (API), P (performance) and E (entity), each a `TEVLogger`.
//
// Part of the plugin SDK: plugins are shared objects compiled against this header, so it depends on
// the standard library and fmt only, and everything that crosses into the node is a virtual call
// taking plain views. The variadic helpers are inline and run in the caller's code: they capture the
// call site with std::source_location, skip disabled levels before formatting, and build the message
// text before the single virtual call.
//
// Thread safety: every operation of a TEVLogger and of a Logger may be called from any number of
// threads at once; each entry is written whole, one entry of a stream at a time.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tev::service {

// Numbered from most to least severe; a stream set to level L writes an entry of level n only
// when n <= L.
enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// Raised by Panic/Panicf once the entry is written: the calling task has failed beyond repair.
// Left uncaught it ends the process through std::terminate.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace log_detail {

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <class T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (StringLike<T>) {
    out.append(std::string_view(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace log_detail

// The first value of a print-style call. It exists so that the call site's location is captured
// by a default argument while the remaining values stay a plain parameter pack.
class PrintHead {
 public:
  template <class T>
  PrintHead(const T& v, std::source_location loc = std::source_location::current())  // NOLINT
      : value_(&v),
        append_([](std::string& out, const void* p) {
          log_detail::AppendValue(out, *static_cast<const T*>(p));
        }),
        is_string_(log_detail::StringLike<T>),
        loc_(loc) {}

  void AppendTo(std::string& out) const { append_(out, value_); }
  bool is_string() const { return is_string_; }
  const std::source_location& location() const { return loc_; }

 private:
  const void* value_;  // the caller's argument; lives until the end of the logging call
  void (*append_)(std::string&, const void*);
  bool is_string_;
  std::source_location loc_;
};

// The format text of a format-style call (fmt syntax, checked at compile time) and the call site.
// fmt::runtime(text) passes a text only known at run time.
template <class... Args>
class FormatHead {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  FMT_CONSTEVAL FormatHead(const S& s,  // NOLINT
                           std::source_location loc = std::source_location::current())
      : fmt_(s), loc_(loc) {}
  FormatHead(fmt::basic_runtime<char> s,  // NOLINT
             std::source_location loc = std::source_location::current())
      : fmt_(s), loc_(loc) {}

  fmt::string_view text() const { return fmt_; }
  const std::source_location& location() const { return loc_; }

 private:
  fmt::format_string<Args...> fmt_;
  std::source_location loc_;
};

// One leveled log stream. The virtual core is Log and IsLevelEnabled; everything else is an inline
// helper over them. Print forms join their values like Go's fmt.Sprint: a space between two
// adjacent values when neither is a string. Format forms use fmt syntax.
//
// Log never ends the process or throws, whatever the level. Fatal/Fatalf write the entry and then
// end the process with exit status 1 (no destructors run, as with Go's os.Exit; C stdio is
// flushed); Panic/Panicf write the entry and then throw PanicError with the message.
class TEVLogger {
 public:
  virtual ~TEVLogger() = default;

  // Writes one entry at `level` (if the stream's filters let it through) with `caller` as its
  // call site.
  virtual void Log(Level level, std::string_view message, const std::source_location& caller) = 0;
  // True when an entry of `level` would reach at least one output of the stream.
  virtual bool IsLevelEnabled(Level level) const = 0;

  // Print forms, in slot order with their format forms.
  template <class... Rest>
  void Debug(PrintHead head, const Rest&... rest) { Print(Level::kDebug, head, rest...); }
  template <class... Args>
  void Debugf(FormatHead<std::type_identity_t<Args>...> f, Args&&... args) {
    Printf(Level::kDebug, f, args...);
  }
  template <class... Rest>
  void Error(PrintHead head, const Rest&... rest) { Print(Level::kError, head, rest...); }
  template <class... Args>
  void Errorf(FormatHead<std::type_identity_t<Args>...> f, Args&&... args) {
    Printf(Level::kError, f, args...);
  }
  template <class... Rest>
  [[noreturn]] void Fatal(PrintHead head, const Rest&... rest) {
    Print(Level::kFatal, head, rest...);
    ExitProcess();
  }
  template <class... Args>
  [[noreturn]] void Fatalf(FormatHead<std::type_identity_t<Args>...> f, Args&&... args) {
    Printf(Level::kFatal, f, args...);
    ExitProcess();
  }
  template <class... Rest>
  void Info(PrintHead head, const Rest&... rest) { Print(Level::kInfo, head, rest...); }
  template <class... Args>
  void Infof(FormatHead<std::type_identity_t<Args>...> f, Args&&... args) {
    Printf(Level::kInfo, f, args...);
  }
  template <class... Rest>
  [[noreturn]] void Panic(PrintHead head, const Rest&... rest) {
    std::string msg = Join(head, rest...);
    Log(Level::kPanic, msg, head.location());
    throw PanicError(msg);
  }
  template <class... Args>
  [[noreturn]] void Panicf(FormatHead<std::type_identity_t<Args>...> f, Args&&... args) {
    std::string msg = fmt::vformat(f.text(), fmt::make_format_args(args...));
    Log(Level::kPanic, msg, f.location());
    throw PanicError(msg);
  }
  template <class... Rest>
  void Trace(PrintHead head, const Rest&... rest) { Print(Level::kTrace, head, rest...); }
  template <class... Args>
  void Tracef(FormatHead<std::type_identity_t<Args>...> f, Args&&... args) {
    Printf(Level::kTrace, f, args...);
  }
  template <class... Rest>
  void Warn(PrintHead head, const Rest&... rest) { Print(Level::kWarn, head, rest...); }
  template <class... Args>
  void Warnf(FormatHead<std::type_identity_t<Args>...> f, Args&&... args) {
    Printf(Level::kWarn, f, args...);
  }

  // The print-style text of `head` and `rest`, as the print forms build it.
  template <class... Rest>
  static std::string Join(const PrintHead& head, const Rest&... rest) {
    std::string out;
    head.AppendTo(out);
    bool prev_string = head.is_string();
    [[maybe_unused]] auto add = [&]<class T>(const T& v) {
      constexpr bool is_string = log_detail::StringLike<T>;
      if (!prev_string && !is_string) out.push_back(' ');
      log_detail::AppendValue(out, v);
      prev_string = is_string;
    };
    (add(rest), ...);
    return out;
  }

 protected:
  TEVLogger() = default;
  TEVLogger(const TEVLogger&) = delete;
  TEVLogger& operator=(const TEVLogger&) = delete;

 private:
  template <class... Rest>
  void Print(Level level, const PrintHead& head, const Rest&... rest) {
    if (!IsLevelEnabled(level)) return;
    Log(level, Join(head, rest...), head.location());
  }
  template <class F, class... Args>
  void Printf(Level level, const F& f, Args&... args) {
    if (!IsLevelEnabled(level)) return;
    Log(level, fmt::vformat(f.text(), fmt::make_format_args(args...)), f.location());
  }
  [[noreturn]] static void ExitProcess() {
    std::fflush(nullptr);
    std::_Exit(1);
  }
};

// The four streams of one component. Shared by everyone who obtained it; the streams live as long
// as the bundle. Operations on the database-backed logs will be added after the stream accessors.
class Logger {
 public:
  virtual ~Logger() = default;

  virtual TEVLogger& R() = 0;  // runtime
  virtual TEVLogger& A() = 0;  // API
  virtual TEVLogger& P() = 0;  // performance
  virtual TEVLogger& E() = 0;  // entity

 protected:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace tev::service
