/*
 * Compares the configured network interfaces with those of this host and checks the tags given to
 * them. The host's interface names are listed once, then the entries are taken in order and the
 * first fault ends the check. Within an entry the tags are judged before the name is looked up, so
 * an entry wrong in both ways is reported for its tags.
 */
#include "tev/nodeconfig/host_check.h"

#include <algorithm>
#include <set>
#include <string>

#include "tev/common/error_handler.h"
#include "tev/errors/codes.h"
#include "tev/node/utils.h"

namespace tev::nodeconfig {

namespace code = tev::errors::code;
namespace meta = tev::errors::meta;
using tev::errors::WithMeta;
using tev::errors::WithReason;

tev::errors::Result<void> CheckInterfaces(
    const std::vector<std::optional<generalInterface>>& interfaces) {
  // With nothing configured the host is not queried, so a failing listing cannot fail the check.
  if (interfaces.empty()) return {};
  auto hostIfs = tev::node::NetInterfaceNames();
  if (!hostIfs) {
    return std::unexpected(
        tev::common::NewError(std::string(code::kSystemInternal), WithReason("netifs check failed")));
  }
  static const std::set<std::string> kTags = {"data", "control", "inbound", "outbound", "management"};
  for (const auto& entry : interfaces) {
    if (!entry) continue;
    const auto& itf = *entry;
    std::set<std::string> seen;
    for (const auto& tag : itf.Tags) {
      // insert gives false for a tag this entry already has, so a repeated "data" fails like an
      // unknown tag.
      if (!kTags.contains(tag) || !seen.insert(tag).second) {
        return std::unexpected(tev::common::NewError(std::string(code::kRequestParamInvalid),
                                                     WithMeta(std::string(meta::kInterface), itf.Name),
                                                     WithReason("interface tags not valid")));
      }
    }
    if (std::find(hostIfs->begin(), hostIfs->end(), itf.Name) == hostIfs->end()) {
      return std::unexpected(tev::common::NewError(std::string(code::kRequestParamInvalid),
                                                   WithMeta(std::string(meta::kInterface), itf.Name),
                                                   WithReason("interface not found in device")));
    }
  }
  return {};
}

}  // namespace tev::nodeconfig
