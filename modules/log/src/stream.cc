/*
 * Sends each log entry to a file and, for the stream named "rlog" once init has run, also to
 * standard error or standard output. New gives a stream its defaults by name, init lays settings
 * over them, and finish silences it. Log holds mutex_ while the entry goes to the file object and
 * then to the console object, which has no writer and prints through its hooks. The private
 * setters that init calls rely on it holding mutex_; the two level setters lock only when a
 * temporary change makes them call Log.
 */
#include "stream.h"

#include <fmt/format.h>
#include <unistd.h>

#include <thread>

#include "file_writer.h"
#include "tev/log/journal.h"
#include "tev/util/gotext.h"

namespace tev::log {
namespace {

// Formatters cannot be changed once built, so a new prefix, colour or time layout means building
// another one with the full set of values and swapping it in.
std::shared_ptr<const Formatter> TextFormatter(std::string name, std::string prefix, bool colors,
                                               bool disable_timestamp, std::string layout) {
  return std::make_shared<TEVTextFormatter>(
      TextSettings{std::move(prefix), std::move(name), colors, disable_timestamp, std::move(layout)});
}

std::shared_ptr<const Formatter> JSONFormatter(std::string name, std::string prefix, bool disable_timestamp,
                                               std::string layout) {
  return std::make_shared<TEVJSONFormatter>(
      JSONSettings{std::move(prefix), std::move(name), disable_timestamp, std::move(layout)});
}

// Writes console entries, formatted by the console log object, to stderr or stdout; each line
// carries its journal priority when that descriptor is the journal's stream.
class ConsoleHook final : public Hook {
 public:
  // journal_ is computed from fd_, so fd_ must stay declared before it: members are initialised in
  // declaration order.
  ConsoleHook(const LogObject* console, bool errors)
      : console_(console), fd_(errors ? STDERR_FILENO : STDOUT_FILENO), errors_(errors), journal_(IsJournalStream(fd_)) {}
  // The two hooks split the levels at kWarn, so exactly one fires for an entry: kWarn goes to
  // standard error, kInfo to standard output.
  bool Fires(Level level) const override { return errors_ ? level <= Level::kWarn : level > Level::kWarn; }
  Result<void> Fire(const Entry& entry) override {
    std::string text = console_->formatter().Format(entry);
    if (journal_) text = MarkLines(text, JournalPriority(entry.level));
    WriteAllToFd(fd_, text);
    return {};
  }

 private:
  const LogObject* console_;
  int fd_;
  bool errors_;
  bool journal_;  // decided once: the service manager does not swap our descriptors
};

constexpr const char* kRFC3339 = "";  // the formatters' empty layout is RFC 3339

}  // namespace

// The console object has no formatter until setMultiOutput gives it one, and its hooks dereference
// that formatter; MultiOutput_ keeps entries away from it until then. name_ must be declared
// before fileLogger_, whose formatter copies it.
Stream::Stream(std::string name, std::filesystem::path default_path)
    : name_(std::move(name)),
      default_path_(std::move(default_path)),
      stdLogger_(Level::kInfo, nullptr, nullptr),
      fileLogger_(Level::kInfo, TextFormatter(name_, "", false, false, kRFC3339), nullptr) {}

std::shared_ptr<Stream> Stream::New(std::string name, std::filesystem::path default_path) {
  std::shared_ptr<Stream> s(new Stream(std::move(name), std::move(default_path)));
  if (auto w = NewFileWriter(s->default_path_)) s->fileLogger_.set_output(*w);
  // Names other than these three keep the constructor's text layout at kInfo.
  if (s->name_ == "alog") {
    s->fileLogger_.set_level(Level::kDebug);
  } else if (s->name_ == "elog") {
    s->fileLogger_.set_formatter(JSONFormatter(s->name_, "TEVLogger", false, kRFC3339));
  } else if (s->name_ == "plog") {
    s->fileLogger_.set_report_caller(true);
    s->fileLogger_.set_level(Level::kWarn);
  }
  return s;
}

std::string Stream::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void Stream::Log(Level level, std::string_view message, const std::source_location& caller) {
  std::lock_guard lock(mutex_);
  // Checked again under the lock, because finish may have run since the caller asked
  // IsLevelEnabled.
  if (finished_.load()) return;
  fileLogger_.Log(level, message, caller);
  // Fatal and panic end the caller after the file entry, before the console would see it.
  if (MultiOutput_.load() && level > Level::kFatal) stdLogger_.Log(level, message, caller);
}

// Takes no lock, so the answer may be out of date when Log runs; Log and each object's own filter
// decide again. One output that accepts the level is enough for true.
bool Stream::IsLevelEnabled(Level level) const {
  if (finished_.load(std::memory_order_relaxed)) return false;
  return fileLogger_.IsLevelEnabled(level) ||
         (MultiOutput_.load(std::memory_order_relaxed) && stdLogger_.IsLevelEnabled(level));
}

void Stream::finish() {
  // Taking the lock lets an entry in progress complete first. Nothing sets finished_ back to
  // false, so a later init does not revive the stream.
  std::lock_guard lock(mutex_);
  finished_.store(true);
  name_.clear();
  MultiOutput_.store(false);
  for (LogObject* o : {&stdLogger_, &fileLogger_}) {
    o->set_output(nullptr);
    o->ClearHooks();
  }
  rotate_.reset();
}

// Steps done before a failing one stay applied. An empty LogFile or FileLogLevel keeps the current
// one.
Result<void> Stream::init(LogConf c) {
  std::lock_guard lock(mutex_);
  if (name_ == "rlog") {
    // Must come before the console settings: setStdLogLevel fails unless MultiOutput_ is set, and
    // this call resets the console's formatter and level.
    setMultiOutput();
    if (!c.StdLogFormat.empty()) {
      if (auto r = setStdLogFormatter(c.StdLogFormat, c.LogPrefix, c.Color, c.DisableTimestamp,
                                      c.TimestampFormat);
          !r) {
        return r;
      }
    }
    if (!c.StdLogLevel.empty()) {
      if (auto r = setStdLogLevel(c.StdLogLevel, {}); !r) return r;
    }
  }
  if (!c.LogFile.empty()) {
    if (auto r = setLogFile(c.LogFile); !r) return r;
  }
  if (!c.FileLogLevel.empty()) {
    if (auto r = setFileLogLevel(c.FileLogLevel, {}); !r) return r;
  }
  // A format brings the prefix and time layout with it; a prefix alone rebuilds the file's usual
  // layout, JSON for "elog" and text for other names.
  if (!c.FileLogFormat.empty()) {
    if (auto r = setFileLogFormatter(c.FileLogFormat, c.LogPrefix, c.DisableTimestamp, c.TimestampFormat); !r) {
      return r;
    }
  } else if (!c.LogPrefix.empty()) {
    setLogPrefix(c.LogPrefix, c.Color, c.DisableTimestamp, c.TimestampFormat);
  }
  // Either value attaches the hook, but with MaxLogFileSize 0 it returns before rotating, so a
  // file count of 5 alone never moves a file.
  if (c.MaxLogFileSize != 0 || c.MaxRotateFileNum != 0) {
    const std::filesystem::path path = c.LogFile.empty() ? default_path_ : std::filesystem::path(c.LogFile);
    if (auto r = setLogRotate(path, c.MaxRotateFileNum, c.MaxLogFileSize); !r) return r;
  }
  // Applied on every successful init, so ReportCaller false also turns off the flag that New sets
  // for "plog".
  fileLogger_.set_report_caller(c.ReportCaller);
  if (MultiOutput_.load()) stdLogger_.set_report_caller(c.ReportCaller);
  return {};
}

void Stream::setMultiOutput() {
  stdLogger_.set_formatter(TextFormatter(name_, "TEVLogger", true, false, kRFC3339));
  stdLogger_.set_report_caller(false);
  stdLogger_.set_level(Level::kInfo);
  stdLogger_.set_output(nullptr);  // the hooks do the writing
  // init may run more than once; without this, each run would add another pair of hooks and print
  // every console line once more.
  stdLogger_.ClearHooks();
  stdLogger_.AddHook(std::make_shared<ConsoleHook>(&stdLogger_, true));
  stdLogger_.AddHook(std::make_shared<ConsoleHook>(&stdLogger_, false));
  MultiOutput_.store(true);
}

Result<void> Stream::setStdLogFormatter(std::string_view format, const std::string& prefix, bool color,
                                        bool disable_timestamp, const std::string& layout) {
  if (format == "standard") {
    stdLogger_.set_formatter(TextFormatter(name_, prefix, color, disable_timestamp, layout));
  } else if (format == "json") {
    stdLogger_.set_formatter(JSONFormatter(name_, prefix, disable_timestamp, layout));
  } else {
    return Fail("unknown formatter type, supported < standard | json >");
  }
  return {};
}

Result<void> Stream::setFileLogFormatter(std::string_view format, const std::string& prefix,
                                         bool disable_timestamp, const std::string& layout) {
  if (format == "standard") {
    fileLogger_.set_formatter(TextFormatter(name_, prefix, false, disable_timestamp, layout));
  } else if (format == "json") {
    fileLogger_.set_formatter(JSONFormatter(name_, prefix, disable_timestamp, layout));
  } else {
    return Fail("unknown formatter type, supported < standard | json >");
  }
  return {};
}

Result<void> Stream::setLogFile(const std::string& file) {
  auto w = NewFileWriter(file);
  // On failure the previous writer stays in use.
  if (!w) return std::unexpected(w.error());
  fileLogger_.set_output(*w);
  return {};
}

void Stream::setLogPrefix(const std::string& prefix, bool color, bool disable_timestamp, const std::string& layout) {
  if (name_ == "elog") {
    fileLogger_.set_formatter(JSONFormatter(name_, prefix, disable_timestamp, layout));
  } else {
    fileLogger_.set_formatter(TextFormatter(name_, prefix, false, disable_timestamp, layout));
  }
  if (MultiOutput_.load()) {
    stdLogger_.set_formatter(TextFormatter(name_, prefix, color, disable_timestamp, layout));
  }
}

Result<void> Stream::setLogRotate(const std::filesystem::path& path, std::int64_t max_files, std::int64_t max_size) {
  // The new hook is built first, so a failure leaves the old rotation attached. On the first call
  // rotate_ is null and ReplaceHook simply appends.
  auto hook = RotateHook::New(RotateConf{path, max_files, max_size, 0644}, &fileLogger_);
  if (!hook) return std::unexpected(hook.error());
  // Re-initialising replaces the stream's rotation rather than stacking a second one.
  fileLogger_.ReplaceHook(rotate_.get(), *hook);
  rotate_ = *hook;
  return {};
}

Result<void> Stream::setFileLogLevel(std::string_view level, std::chrono::nanoseconds duration) {
  return setLevel(fileLogger_, "file", level, duration);
}

Result<void> Stream::setStdLogLevel(std::string_view level, std::chrono::nanoseconds duration) {
  if (!MultiOutput_.load()) return Fail("no valid std logger, please enable multi output first ");
  return setLevel(stdLogger_, "std", level, duration);
}

// With a non-zero duration, call this without holding mutex_: Log locks it, and std::mutex is not
// recursive. init passes zero and so returns before that point.
Result<void> Stream::setLevel(LogObject& target, std::string_view what, std::string_view level,
                              std::chrono::nanoseconds duration) {
  auto parsed = ParseLevel(level);
  if (!parsed) return std::unexpected(parsed.error());
  // Kept for the thread to restore: a file at kInfo set to kDebug for ten minutes goes back to
  // kInfo afterwards.
  const Level previous = target.level();
  target.set_level(*parsed);
  if (duration == std::chrono::nanoseconds::zero()) return {};

  const std::string span = util::FormatDuration(duration);
  // Logged after the change, so the new level filters it: with the file now at kError, this kInfo
  // notice does not reach the file.
  Log(Level::kInfo, fmt::format("{} log level temporarily changed to [{}], duration is [{}]", what, level, span),
      std::source_location::current());
  // The thread owns a reference to the stream, so the stream outlives it.
  std::thread([self = shared_from_this(), &target, what = std::string(what), previous, duration, span] {
    std::this_thread::sleep_for(duration);
    // target is a member of the stream that self keeps alive. If finish ran during the sleep, the
    // level is still restored but Log drops the notice.
    target.set_level(previous);
    self->Log(Level::kInfo,
              fmt::format("{} log level changed back to [{}] after duration [{}]", what, LevelName(previous), span),
              std::source_location::current());
  }).detach();
  return {};
}

}  // namespace tev::log
