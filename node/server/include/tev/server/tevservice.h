// serviceApiForService is the TEVServiceNode handed to one plugin's Init: the node's services,
// bound to that plugin's service name (used as sender, owner and filter of every call).
//
// Thread-safety: every method may be called from any plugin thread, concurrently. The object
// holds the node weakly: once the node is gone, calls fail (or return empty values) instead of
// touching freed memory. Methods never take a record lock (lock order in server.h): the plugin may
// call them from inside any call the node makes into it, while the node holds its record's lock,
// and the record of another service may be held by an operation of that service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tev/server/slave.h"
#include "tev/service/servicenode.h"

namespace tev::node {

class TEVNode;

class serviceApiForService final : public tev::service::TEVServiceNode {
 public:
  serviceApiForService(std::string serviceName, std::weak_ptr<TEVNode> tevNode)
      : serviceName_(std::move(serviceName)), tevNode_(std::move(tevNode)) {}

  const std::string& serviceName() const { return serviceName_; }

  tev::service::NodeInfo GetNodeInfo() override;
  tev::service::NodeType GetNodeType() override;
  tev::service::Result<tev::service::SharedDataKeys> GetSharedData(const std::string& serviceName) override;
  std::vector<tev::service::SlaveNodeInfo> GetSlaveNodes() override;
  tev::service::Result<tev::service::DocDBHandlerPtr> InitDocDB(const std::string& dbName) override;
  tev::service::Result<tev::service::LoggerPtr> InitLogger() override;
  tev::service::Result<tev::service::TSDBHandlerPtr> InitTSDB(const std::string& dbName) override;
  tev::service::SharedDataReply QueryServiceSharedData(const std::string& serviceName,
                                                       const std::vector<std::string>& keys) override;
  tev::service::OpsReply SendAddConfigOpsToSlave(const std::string& slaveName,
                                                 const std::vector<std::string>& params) override;
  tev::service::OpsReply SendApplyOpsToSlave(const std::string& slaveName, const std::string& command,
                                             const std::string& params) override;
  tev::service::OpsReply SendDeleteConfigOpsToSlave(const std::string& slaveName,
                                                    const std::vector<std::string>& params) override;
  tev::service::Error SendMessageToController(const std::string& messageType, const std::string& message) override;
  tev::service::Error SendStartToSlave(const std::string& slaveName, const std::string& config) override;
  tev::service::Error SendStopToSlave(const std::string& slaveName) override;
  tev::service::OpsReply SendUpdateConfigOpToSlave(const std::string& slaveName, const std::string& oldParam,
                                                   const std::string& newParam) override;
  tev::service::SharedDataSubscription SubscribeServiceSharedData(const std::string& serviceName,
                                                                  const std::vector<std::string>& keys) override;

 private:
  // A state command (no reply awaited) and a request waited for under the service's time limit.
  tev::service::Error sendState(const std::string& slaveName, SlaveCommand cmd);
  tev::service::OpsReply sendRequest(const std::string& slaveName, SlaveCommand cmd);

  const std::string serviceName_;
  const std::weak_ptr<TEVNode> tevNode_;
};

}  // namespace tev::node
