// The local stream protocol with its gRPC service tev_local.ServiceNode (stub and service base).
#pragma once

#include "node/proto/local.grpc.pb.h"  // IWYU pragma: export
