// The messages of the local stream protocol (package tev_local), without the gRPC service.
#pragma once

#include "node/proto/local.pb.h"  // IWYU pragma: export
