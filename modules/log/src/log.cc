/*
 * Keeps the process-wide table of named loggers and routes configuration, level changes and stream
 * access to the four streams of each. The table is built on first use, which also fixes the log
 * root, so SetPaths has to run before any call that reaches Reg. Init creates or reconfigures a
 * logger, GetLogger looks one up, and Finish ends its streams and removes it or, for the default
 * logger, puts a new one in its place. The free functions R, A, P and E bypass the table and stay
 * with the first default logger.
 */
#include "tev/log/log.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "logger_parts.h"
#include "stream.h"

namespace tev::log {

namespace {

// Kept apart from the registry so that SetPaths can change the root without building the registry,
// which would freeze it.
struct Settings {
  std::mutex mu;
  std::filesystem::path log_root = Paths::System().log_root;
  bool frozen = false;  // the default logger exists; the root can no longer move
};

Settings& GetSettings() {
  static Settings s;
  return s;
}

// loggerLock guards the map. log_root and startup are set while Reg builds the object and not
// changed afterwards, so the free functions read startup without the lock.
struct Registry {
  std::shared_mutex loggerLock;
  std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;
  std::filesystem::path log_root;
  // Shared by the startup logger and the default loggers that Finish puts in its place, so a
  // change through one shows in LogDBEnabled of the others.
  std::shared_ptr<std::atomic<bool>> defaultLogDBEnabled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Logger> startup;  // the default logger the module handles are bound to
};

std::unique_ptr<Logger::Parts> NewParts(const std::filesystem::path& root,
                                        std::shared_ptr<std::atomic<bool>> enabled) {
  auto parts = std::make_unique<Logger::Parts>();
  auto stream = [&](const char* name) { return Stream::New(name, root / fmt::format("TEVLogger_{}.log", name)); };
  parts->r = stream("rlog");
  parts->a = stream("alog");
  parts->p = stream("plog");
  parts->e = stream("elog");
  parts->log_db_enabled = std::move(enabled);
  return parts;
}

// Never destroyed: threads and static destructors may still log while the process exits.
Registry& Reg() {
  static Registry* const reg = [] {
    auto* r = new Registry;
    {
      Settings& s = GetSettings();
      // Freezing and copying happen under one lock: a SetPaths call either gets in before the copy
      // or returns false.
      std::lock_guard lock(s.mu);
      s.frozen = true;
      r->log_root = s.log_root;
    }
    r->startup = std::make_shared<Logger>("", NewParts(r->log_root, r->defaultLogDBEnabled));
    r->loggers.emplace("", r->startup);
    return r;
  }();
  return *reg;
}

// A stream name other than the three tested is treated as rlog. What a branch does not set, such
// as Color for elog and plog, keeps the LogConf default.
LogConf ToLogConf(const LoggerConfig& c, const std::string& stream) {
  LogConf l;
  if (stream == "alog") {
    l.LogFile = c.Aconf.LogFile;
    l.FileLogLevel = c.Aconf.LogLevel;
    l.ReportCaller = c.Aconf.ReportCaller;
    l.FileLogFormat = c.Aconf.LogFormat;
    l.DisableTimestamp = c.Aconf.DisableTimestamp;
    l.TimestampFormat = c.Aconf.TimestampFormat;
    l.Color = c.Aconf.Color;
  } else if (stream == "elog") {
    l.LogFile = c.Econf.LogFile;
    l.FileLogLevel = c.Econf.LogLevel;
    l.ReportCaller = c.Econf.ReportCaller;
    l.DisableTimestamp = c.Econf.DisableTimestamp;
    l.TimestampFormat = c.Econf.TimestampFormat;
  } else if (stream == "plog") {
    l.LogFile = c.Pconf.LogFile;
    l.FileLogLevel = c.Pconf.LogLevel;
    l.ReportCaller = c.Pconf.ReportCaller;
    l.FileLogFormat = c.Pconf.LogFormat;
    l.DisableTimestamp = c.Pconf.DisableTimestamp;
    l.TimestampFormat = c.Pconf.TimestampFormat;
  } else {
    l.LogFile = c.Rconf.LogFile;
    l.FileLogLevel = c.Rconf.FileLogLevel;
    l.StdLogLevel = c.Rconf.StdLogLevel;
    l.ReportCaller = c.Rconf.ReportCaller;
    l.FileLogFormat = c.Rconf.FileLogFormat;
    l.StdLogFormat = c.Rconf.StdLogFormat;
    l.DisableTimestamp = c.Rconf.DisableTimestamp;
    l.TimestampFormat = c.Rconf.TimestampFormat;
    l.Color = c.Rconf.Color;
  }
  l.MaxRotateFileNum = c.MaxRotateFileNum;
  l.MaxLogFileSize = c.MaxLogFileSize;
  l.LogPrefix = c.LogPrefix;
  return l;
}

}  // namespace

Logger::Logger(std::string name, std::unique_ptr<Parts> parts) : name_(std::move(name)), parts_(std::move(parts)) {}
Logger::~Logger() = default;

TEVLogger& Logger::R() { return *parts_->r; }
TEVLogger& Logger::A() { return *parts_->a; }
TEVLogger& Logger::P() { return *parts_->p; }
TEVLogger& Logger::E() { return *parts_->e; }

bool Logger::LogDBEnabled() const { return parts_->log_db_enabled->load(); }

Result<void> Logger::SetLogLevel(std::string_view logName, std::string_view logLevel, std::string_view logType,
                                 std::chrono::nanoseconds duration) {
  if (logName == "alog") return parts_->a->setFileLogLevel(logLevel, duration);
  if (logName == "plog") return parts_->p->setFileLogLevel(logLevel, duration);
  if (logName == "elog") return parts_->e->setFileLogLevel(logLevel, duration);
  if (logName == "rlog") {
    if (logType == "file") return parts_->r->setFileLogLevel(logLevel, duration);
    if (logType == "standard") return parts_->r->setStdLogLevel(logLevel, duration);
    if (logType == "all") {
      // The two levels are not changed as a unit: if the second call fails, the standard level is
      // not rolled back here.
      if (auto r = parts_->r->setStdLogLevel(logLevel, duration); !r) return r;
      return parts_->r->setFileLogLevel(logLevel, duration);
    }
    return Fail(fmt::format("unknown logger type: {}, rlog support for file and standard", logType));
  }
  return Fail(fmt::format("unkonw logger name {}", logName));
}

void Logger::Finish() {
  Registry& reg = Reg();
  std::unique_lock lock(reg.loggerLock);
  for (const auto& s : {parts_->r, parts_->a, parts_->p, parts_->e}) s->finish();
  auto it = reg.loggers.find(name_);
  // The name may by now belong to a different logger, so the pointer is compared too; a second
  // Finish then leaves the newer entry alone.
  const bool registered = it != reg.loggers.end() && it->second.get() == this;
  if (!name_.empty()) {
    // The map may hold the last reference to this logger, so no member is used after the erase.
    if (registered) reg.loggers.erase(it);
    return;
  }
  if (!registered) return;  // an earlier default logger, already replaced
  reg.defaultLogDBEnabled->store(false);
  it->second = std::make_shared<Logger>("", NewParts(reg.log_root, reg.defaultLogDBEnabled));
}

Result<void> Init(const LoggerConfig& conf) {
  Registry& reg = Reg();
  std::unique_lock lock(reg.loggerLock);
  std::shared_ptr<Logger> logger;
  if (auto it = reg.loggers.find(conf.LoggerName); it != reg.loggers.end()) {
    logger = it->second;
  } else {
    logger = std::make_shared<Logger>(
        conf.LoggerName, NewParts(reg.log_root, std::make_shared<std::atomic<bool>>(conf.StructuredEnable)));
  }
  logger->parts_->log_db_enabled->store(conf.StructuredEnable);
  const auto& p = *logger->parts_;
  if (auto r = p.a->init(ToLogConf(conf, "alog")); !r) return r;
  if (auto r = p.e->init(ToLogConf(conf, "elog")); !r) return r;
  if (auto r = p.p->init(ToLogConf(conf, "plog")); !r) return r;
  if (auto r = p.r->init(ToLogConf(conf, "rlog")); !r) return r;
  // A new logger enters the map only after all four streams are set up, so a failed Init leaves
  // its name unregistered. For an existing logger emplace changes nothing, and a failure above
  // leaves the earlier streams already reconfigured.
  reg.loggers.emplace(conf.LoggerName, std::move(logger));
  return {};
}

Result<std::shared_ptr<Logger>> GetLogger(std::string_view name) {
  Registry& reg = Reg();
  std::shared_lock lock(reg.loggerLock);
  auto it = reg.loggers.find(name);
  if (it == reg.loggers.end()) return Fail(fmt::format("logger {} not exist", name));
  return it->second;
}

TEVLogger& R() { return Reg().startup->R(); }
TEVLogger& A() { return Reg().startup->A(); }
TEVLogger& P() { return Reg().startup->P(); }
TEVLogger& E() { return Reg().startup->E(); }
Logger& StartupLogger() { return *Reg().startup; }

bool SetPaths(const tev::Paths& paths) {
  Settings& s = GetSettings();
  std::lock_guard lock(s.mu);
  if (s.frozen) return false;
  s.log_root = paths.log_root;
  return true;
}

}  // namespace tev::log
