// The node's error types, which boundary each belongs to, and the one place each conversion
// between them is made.
//
//   tev::errors::Error (tev::errors::Result): what the node's front-end calls other than the
//     command calls return to the controller session and the local stream server (TEVNode::Init,
//     LoadServices, ReloadService, SendMessage), and what the local stream server makes of a
//     command's outcome: structured, with a code, made by the daemon's error factory
//     (tev::common::NewError), so it carries the daemon's chain and is logged by code.
//   tev::service::Error (tev::service::Result): what crosses the plugin boundary in both
//     directions (plugin calls, TEVServiceNode, the database adapters); the SDK's type.
//   tev::Err (tev::Result): the plain errors of the layers below the node (storage, configuration,
//     logging, files) and of the node's own file and controller-client helpers.
//
// A plain or plugin error that reaches a front end becomes structured with InternalErr (or
// ServiceErr, with the service named); any error that reaches a plugin becomes ToServiceError.
#pragma once

#include <string>
#include <string_view>

#include "tev/common/error_handler.h"
#include "tev/errors/codes.h"
#include "tev/errors/error.h"
#include "tev/service/error.h"
#include "tev/util/err.h"

namespace tev::node {

// `code` with meta service = name, and `reason` when not empty.
inline tev::errors::Error ServiceErr(std::string_view code, const std::string& name, std::string reason = {}) {
  if (reason.empty()) {
    return tev::common::NewError(std::string(code),
                                 tev::errors::WithMeta(std::string(tev::errors::meta::kService), name));
  }
  return tev::common::NewError(std::string(code), tev::errors::WithMeta(std::string(tev::errors::meta::kService), name),
                               tev::errors::WithReason(std::move(reason)));
}

// `code` without meta or reason (the controller-driven framework errors).
inline tev::errors::Error BareErr(std::string_view code) { return tev::common::NewError(std::string(code)); }

// "shared.system.internal" with `reason`: a failure of a layer below, told to a front end.
inline tev::errors::Error InternalErr(std::string reason) {
  return tev::common::NewError(std::string(tev::errors::code::kSystemInternal),
                               tev::errors::WithReason(std::move(reason)));
}

// Any error as a plugin receives it: the same text.
inline tev::service::Error ToServiceError(const Err& err) { return tev::service::Error::New(err.message()); }
inline tev::service::Error ToServiceError(const tev::errors::Error& err) {
  return tev::service::Error::New(err.message());
}
inline tev::service::Error ToServiceError(const Result<void>& result) {
  return result ? tev::service::Error() : ToServiceError(result.error());
}

}  // namespace tev::node
