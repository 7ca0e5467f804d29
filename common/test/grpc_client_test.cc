// The client transport of the controller and slave links: the logged line and the channel
// arguments both links are built with.
#include "tev/common/grpc_client.h"

#include <gtest/gtest.h>

#include <grpc/grpc.h>

#include <map>
#include <string>

#include "tev/common/grpc_status.h"

namespace tev::common {
namespace {

using namespace std::chrono_literals;

TEST(ClientTransport, Line) {
  // Sizes print as whole megabytes, so 1024LL << 20 bytes becomes 1024MB. The connection window of
  // 0 reads grpc-default instead of 0MB.
  EXPECT_EQ(EffectiveClientTransportText("controller", "10.0.0.1:12762", 1024LL << 20, 4LL << 20, 4 << 20, 0, 5s),
            "controller transport to 10.0.0.1:12762: max_recv=1024MB max_send=4MB window=4MB "
            "conn_window=grpc-default keepalive_time=5s");
  // The two limits differ by one byte to pin the rounding: 1048575 is just short of a megabyte and
  // truncates to 0MB, while 1048576 gives 1MB.
  EXPECT_EQ(EffectiveClientTransportText("slave", "h:1", 1048575, 1048576, 0, 16 << 20, 90s),
            "slave transport to h:1: max_recv=0MB max_send=1MB window=grpc-default conn_window=16MB "
            "keepalive_time=1m30s");
}

// The integer arguments a channel would be created with, by name.
std::map<std::string, int> IntArgs(const grpc::ChannelArguments& args) {
  // Copies names and values out of the argument array, which points into args. Arguments of other
  // types, such as strings, are skipped and so look absent to the caller.
  std::map<std::string, int> out;
  const grpc_channel_args c = args.c_channel_args();
  for (std::size_t i = 0; i < c.num_args; ++i) {
    if (c.args[i].type == GRPC_ARG_INTEGER) out[c.args[i].key] = c.args[i].value.integer;
  }
  return out;
}

TEST(ClientTransport, ArgumentsOfBothLinks) {
  nodeconfig::GrpcControllerClient controller;
  controller.MaxRecvMsgSize = 8 << 20;
  controller.MaxSendMsgSize = 4 << 20;
  controller.Compressor = "gzip";
  controller.Keepalive.Time = 5s;
  controller.Keepalive.Timeout = 2s;
  controller.InitialWindowSize = 1 << 20;
  auto c = IntArgs(ClientChannelArguments(controller, 30s));
  EXPECT_EQ(c[GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH], 8 << 20);
  EXPECT_EQ(c[GRPC_ARG_MAX_SEND_MESSAGE_LENGTH], 4 << 20);
  EXPECT_EQ(c[GRPC_ARG_KEEPALIVE_TIME_MS], 5000);
  EXPECT_EQ(c[GRPC_ARG_KEEPALIVE_TIMEOUT_MS], 2000);
  EXPECT_EQ(c[GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES], 1 << 20);
  EXPECT_EQ(c[GRPC_ARG_HTTP2_BDP_PROBE], 0);
  // The pause passed in, 30s, becomes the upper limit of the backoff in milliseconds, while the
  // first wait stays at one second.
  EXPECT_EQ(c[GRPC_ARG_MAX_RECONNECT_BACKOFF_MS], 30000);
  EXPECT_EQ(c[GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS], 1000);
  EXPECT_TRUE(c.contains(GRPC_COMPRESSION_CHANNEL_DEFAULT_ALGORITHM));

  // The slave link never compresses; an unset window leaves growth on; a zero pause still backs off.
  nodeconfig::GrpcSlaveClient slave;
  slave.MaxRecvMsgSize = 1 << 20;
  slave.MaxSendMsgSize = 1 << 20;
  auto s = IntArgs(ClientChannelArguments(slave, 0ms));
  // Absence is tested with contains, because operator[] on the map would insert the key with value
  // 0.
  EXPECT_FALSE(s.contains(GRPC_COMPRESSION_CHANNEL_DEFAULT_ALGORITHM));
  EXPECT_FALSE(s.contains(GRPC_ARG_HTTP2_BDP_PROBE));
  EXPECT_FALSE(s.contains(GRPC_ARG_KEEPALIVE_TIME_MS));
  // A pause of 0ms is raised to 100ms, and the first wait comes down from 1000 to the same value,
  // so it does not exceed the maximum.
  EXPECT_EQ(s[GRPC_ARG_MAX_RECONNECT_BACKOFF_MS], 100);
  EXPECT_EQ(s[GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS], 100);
}

TEST(ClientTransport, FailedCallText) {
  // The status code appears in its mixed-case spelling, Unavailable, not as the C++ constant is
  // written.
  EXPECT_EQ(RpcErrorText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")),
            "rpc error: code = Unavailable desc = connection refused");
}

}  // namespace
}  // namespace tev::common
