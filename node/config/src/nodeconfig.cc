// The daemon's loading of "tev.conf": the loader fills the record, then each section is checked
// and its derived values are set, in a fixed order (the first failure ends the load).
#include "tev/nodeconfig/nodeconfig.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <cerrno>
#include <filesystem>
#include <climits>
#include <limits>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "mtls.h"
#include "tev/config/loader.h"
#include "tev/config/parse.h"
#include "tev/util/gotext.h"
#include "tev/util/hostport.h"

namespace tev::nodeconfig {
namespace {

using std::chrono::seconds;

// The host is asked for its name only when the file gives none. NodeNameCustomized records where
// the name came from, so a configured name equal to the host's still counts as customized.
Result<void> CheckGeneral(General& general, const HostnameFn& hostname) {
  if (general.Mode != kModeCluster && general.Mode != kModeStandalone) {
    return Fail(fmt::format("invalid mode {}", general.Mode));
  }
  if (!general.NodeName.empty()) {
    general.NodeNameCustomized = true;
    return {};
  }
  auto host = hostname();
  if (!host) return Fail(Err::Wrap("failed to get hostname: " + host.error().message(), host.error()));
  general.NodeName = *host;
  return {};
}

// Slaves are checked in file order and the first faulty one decides the message. One without a
// name is reported by its index, counted from 0.
Result<void> CheckSlaves(const std::vector<Slave>& slaves, const NodeMode& mode) {
  if (mode == kModeStandalone && !slaves.empty()) {
    return Fail(Err("slaves not supported in standalone mode"));
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < slaves.size(); ++i) {
    const Slave& slave = slaves[i];
    if (slave.Name.empty()) return Fail(fmt::format("slave[{}]: name cannot be empty", i));
    // The index is that of the repeat, not of the first use: for the names a, b, a the message
    // says slave[2].
    if (!seen.insert(slave.Name).second) {
      return Fail(fmt::format("slave[{}]: duplicate slave name {}", i, util::Quote(slave.Name)));
    }
    if (slave.Services.empty()) {
      return Fail(fmt::format("slave {}: services cannot be empty", util::Quote(slave.Name)));
    }
  }
  return {};
}

// All three files are read and parsed before anything is stored, so a failure leaves ServerCA and
// NodeCert as they were.
Result<void> CheckMTls(MTls& mtls) {
  auto ca = internal::ReadFile(mtls.ServerCAPath);
  if (!ca) return Fail(ca.error());
  auto pool = internal::ParseCertPool(*ca, mtls.ServerCAPath);
  if (!pool) return Fail(pool.error());
  auto pair = internal::LoadKeyPair(mtls.NodeCertPath, mtls.NodeKeyPath);
  if (!pair) return Fail(pair.error());
  mtls.ServerCA = std::move(*pool);
  mtls.NodeCert = std::move(*pair);
  return {};
}

// The raw numbers are all tested before the first duration is set. The pause between attempts may
// be 0; the other three values may not.
Result<void> CheckController(Controller& c) {
  if (c.MaxRetry <= 0) return Fail(Err("controller.max_retry must be greater than 0"));
  if (c.RetryIntervalRaw < 0) return Fail(Err("controller.retry_interval must not be negative"));
  if (c.RegistrationTimeoutRaw <= 0) {
    return Fail(Err("controller.registration_timeout must be greater than 0"));
  }
  if (c.RpcTimeoutRaw <= 0) return Fail(Err("controller.rpc_timeout must be greater than 0"));
  c.RetryInterval = seconds(c.RetryIntervalRaw);
  c.RegistrationTimeout = seconds(c.RegistrationTimeoutRaw);
  c.RpcTimeout = seconds(c.RpcTimeoutRaw);
  return {};
}

// Message sizes and flow-control windows, common to the three grpc subsections.
template <class G>
Result<void> ResolveSizesAndWindows(std::string_view prefix, G& g) {
  // The `false` makes message sizes mandatory: 0 is refused here, whereas GrpcWindowSizes lets a
  // window be 0.
  auto recv = GrpcSizeBytes(fmt::format("{}.max_recv_msg_size", prefix), g.MaxRecvMsgSizeRaw, false);
  if (!recv) return Fail(recv.error());
  auto send = GrpcSizeBytes(fmt::format("{}.max_send_msg_size", prefix), g.MaxSendMsgSizeRaw, false);
  if (!send) return Fail(send.error());
  auto windows = GrpcWindowSizes(prefix, g.InitialWindowSizeRaw, g.InitialConnWindowSizeRaw);
  if (!windows) return Fail(windows.error());
  g.MaxRecvMsgSize = *recv;
  g.MaxSendMsgSize = *send;
  g.InitialWindowSize = windows->Stream;
  g.InitialConnWindowSize = windows->Connection;
  return {};
}

// Fits any record with TimeRaw, TimeoutRaw, Time and Timeout; the server's extra min_time is left
// to CheckGrpc.
template <class K>
Result<void> ResolveKeepalive(std::string_view prefix, K& k) {
  auto d = GrpcKeepaliveDurations(prefix, k.TimeRaw, k.TimeoutRaw);
  if (!d) return Fail(d.error());
  k.Time = d->Time;
  k.Timeout = d->Timeout;
  return {};
}

// Goes through controller, cli and slave in that order and returns at the first fault, so even a
// check that collects every problem gets at most one from the whole section. Subsections passed
// before the fault keep their derived values.
Result<void> CheckGrpc(Grpc& grpc) {
  GrpcControllerClient& ctl = grpc.Controller;
  if (auto r = ResolveSizesAndWindows("grpc.controller", ctl); !r) return r;
  if (!ctl.Compressor.empty() && ctl.Compressor != "gzip") {
    return Fail(fmt::format("grpc.controller.compressor {} is not supported, use \"\" or \"gzip\"",
                            util::Quote(ctl.Compressor)));
  }
  if (auto r = ResolveKeepalive("grpc.controller", ctl.Keepalive); !r) return r;

  GrpcCliServer& cli = grpc.Cli;
  if (auto r = ResolveSizesAndWindows("grpc.cli", cli); !r) return r;
  if (auto r = ResolveKeepalive("grpc.cli", cli.Keepalive); !r) return r;
  GrpcServerKeepalive& ka = cli.Keepalive;
  if (ka.MinTimeRaw < 0) return Fail(Err("grpc.cli.keepalive.min_time must not be negative"));
  // A time of 0 skips the comparison. With min_time 60, a time of 60 passes and a time of 30
  // fails.
  if (ka.TimeRaw > 0 && ka.TimeRaw < ka.MinTimeRaw) {
    // The server would close connections of a peer that pings at the server's own interval.
    return Fail(fmt::format(
        "grpc.cli.keepalive.min_time ({}s) must not exceed keepalive.time ({}s): the server would "
        "disconnect a peer pinging at its own rate",
        ka.MinTimeRaw, ka.TimeRaw));
  }
  ka.MinTime = seconds(ka.MinTimeRaw);

  GrpcSlaveClient& slave = grpc.Slave;
  if (auto r = ResolveSizesAndWindows("grpc.slave", slave); !r) return r;
  return ResolveKeepalive("grpc.slave", slave.Keepalive);
}

// Cannot fail, so RunSteps calls it without a report. Names given in the file are kept.
void DefaultLogNames(Log& log) {
  // The pairs hold pointers, so the copy made by the loop still writes to the sections of `log`
  // itself.
  for (auto [cfg, name] : {std::pair{&log.ALog, "api.log"}, {&log.ELog, "entity.log"},
                           {&log.PLog, "perf.log"}, {&log.RLog, "runtime.log"}}) {
    if (cfg->FileName.empty()) cfg->FileName = name;
  }
}

// Rotation walks every numbered copy up to file_num on each rotation, and file_size is turned into
// bytes by multiplying with 1 MB: both are bounded so that neither loops for ever nor overflows.
constexpr std::int64_t kMaxRotateFileNum = 10000;
// This is 8796093022207; multiplied by 1048576 it stays below the 64-bit limit, while one more
// would give exactly 2^63 and overflow.
constexpr std::int64_t kMaxRotateFileSizeMB = std::numeric_limits<std::int64_t>::max() / 1048576;

Result<void> CheckLogRotate(const LogRotate& rotate) {
  if (rotate.FileNum < 0 || rotate.FileNum > kMaxRotateFileNum) {
    return Fail(fmt::format("log.rotate.file_num must be between 0 and {}, got {}", kMaxRotateFileNum,
                            rotate.FileNum));
  }
  if (rotate.FileSize < 0 || rotate.FileSize > kMaxRotateFileSizeMB) {
    return Fail(fmt::format("log.rotate.file_size must be between 0 and {} MB, got {}",
                            kMaxRotateFileSizeMB, rotate.FileSize));
  }
  return {};
}

Result<void> CheckService(Service& service) {
  if (service.TimeoutRaw < 1) return Fail(Err("service.timeout must be greater than 0"));
  service.Timeout = seconds(service.TimeoutRaw);
  // The mode is kept as text and read in base 8 here, so "0640" becomes 416 in decimal.
  auto mode = config::ParseUint(service.ConfigFileModeRaw, 8, 32);
  if (!mode) {
    return Fail(Err::Wrap(fmt::format("service.config_file_mode {} is not a valid octal mode: {}",
                                      util::Quote(service.ConfigFileModeRaw),
                                      mode.error().message()),
                          mode.error()));
  }
  // 0022 holds the write bits of group and others: 0640 & 0022 is 0 and passes, 0660 & 0022 is
  // 0020 and is refused.
  if ((*mode & 0022) != 0) {
    return Fail(fmt::format("service.config_file_mode {} must not be group- or world-writable",
                            util::Quote(service.ConfigFileModeRaw)));
  }
  service.ConfigFileMode = static_cast<std::uint32_t>(*mode);
  return {};
}

// Separate from CheckCli because GetConfig needs this one rule, with the same message, without the
// rest of the section.
Result<void> CheckSessionTimeout(const Cli& cli) {
  if (cli.SessionTimeoutRaw <= 0) return Fail(Err("cli.session_timeout must be greater than 0"));
  return {};
}

Result<void> CheckCli(Cli& cli) {
  if (cli.MsgBufMaxSize <= 0) return Fail(Err("cli.msg_buf_max_size must be greater than 0"));
  if (cli.MsgBufMaxAgeRaw <= 0) return Fail(Err("cli.msg_buf_max_age must be greater than 0"));
  if (auto r = CheckSessionTimeout(cli); !r) return r;
  if (cli.MaxStreams <= 0) return Fail(Err("cli.max_streams must be greater than 0"));
  if (cli.MaxStreamsPerPeer <= 0) return Fail(Err("cli.max_streams_per_peer must be greater than 0"));
  cli.MsgBufMaxAge = seconds(cli.MsgBufMaxAgeRaw);
  cli.SessionTimeout = seconds(cli.SessionTimeoutRaw);
  return {};
}

// The metrics endpoint answers anyone who can reach it, so it stays on the loopback interface.
Result<void> CheckMetrics(const Metrics& metrics) {
  if (metrics.Listen.empty()) return {};
  if (LoopbackListenAddress(metrics.Listen)) return {};
  return Fail(fmt::format("metrics.listen {} must be a loopback address with a port, such as 127.0.0.1:9464, "
                          "[::1]:9464 or localhost:9464",
                          util::Quote(metrics.Listen)));
}

// A mode is one of the two words; a misspelt one would otherwise run the service in process.
Result<void> CheckIsolation(const Isolation& isolation) {
  auto valid = [](const std::string& mode) { return mode == kIsolationInProcess || mode == kIsolationIsolated; };
  if (!valid(isolation.Mode)) {
    return Fail(fmt::format("isolation.mode {} must be \"{}\" or \"{}\"", util::Quote(isolation.Mode),
                            kIsolationInProcess, kIsolationIsolated));
  }
  // Only the mode is judged; the service name is not compared with anything here.
  for (const auto& [service, mode] : isolation.Services) {
    if (!valid(mode)) {
      return Fail(fmt::format("isolation.services.{} {} must be \"{}\" or \"{}\"", service, util::Quote(mode),
                              kIsolationInProcess, kIsolationIsolated));
    }
  }
  // Polling burns a core for as long: past a few milliseconds it buys nothing.
  if (isolation.PollUs > kMaxIsolationPollUs) {
    return Fail(fmt::format("isolation.poll_us {} must be at most {}", isolation.PollUs, kMaxIsolationPollUs));
  }
  return {};
}

// `used` receives the full path of the file that was read. It is written only after a successful
// load, so a value the caller put there survives a failure.
Result<Conf> LoadRecord(const std::string& name, const std::vector<std::string>& dirs,
                        std::string* used = nullptr) {
  auto loader = config::Init<Conf>(name, config::FileType::YAML, dirs);
  if (!loader) return Fail(loader.error());
  if (used != nullptr) *used = (std::filesystem::path((*loader)->GetConfigPathUsed()) / name).string();
  return (*loader)->Get();
}

Result<Conf> LoadRecord(const std::vector<std::string>& dirs) { return LoadRecord(kConfigFileName, dirs); }

// Each step checks one section and sets its derived values; none reads what a later one sets.
void RunSteps(Conf& conf, const HostnameFn& hostname, const std::function<bool(Result<void>)>& report) {
  // The callback decides whether to go on: Load answers false at the first failure, Check answers
  // true each time to collect them all.
  if (!report(CheckGeneral(conf.General, hostname))) return;
  if (!report(CheckSlaves(conf.Slaves, conf.General.Mode))) return;
  // The && keeps the certificate files unread outside cluster mode. That includes an invalid mode,
  // which gets this far when the callback goes on after a failure.
  if (conf.General.Mode == kModeCluster && !report(CheckMTls(conf.MTls))) return;
  if (!report(CheckController(conf.Controller))) return;
  if (!report(CheckGrpc(conf.Grpc))) return;
  DefaultLogNames(conf.Log);
  if (!report(CheckLogRotate(conf.Log.Rotate))) return;
  if (!report(CheckService(conf.Service))) return;
  if (!report(CheckCli(conf.Cli))) return;
  if (!report(CheckMetrics(conf.Metrics))) return;
  report(CheckIsolation(conf.Isolation));
}

}  // namespace

// Returns the address to listen on, or nothing if it is not a loopback host with a numeric port.
// The split is at the last colon, so "[::1]:9464" gives "[::1]" and "9464", while "::1:9464" is
// refused for its missing brackets.
std::optional<std::string> LoopbackListenAddress(std::string_view listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = listen.substr(0, colon);
  // At most five digits reach stoi, so the conversion cannot throw or overflow; 65536 and above
  // are then refused by value.
  const std::string_view port = listen.substr(colon + 1);
  // Digits only: the HTTP server reads the port itself, without the resolver's leniency.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(std::string(port)) > 65535) {
    return std::nullopt;
  }
  // An IPv6 host needs its brackets, or the port could not be told from the address.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return std::nullopt;
  if (!util::IsLoopbackAddress(listen)) return std::nullopt;
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return "127.0.0.1:" + std::string(port);
  return std::string(listen);
}

Result<std::string> OsHostname() {
  // The size passed below leaves out the last zero byte of the buffer, so the name ends in a zero
  // even if it was cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return Fail(Err(std::strerror(errno)));
  return std::string(name);
}

// The order is the search order. CliConfigDirs has the same two directories reversed, so daemon
// and tools can pick different files when both exist.
std::vector<std::string> DaemonConfigDirs(const Paths& paths) {
  return {paths.config_dir.string(), paths.local_config_dir.string()};
}

std::vector<std::string> CliConfigDirs(const Paths& paths) {
  return {paths.local_config_dir.string(), paths.config_dir.string()};
}

// `first` both keeps the error and shows afterwards that the steps were cut short, so a record
// that failed a check is not returned.
Result<Conf> Load(const std::vector<std::string>& dirs, const HostnameFn& hostname) {
  auto loaded = LoadRecord(dirs);
  if (!loaded) return loaded;
  std::optional<Err> first;
  RunSteps(*loaded, hostname, [&first](Result<void> r) {
    if (r) return true;
    first = r.error();
    return false;
  });
  if (first) return Fail(*first);
  return loaded;
}

// Unlike Load, this goes through every step and keeps the record even when some fail; derived
// values of a failed section may then be unset. Each step yields its own first failure, so a
// section adds at most one problem.
Checked Check(const std::optional<std::filesystem::path>& file, const Paths& paths, const HostnameFn& hostname) {
  Checked checked;
  // Set in advance so that a failed load still names the file asked for; without `file` it stays
  // empty in that case.
  if (file) checked.File = file->string();
  // The loader takes name and directories apart, so the path is split: "a/b.conf" becomes "b.conf"
  // in "a", and a bare "b.conf" is looked for in ".".
  Result<Conf> loaded = file ? LoadRecord(file->filename().string(),
                                          {file->has_parent_path() ? file->parent_path().string() : "."},
                                          &checked.File)
                             : LoadRecord(kConfigFileName, DaemonConfigDirs(paths), &checked.File);
  if (!loaded) {
    checked.Problems.push_back(loaded.error());
    return checked;
  }
  RunSteps(*loaded, hostname, [&checked](Result<void> r) {
    if (!r) checked.Problems.push_back(r.error());
    return true;
  });
  checked.Conf = std::move(*loaded);
  return checked;
}

// The first successful load fixes the record for the whole process: later calls get the same
// pointer, whatever paths or host name function they pass. A failure is not kept, so the next call
// tries again. The lock is held during the load, so callers arriving together wait for one result.
Result<std::shared_ptr<const Conf>> Init(const Paths& paths, const HostnameFn& hostname) {
  static std::mutex mu;
  static std::shared_ptr<const Conf> loaded;  // guarded by mu
  std::lock_guard lock(mu);
  if (loaded) return loaded;
  auto conf = Load(DaemonConfigDirs(paths), hostname);
  if (!conf) return Fail(conf.error());
  loaded = std::make_shared<const Conf>(std::move(*conf));
  return loaded;
}

// Checks only what the tools use: the message sizes of grpc.cli and the session timeout. Mode,
// slaves and certificates are not looked at, so a file the daemon refuses for those still works
// here.
Result<File> GetConfig(const Paths& paths) {
  auto conf = LoadRecord(CliConfigDirs(paths));
  if (!conf) return Fail(conf.error());
  File file;
  file.Url = conf->Cli.Grpc;
  // A listen address without a host cannot be dialled as it is: ":52800" becomes
  // "localhost:52800".
  if (file.Url.starts_with(':')) file.Url = "localhost" + file.Url;
  auto grpc = ResolveCliGrpc(conf->Grpc.Cli);
  if (!grpc) return Fail(grpc.error());
  file.Grpc = std::move(*grpc);
  if (auto r = CheckSessionTimeout(conf->Cli); !r) return Fail(r.error());
  file.SessionTimeout = seconds(conf->Cli.SessionTimeoutRaw);
  return file;
}

}  // namespace tev::nodeconfig
