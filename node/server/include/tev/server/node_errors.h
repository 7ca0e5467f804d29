// Shorthands for the structured errors the node's service operations return. Every error is made
// by the daemon's error factory (tev::common::NewError), so it carries the daemon's chain and is
// logged by code.
#pragma once

#include <string>
#include <string_view>

#include "tev/common/error_handler.h"
#include "tev/errors/codes.h"
#include "tev/errors/error.h"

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

}  // namespace tev::node
