// testnoop: a plugin that does nothing at all, for measuring the node's own cost per call.
#include "tev/service/servicenode.h"

namespace {

using tev::service::Error;
using tev::service::OpsReply;

class NoopResource final : public tev::service::StaticResource {
 public:
  tev::service::SharedDataKeys SharedData() override { return {}; }
  tev::service::Version Version() override { return {1, 0, std::nullopt}; }
};

class Noop final : public tev::service::TEVService {
 public:
  Error Init(tev::service::TEVServiceNodePtr) override { return {}; }
  tev::service::Result<tev::service::RuntimeErrors> Start(const std::string&) override {
    return tev::service::RuntimeErrors();
  }
  Error Stop() override { return {}; }
  void Finish() override {}
  OpsReply ApplyServiceOps(const std::string&, const std::string& params) override { return {params, {}}; }
  OpsReply AddConfigOps(const std::vector<std::string>&) override { return {}; }
  OpsReply UpdateConfigOp(const std::string&, const std::string&) override { return {}; }
  OpsReply DeleteConfigOps(const std::vector<std::string>&) override { return {}; }
  tev::service::SharedDataReply OnQuerySharedData(const std::vector<std::string>&) override { return {}; }
  tev::service::SharedDataSubscription OnSubscribeSharedData(const std::vector<std::string>&) override { return {}; }
  tev::service::StaticResourcePtr StaticResource() override { return std::make_shared<NoopResource>(); }
  void OnSlaveMessage(const std::string&, const std::string&, const std::string&) override {}
  void OnSlaveServiceState(const std::string&, tev::service::ServiceState, bool, const std::string&) override {}
  void OnSlaveStateChange(const std::string&, bool) override {}
};

}  // namespace

TEV_SERVICE_EXPORT(Noop)
