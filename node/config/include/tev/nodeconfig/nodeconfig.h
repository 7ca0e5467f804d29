// Loading and validating "tev.conf": the daemon's Init (once per process), the same steps without
// the process-wide record (Load, for tests and tools), the gRPC value helpers shared with the
// tools, and the node command-line tool's own view of the file (File, GetConfig).
//
// Thread safety: Init may be called from any thread; concurrent callers wait for one load and all
// get the same record. Every other function here is pure apart from reading files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tev/nodeconfig/conf.h"
#include "tev/util/err.h"
#include "tev/util/paths.h"

namespace tev::nodeconfig {

inline constexpr const char* kConfigFileName = "tev.conf";

// Where the host name comes from when the file names no node; tests inject their own.
using HostnameFn = std::function<Result<std::string>()>;
Result<std::string> OsHostname();

// The address to bind for a metrics.listen value, or nothing when it is not "host:port" with a
// loopback host: a numeric 127.x.x.x, "[::1]", or "localhost" (bound as 127.0.0.1).
std::optional<std::string> LoopbackListenAddress(std::string_view listen);

// The daemon looks in the system directory first, the node tool in ./config first.
std::vector<std::string> DaemonConfigDirs(const Paths& paths);
std::vector<std::string> CliConfigDirs(const Paths& paths);

// The daemon's record: loaded and validated by the first successful call, returned as is by every
// later one (whatever its arguments). A failed call keeps nothing, so the next call starts afresh.
Result<std::shared_ptr<const Conf>> Init(const Paths& paths = Paths::System(),
                                         const HostnameFn& hostname = OsHostname);

// Loads "tev.conf" from the first of `dirs` that holds it and runs every validation step, without
// touching the process-wide record.
Result<Conf> Load(const std::vector<std::string>& dirs, const HostnameFn& hostname = OsHostname);

// One look at a configuration file as the daemon would load it, reporting every problem instead of
// the first: the loader's failure alone (nothing else can be checked then), or one error per
// failing validation step, in the order Load runs them and with the same messages.
struct Checked {
  std::string File;               // the file that was read; empty when none was found
  std::vector<Err> Problems;
  std::optional<nodeconfig::Conf> Conf;  // the record, unless the loader failed
};
// `file`: that file (any name); otherwise "tev.conf" in the daemon's directories.
Checked Check(const std::optional<std::filesystem::path>& file, const Paths& paths = Paths::System(),
              const HostnameFn& hostname = OsHostname);

// A size in MB as bytes: 1 to 2047 MB (so the count fits a signed 32-bit integer), or 0 when
// `optional` (meaning "not set"). `key` names the value in messages.
Result<std::int32_t> GrpcSizeBytes(std::string_view key, std::int64_t mb, bool optional);

struct WindowSizes {
  std::int32_t Stream = 0;      // bytes, 0 = transport default
  std::int32_t Connection = 0;  // bytes, 0 = transport default
};
// Both windows of `prefix` (e.g. "grpc.slave"); the connection window may not be the smaller one.
Result<WindowSizes> GrpcWindowSizes(std::string_view prefix, std::int64_t stream_mb,
                                    std::int64_t conn_mb);

struct KeepaliveDurations {
  std::chrono::seconds Time{0};  // 0 = transport default
  std::chrono::seconds Timeout{0};
};
Result<KeepaliveDurations> GrpcKeepaliveDurations(std::string_view prefix, std::int64_t time_s,
                                                  std::int64_t timeout_s);

// ---- node command-line tool -----------------------------------------------------------------

struct File {
  std::string Url;     // cli.grpc, with "localhost" put in front of a bare ":port"
  GrpcCliServer Grpc;  // grpc.cli with its message sizes resolved
  std::chrono::seconds SessionTimeout{0};
};

// The cli server record with MaxRecvMsgSize and MaxSendMsgSize filled in (nothing else checked).
Result<GrpcCliServer> ResolveCliGrpc(GrpcCliServer grpc);

// The tool's reading of "tev.conf" (./config first); only what the tool uses is checked.
Result<File> GetConfig(const Paths& paths = Paths::System());

}  // namespace tev::nodeconfig
