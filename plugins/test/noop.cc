// testnoop: a plugin that does nothing at all, for measuring the node's own cost per call. It is
// also the smallest plugin the SDK allows: TEVServiceBase answers everything else.
#include "tev/service/servicenode.h"

namespace {

using namespace tev::service;

class Noop final : public TEVServiceBase {
 public:
  Error Init(TEVServiceNodePtr) override { return {}; }
  Result<RuntimeErrors> Start(const std::string&) override { return RuntimeErrors(); }
  Error Stop() override { return {}; }
  OpsReply ApplyServiceOps(const std::string&, const std::string& params) override { return {params, {}}; }
  StaticResourcePtr StaticResource() override { return MakeStaticResource({1, 0, std::nullopt}); }
};

}  // namespace

TEV_SERVICE_EXPORT(Noop)
