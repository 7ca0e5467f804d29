// HostServiceNode is the TEVServiceNode a plugin gets inside its plugin host: the calls that need
// the node's state cross to the daemon; the plugin's loggers and databases are made here, from the
// daemon's settings in the Hello, with the same files, names and errors as the node makes them in
// process.
//
// Thread-safety: every method may be called from any plugin thread, concurrently; the databases
// opened so far are guarded by an internal mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "node/host/proto/host.pb.h"
#include "tev/db/docdb/docdb.h"
#include "tev/db/tsdb/tsdb.h"
#include "tev/host/streams.h"
#include "tev/host/wire.h"
#include "tev/service/servicenode.h"

namespace tev::host {

class HostServiceNode final : public tev::service::TEVServiceNode {
 public:
  HostServiceNode(PeerPtr peer, tev_host::Hello hello, std::shared_ptr<ValueStreams> values)
      : peer_(std::move(peer)), hello_(std::move(hello)), values_(std::move(values)) {}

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
  std::expected<tev_host::Reply, tev::service::Error> call(tev_host::Method method, std::vector<std::string> args);
  tev::service::OpsReply ops(tev_host::Method method, std::vector<std::string> args);
  tev::service::Error plain(tev_host::Method method, std::vector<std::string> args);
  // Asks the daemon to ready the directory of a file store the plugin opens (Hello.prepare_stores).
  tev::Result<void> prepareStore(const char* kind, const std::string& provider, const std::string& name);

  const PeerPtr peer_;
  const tev_host::Hello hello_;
  const std::shared_ptr<ValueStreams> values_;  // this plugin's subscriptions, fed by the link
  std::mutex dbMu_;
  std::map<std::string, tev::db::docdb::Database> docDBs_;  // guarded by dbMu_
  std::map<std::string, tev::db::tsdb::DatabasePtr> tsDBs_;  // guarded by dbMu_
};

}  // namespace tev::host
