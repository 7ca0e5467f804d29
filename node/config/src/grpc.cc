// Conversions of the grpc section's numbers, shared by the daemon and the node tool.
#include <fmt/format.h>

#include "tev/nodeconfig/nodeconfig.h"

namespace tev::nodeconfig {
namespace {
constexpr std::int64_t kMaxSizeMB = 2047;  // 2047 MB in bytes still fits a signed 32-bit int
constexpr std::int64_t kMB = 1048576;
}  // namespace

// The range test comes before the multiplication, so the cast cannot lose bits: 2047 gives
// 2146435072, just under the limit of 2147483647. With `optional`, 0 comes back as 0, meaning "not
// set"; without it, 0 fails like a negative number.
Result<std::int32_t> GrpcSizeBytes(std::string_view key, std::int64_t mb, bool optional) {
  if (mb == 0 && optional) return 0;
  if (mb >= 1 && mb <= kMaxSizeMB) return static_cast<std::int32_t>(mb * kMB);
  return Fail(fmt::format("{} must be between 1 and {} MB, got {}", key, kMaxSizeMB, mb));
}

Result<WindowSizes> GrpcWindowSizes(std::string_view prefix, std::int64_t stream_mb,
                                    std::int64_t conn_mb) {
  auto stream = GrpcSizeBytes(fmt::format("{}.initial_window_size", prefix), stream_mb, true);
  if (!stream) return Fail(stream.error());
  auto conn = GrpcSizeBytes(fmt::format("{}.initial_conn_window_size", prefix), conn_mb, true);
  if (!conn) return Fail(conn.error());
  // The two windows are compared only when both are set, since 0 leaves one to the transport: 4
  // and 0 pass, 4 and 4 pass, 4 and 2 fail.
  if (*stream != 0 && *conn != 0 && *conn < *stream) {
    return Fail(fmt::format(
        "{}.initial_window_size ({} MB) must not exceed {}.initial_conn_window_size ({} MB)", prefix,
        stream_mb, prefix, conn_mb));
  }
  return WindowSizes{*stream, *conn};
}

Result<KeepaliveDurations> GrpcKeepaliveDurations(std::string_view prefix, std::int64_t time_s,
                                                  std::int64_t timeout_s) {
  if (time_s < 0 || timeout_s < 0) {
    return Fail(fmt::format("{}.keepalive time and timeout must not be negative", prefix));
  }
  // A timeout without a time is accepted, the reverse is not: (0, 20) passes, (10, 0) fails.
  if (time_s > 0 && timeout_s == 0) {
    return Fail(fmt::format("{}.keepalive.timeout must be greater than 0 when time is set", prefix));
  }
  return KeepaliveDurations{std::chrono::seconds(time_s), std::chrono::seconds(timeout_s)};
}

// Works on its own copy, so a failure leaves the caller's section as it was. Windows and keepalive
// come back unresolved.
Result<GrpcCliServer> ResolveCliGrpc(GrpcCliServer grpc) {
  auto recv = GrpcSizeBytes("grpc.cli.max_recv_msg_size", grpc.MaxRecvMsgSizeRaw, false);
  if (!recv) return Fail(recv.error());
  auto send = GrpcSizeBytes("grpc.cli.max_send_msg_size", grpc.MaxSendMsgSizeRaw, false);
  if (!send) return Fail(send.error());
  grpc.MaxRecvMsgSize = *recv;
  grpc.MaxSendMsgSize = *send;
  return grpc;
}

}  // namespace tev::nodeconfig
