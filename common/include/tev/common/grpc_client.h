// Client channels of the daemon's outgoing links: the controller (mutual TLS, grpc.controller) and
// a master's slaves (plain, grpc.slave). Both links build their channel here, so message sizes,
// keepalive, fixed windows, reconnect backoff and the logged transport line are the same for both.
//
// Pure apart from logging; every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "tev/nodeconfig/conf.h"
#include "tev/util/err.h"

namespace tev::common {

// "<label> transport to <address>: max_recv=<n>MB max_send=<n>MB window=<w> conn_window=<w>
// keepalive_time=<d>", a window of 0 printing as "grpc-default".
std::string EffectiveClientTransportText(const std::string& label, const std::string& address, std::int64_t maxRecv,
                                         std::int64_t maxSend, std::int64_t window, std::int64_t connWindow,
                                         std::chrono::nanoseconds keepaliveTime);

// Channel arguments of a client transport: message sizes, gzip when asked (controller only),
// keepalive, fixed windows, and a reconnect backoff no longer than `maxBackoff` so that a fixed
// retry pause is not stretched by the channel's own backoff.
grpc::ChannelArguments ClientChannelArguments(const tev::nodeconfig::GrpcControllerClient& grpc,
                                              std::chrono::milliseconds maxBackoff);
grpc::ChannelArguments ClientChannelArguments(const tev::nodeconfig::GrpcSlaveClient& grpc,
                                              std::chrono::milliseconds maxBackoff);

// Writes the transport line of `grpc` at info level on R and creates the channel to `address`
// with `args` (ClientChannelArguments of the same record, plus what the link adds). No connection
// is made here; the first call makes it. Fails with "cannot create a channel to <address>".
Result<std::shared_ptr<grpc::Channel>> NewClientChannel(const std::string& label, const std::string& address,
                                                        const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                                        const tev::nodeconfig::GrpcControllerClient& grpc,
                                                        const grpc::ChannelArguments& args);
Result<std::shared_ptr<grpc::Channel>> NewClientChannel(const std::string& label, const std::string& address,
                                                        const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                                        const tev::nodeconfig::GrpcSlaveClient& grpc,
                                                        const grpc::ChannelArguments& args);

}  // namespace tev::common
