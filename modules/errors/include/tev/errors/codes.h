// Every error code the node raises. Codes are three dotted lower-case words (domain, area,
// condition); the domain "shared" is understood by every service, "tev" only by this node.
#pragma once

#include <string_view>

namespace tev::errors::code {

inline constexpr std::string_view kSystemInternal = "shared.system.internal";
inline constexpr std::string_view kServiceNotFound = "shared.service.not_found";
inline constexpr std::string_view kServiceUnavailable = "shared.service.unavailable";
inline constexpr std::string_view kServiceStateNotAllowed = "shared.service.state_not_allowed";
inline constexpr std::string_view kServiceTimeout = "shared.service.timeout";
inline constexpr std::string_view kRequestParamInvalid = "shared.request.param_invalid";
inline constexpr std::string_view kResourceAlreadyExists = "shared.resource.already_exists";
inline constexpr std::string_view kRequestFeatureDisabled = "shared.request.feature_disabled";
inline constexpr std::string_view kNodeConnectFailed = "tev.node.connect_failed";

}  // namespace tev::errors::code

namespace tev::errors::meta {

// Meta keys the node attaches.
inline constexpr std::string_view kService = "service";
inline constexpr std::string_view kInterface = "interface";
inline constexpr std::string_view kName = "name";

}  // namespace tev::errors::meta
