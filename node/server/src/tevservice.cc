#include "tev/server/tevservice.h"

#include "tev/server/docdb.h"
#include "tev/server/node_errors.h"
#include "tev/server/server.h"
#include "tev/server/tsdb.h"
#include "tev/log/log.h"
#include "tev/uuid/uuid.h"

namespace tev::node {

using tev::service::Error;
using tev::service::OpsReply;

namespace {

// One shared error for the calls below, so a service sees the same text whichever call finds the
// node gone.
const Error kNodeGone = Error::New("service node is shutting down");

}  // namespace

// Fills a snapshot by value. If the node is gone the result is default-constructed, with no sign
// of the failure beyond its empty fields.
tev::service::NodeInfo serviceApiForService::GetNodeInfo() {
  tev::service::NodeInfo info;
  auto node = tevNode_.lock();
  if (!node) return info;
  const Conf& conf = node->conf();
  const auto& general = conf.General;
  info.ID = node->NodeID();
  info.Mode = general.Mode;
  for (const auto& itf : general.Interfaces) {
    // Null entries are skipped. The name is the key, so of two interfaces with the same name the
    // later one in the config wins.
    if (itf) info.Interfaces[itf->Name] = {itf->IP, itf->Tags};
  }
  // This section and the two after it are optional in the config; one that is not set leaves its
  // field in `info` at the default.
  if (general.Ipmi) info.Ipmi = tev::service::Ipmi{general.Ipmi->IP, general.Ipmi->Username, general.Ipmi->Key};
  if (general.Management) {
    info.Management = tev::service::Management{general.Management->Hostname, general.Management->IP};
  }
  if (general.Info) {
    info.DeviceInfo =
        tev::service::DeviceInfo{general.Info->SerialNumber, general.Info->Vendor, general.Info->Model};
  }
  info.DeviceParam = node->DeviceParam();
  // A service the node has no record of gets its info with ConfigOps left empty, not an error.
  if (auto svc = node->FindService(serviceName_)) info.ConfigOps = svc->ConfigOpParams();
  return info;
}

tev::service::NodeType serviceApiForService::GetNodeType() {
  auto node = tevNode_.lock();
  return node ? node->conf().General.Type : tev::service::NodeType();
}

tev::service::Result<tev::service::LoggerPtr> serviceApiForService::InitLogger() {
  auto node = tevNode_.lock();
  if (!node) return std::unexpected(kNodeGone);
  if (auto existing = tev::log::GetLogger(serviceName_)) return *existing;

  const auto& log = node->conf().Log;
  const std::string prefix = (node->paths().log_dir / (serviceName_ + "_")).string();
  tev::log::LoggerConfig lc;
  lc.LoggerName = serviceName_;
  lc.LogPrefix = serviceName_;
  lc.Aconf.LogFile = prefix + log.ALog.FileName;
  lc.Aconf.LogLevel = log.ALog.Level;
  lc.Pconf.LogFile = prefix + log.PLog.FileName;
  lc.Pconf.LogLevel = log.PLog.Level;
  lc.Econf.LogFile = prefix + log.ELog.FileName;
  lc.Econf.LogLevel = log.ELog.Level;
  lc.Rconf.LogFile = prefix + log.RLog.FileName;
  lc.Rconf.FileLogLevel = log.RLog.Level;
  lc.Rconf.StdLogLevel = log.RLog.Level;
  lc.MaxRotateFileNum = log.Rotate.FileNum;
  lc.MaxLogFileSize = log.Rotate.FileSize * 1048576;

  auto failed = [](const Err& err) {
    return std::unexpected(ToServiceError(InternalErr(err.message())));
  };
  if (auto ok = tev::log::Init(lc); !ok) return failed(ok.error());
  auto made = tev::log::GetLogger(serviceName_);
  if (!made) return failed(made.error());
  return *made;
}

tev::service::Result<tev::service::DocDBHandlerPtr> serviceApiForService::InitDocDB(const std::string& dbName) {
  auto node = tevNode_.lock();
  if (!node) return std::unexpected(kNodeGone);
  // The service's own name goes along with the database name, so a plugin can't open a database
  // under another service's name through this call.
  auto db = initServiceDocDB(*node, serviceName_, dbName);
  if (!db) return std::unexpected(db.error());
  return *db;
}

tev::service::Result<tev::service::TSDBHandlerPtr> serviceApiForService::InitTSDB(const std::string& dbName) {
  auto node = tevNode_.lock();
  if (!node) return std::unexpected(kNodeGone);
  auto db = initServiceTSDB(*node, serviceName_, dbName);
  if (!db) return std::unexpected(db.error());
  return *db;
}

tev::service::Result<tev::service::SharedDataKeys> serviceApiForService::GetSharedData(const std::string& serviceName) {
  auto node = tevNode_.lock();
  if (!node) return std::unexpected(kNodeGone);
  return node->getSharedData(serviceName);
}

tev::service::SharedDataReply serviceApiForService::QueryServiceSharedData(const std::string& serviceName,
                                                                           const std::vector<std::string>& keys) {
  auto node = tevNode_.lock();
  // The reply type carries its error beside the data, so a failure is an empty data part plus the
  // error and not an unexpected value.
  if (!node) return {{}, kNodeGone};
  return node->queryServiceSharedData(serviceName, keys);
}

tev::service::SharedDataSubscription serviceApiForService::SubscribeServiceSharedData(
    const std::string& serviceName, const std::vector<std::string>& keys) {
  auto node = tevNode_.lock();
  if (!node) return {{}, kNodeGone};
  return node->subscribeServiceSharedData(serviceName, keys);
}

// Standalone: into the node's message buffer for the local stream; cluster: to the controller.
Error serviceApiForService::SendMessageToController(const std::string& messageType, const std::string& message) {
  auto node = tevNode_.lock();
  if (!node) return kNodeGone;
  auto sent = node->SendMessage(serviceName_, messageType, message);
  if (sent) return {};
  return ToServiceError(InternalErr(sent.error().message()));
}

// ---- Slaves: this service's counterparts on the slave nodes ----

std::vector<tev::service::SlaveNodeInfo> serviceApiForService::GetSlaveNodes() {
  auto node = tevNode_.lock();
  if (!node) return {};
  return node->Slaves().SlaveNodes(serviceName_);
}

namespace {

// Sets just the service name and the command word. The id keeps its default, as commands built
// directly from this one go through sendState, which waits for no reply.
SlaveCommand Command(const std::string& service, const char* word) {
  SlaveCommand cmd;
  cmd.serviceName = service;
  cmd.tevCommand = word;
  return cmd;
}

// A command answered by a reply: a fresh request id, and ops each with an id of their own.
SlaveCommand RequestCommand(const std::string& service, const char* word, const std::vector<std::string>& ops = {}) {
  SlaveCommand cmd = Command(service, word);
  cmd.id = tev::uuid::NewString();
  // Op ids are made here for every command word, also for UPDATE_OP and DELETE_OPS, so they are
  // not the ids of ops stored earlier. Params {"p1","p2"} give three new ids: one for the request
  // and one for each op.
  for (const auto& op : ops) cmd.configOps.push_back({tev::uuid::NewString(), op});
  return cmd;
}

}  // namespace

// Success means that sendToSlave reported no error; what the slave then does with the command is
// not part of the result.
Error serviceApiForService::sendState(const std::string& slaveName, SlaveCommand cmd) {
  auto node = tevNode_.lock();
  if (!node) return kNodeGone;
  return node->Slaves().sendToSlave(slaveName, cmd);
}

OpsReply serviceApiForService::sendRequest(const std::string& slaveName, SlaveCommand cmd) {
  auto node = tevNode_.lock();
  if (!node) return {"", kNodeGone};
  // The service's time limit, as for its own plugin calls.
  std::chrono::nanoseconds limit = node->conf().Service.Timeout;
  // The config's timeout set above is just the fallback for a service without a record; a record's
  // own Timeout replaces it.
  if (auto svc = node->FindService(serviceName_)) limit = svc->Timeout;
  // Blocks the caller while waiting for the slave. `node` stays locked meanwhile, so the node
  // object outlives the wait.
  auto reply = node->Slaves().sendToSlaveAndWait(slaveName, cmd, limit);
  // Failures of the exchange itself end here with an empty reply text. A reply that did arrive is
  // left to replyToResult.
  if (!reply) return {"", reply.error()};
  return replyToResult(*reply);
}

// The config travels in serviceParams, the field which other commands use for operation params or
// for an old op text.
Error serviceApiForService::SendStartToSlave(const std::string& slaveName, const std::string& config) {
  SlaveCommand cmd = Command(serviceName_, "START");
  cmd.serviceParams = config;
  return sendState(slaveName, std::move(cmd));
}

Error serviceApiForService::SendStopToSlave(const std::string& slaveName) {
  return sendState(slaveName, Command(serviceName_, "STOP"));
}

// The operation goes into serviceCommand and serviceParams; configOps stays empty, unlike in the
// three config op requests below.
OpsReply serviceApiForService::SendApplyOpsToSlave(const std::string& slaveName, const std::string& command,
                                                   const std::string& params) {
  SlaveCommand cmd = RequestCommand(serviceName_, "OPERATIONS");
  cmd.serviceCommand = command;
  cmd.serviceParams = params;
  return sendRequest(slaveName, std::move(cmd));
}

OpsReply serviceApiForService::SendAddConfigOpsToSlave(const std::string& slaveName,
                                                       const std::vector<std::string>& params) {
  return sendRequest(slaveName, RequestCommand(serviceName_, "ADD_OPS", params));
}

// The new text is the single entry of configOps and the old text goes into serviceParams. Changing
// "a" to "b" sends configOps with one entry "b" under a new id, and serviceParams "a". Swapping
// the two would ask for the reverse change.
OpsReply serviceApiForService::SendUpdateConfigOpToSlave(const std::string& slaveName, const std::string& oldParam,
                                                         const std::string& newParam) {
  SlaveCommand cmd = RequestCommand(serviceName_, "UPDATE_OP", {newParam});
  cmd.serviceParams = oldParam;
  return sendRequest(slaveName, std::move(cmd));
}

OpsReply serviceApiForService::SendDeleteConfigOpsToSlave(const std::string& slaveName,
                                                          const std::vector<std::string>& params) {
  return sendRequest(slaveName, RequestCommand(serviceName_, "DELETE_OPS", params));
}

}  // namespace tev::node
