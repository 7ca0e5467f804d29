/*
 * Most methods here turn one call of the plugin into one request to the daemon: a method number
 * and its string arguments are packed into a message, sent over peer_, and the reply is unpacked
 * by whichever of call(), ops() or plain() fits the result type. Failures come from two places,
 * the link itself and the error inside a reply, and are folded into the one error the plugin sees.
 * Loggers and databases take another path: they are opened in this process from the settings in
 * hello_. Opened databases are remembered by name under dbMu_, so a second open of the same name
 * and kind is refused.
 */
#include "host_node.h"

#include "tev/db/dbconfig/dbconfig.h"
#include "tev/host/codec.h"
#include "tev/log/log.h"
#include "tev/server/docdb.h"
#include "tev/server/node_errors.h"
#include "tev/server/tsdb.h"

namespace tev::host {

using tev::service::Error;
using tev::service::OpsReply;
namespace docdb = tev::db::docdb;
namespace tsdb = tev::db::tsdb;
namespace code = tev::errors::code;

namespace {

// The arguments have no names on the wire; the receiving end reads them by position, so each
// caller's order is part of the protocol.
tev_host::Call MakeCall(tev_host::Method method, std::vector<std::string> args) {
  tev_host::Call call;
  call.set_method(method);
  for (auto& arg : args) call.add_args(std::move(arg));
  return call;
}

// As the node opens a service's database: refused when the store is off or the name is taken,
// named "<service>_<name>" ("<service>" for an empty name).
template <class DB, class Open>
tev::service::Result<DB> OpenDB(std::mutex& mu, std::map<std::string, DB>& dbs, bool enabled,
                                const char* disabledReason, const char* existsReason, const std::string& service,
                                const std::string& name, Open open) {
  using tev::node::ServiceErr;
  using tev::node::ToServiceError;
  // Tested before the lock because it depends on nothing shared: a disabled store gives this error
  // whatever names were opened before.
  if (!enabled) return std::unexpected(ToServiceError(ServiceErr(code::kRequestFeatureDisabled, service, disabledReason)));
  // Held until the open is done, not just for the lookup. Two threads that ask for the same name
  // therefore cannot both find it free. The price is that a slow open, with its round trip to the
  // daemon, holds up other opens of either kind.
  std::lock_guard lock(mu);
  if (dbs.contains(name)) {
    return std::unexpected(ToServiceError(tev::common::NewError(
        std::string(code::kResourceAlreadyExists), tev::errors::WithMeta(std::string(tev::errors::meta::kName), name),
        tev::errors::WithReason(existsReason))));
  }
  const std::string dbName = name.empty() ? service : service + "_" + name;
  tev::Result<DB> db = open(dbName);
  if (!db) return std::unexpected(ToServiceError(db.error()));
  // Recorded only after a successful open, so a name whose open failed can be tried again. The key
  // is the name the plugin gave, not the prefixed one. The map keeps a copy, and the caller gets
  // the value itself.
  dbs.emplace(name, *db);
  return std::move(*db);
}

}  // namespace

// Turns only a failed link into an error here. An error the daemon put in its reply still counts
// as success at this level, so callers whose method can be refused must look at reply->error()
// themselves.
std::expected<tev_host::Reply, Error> HostServiceNode::call(tev_host::Method method, std::vector<std::string> args) {
  auto reply = peer_->Call(MakeCall(method, std::move(args)));
  if (!reply) return std::unexpected(Error::New(reply.error()));
  return std::move(*reply);
}

OpsReply HostServiceNode::ops(tev_host::Method method, std::vector<std::string> args) {
  auto reply = call(method, std::move(args));
  if (!reply) return {"", reply.error()};
  return OpsFromWire(*reply);
}

// For methods with nothing to return but an error: a failed link and a refusal by the daemon come
// back in the same way, and the plugin cannot tell them apart by type.
Error HostServiceNode::plain(tev_host::Method method, std::vector<std::string> args) {
  auto reply = call(method, std::move(args));
  if (!reply) return reply.error();
  return FromWire(reply->error());
}

// The interface has no room for an error, so a failed link shows up as a default-constructed
// value.
tev::service::NodeInfo HostServiceNode::GetNodeInfo() {
  auto reply = call(tev_host::GET_NODE_INFO, {});
  return reply ? FromWire(reply->node_info()) : tev::service::NodeInfo();
}

tev::service::NodeType HostServiceNode::GetNodeType() {
  auto reply = call(tev_host::GET_NODE_TYPE, {});
  return reply ? reply->text() : tev::service::NodeType();
}

tev::service::Result<tev::service::SharedDataKeys> HostServiceNode::GetSharedData(const std::string& serviceName) {
  auto reply = call(tev_host::GET_SHARED_DATA, {serviceName});
  if (!reply) return std::unexpected(reply.error());
  // Must come before the lists are read: a refused request still arrives as a valid reply, just
  // with the lists unfilled.
  if (Error err = FromWire(reply->error()); !err.ok()) return std::unexpected(err);
  return tev::service::SharedDataKeys{{reply->aggregated().begin(), reply->aggregated().end()},
                                      {reply->subscribable().begin(), reply->subscribable().end()}};
}

std::vector<tev::service::SlaveNodeInfo> HostServiceNode::GetSlaveNodes() {
  std::vector<tev::service::SlaveNodeInfo> out;
  auto reply = call(tev_host::GET_SLAVE_NODES, {});
  // A failed link looks the same as a node without slaves.
  if (!reply) return out;
  for (const auto& slave : reply->slaves()) out.push_back(FromWire(slave));
  return out;
}

tev::service::SharedDataReply HostServiceNode::QueryServiceSharedData(const std::string& serviceName,
                                                                      const std::vector<std::string>& keys) {
  // The service name has to be first, because the daemon takes argument 0 as the service and the
  // rest as keys: service "a" with keys "x" and "y" travels as "a", "x", "y".
  std::vector<std::string> args = {serviceName};
  args.insert(args.end(), keys.begin(), keys.end());
  auto reply = call(tev_host::QUERY_SERVICE_SHARED_DATA, std::move(args));
  if (!reply) return {{}, reply.error()};
  // Values and error are passed on together, so values that came with an error are not lost.
  return {FromWire(reply->values()), FromWire(reply->error())};
}

tev::service::SharedDataSubscription HostServiceNode::SubscribeServiceSharedData(const std::string& serviceName,
                                                                                 const std::vector<std::string>& keys) {
  std::vector<tev::service::SharedValueStream> channels;
  // Reserved before the request goes out, since the daemon learns the numbers from it and may send
  // on these streams before the reply is read here. Key i gets stream base + i: three keys with
  // base 10 use 10, 11 and 12.
  const std::uint64_t base = values_->Reserve(keys.size(), channels);
  tev_host::Call c = MakeCall(tev_host::SUBSCRIBE_SERVICE_SHARED_DATA, {serviceName});
  for (const auto& key : keys) c.add_args(key);
  // The wire field is signed; the daemon casts it back to unsigned, so the number survives the
  // trip unchanged.
  c.set_number(static_cast<std::int64_t>(base));
  auto reply = peer_->Call(std::move(c));
  if (!reply) {
    // The daemon will not feed these streams after a failed call, so each reserved one is given up
    // again.
    for (std::size_t i = 0; i < keys.size(); ++i) values_->Drop(base + i);
    return {{}, Error::New(reply.error())};
  }
  return Subscription(*values_, base, keys, channels, *reply);
}

OpsReply HostServiceNode::SendAddConfigOpsToSlave(const std::string& slaveName, const std::vector<std::string>& params) {
  std::vector<std::string> args = {slaveName};
  args.insert(args.end(), params.begin(), params.end());
  return ops(tev_host::SEND_ADD_CONFIG_OPS_TO_SLAVE, std::move(args));
}

OpsReply HostServiceNode::SendApplyOpsToSlave(const std::string& slaveName, const std::string& command,
                                              const std::string& params) {
  return ops(tev_host::SEND_APPLY_OPS_TO_SLAVE, {slaveName, command, params});
}

OpsReply HostServiceNode::SendDeleteConfigOpsToSlave(const std::string& slaveName,
                                                     const std::vector<std::string>& params) {
  std::vector<std::string> args = {slaveName};
  args.insert(args.end(), params.begin(), params.end());
  return ops(tev_host::SEND_DELETE_CONFIG_OPS_TO_SLAVE, std::move(args));
}

OpsReply HostServiceNode::SendUpdateConfigOpToSlave(const std::string& slaveName, const std::string& oldParam,
                                                    const std::string& newParam) {
  return ops(tev_host::SEND_UPDATE_CONFIG_OP_TO_SLAVE, {slaveName, oldParam, newParam});
}

Error HostServiceNode::SendMessageToController(const std::string& messageType, const std::string& message) {
  return plain(tev_host::SEND_MESSAGE_TO_CONTROLLER, {messageType, message});
}

Error HostServiceNode::SendStartToSlave(const std::string& slaveName, const std::string& config) {
  return plain(tev_host::SEND_START_TO_SLAVE, {slaveName, config});
}

Error HostServiceNode::SendStopToSlave(const std::string& slaveName) {
  return plain(tev_host::SEND_STOP_TO_SLAVE, {slaveName});
}

tev::service::Result<tev::service::LoggerPtr> HostServiceNode::InitLogger() {
  const std::string& service = hello_.service();
  // A repeated call gets the logger that already exists and does not set up its files again.
  if (auto existing = tev::log::GetLogger(service)) return *existing;
  // Puts the service's name in front of each file name: directory "/logs", service "alpha" and
  // file "api.log" give "/logs/alpha_api.log".
  const std::string prefix = (std::filesystem::path(hello_.log_dir()) / (service + "_")).string();
  tev::log::LoggerConfig lc;
  lc.LoggerName = service;
  lc.LogPrefix = service;
  lc.Aconf.LogFile = prefix + hello_.api_log().file();
  lc.Aconf.LogLevel = hello_.api_log().level();
  lc.Pconf.LogFile = prefix + hello_.perf_log().file();
  lc.Pconf.LogLevel = hello_.perf_log().level();
  lc.Econf.LogFile = prefix + hello_.entity_log().file();
  lc.Econf.LogLevel = hello_.entity_log().level();
  lc.Rconf.LogFile = prefix + hello_.runtime_log().file();
  lc.Rconf.FileLogLevel = hello_.runtime_log().level();
  // One setting drives two outputs: the runtime log's file and its standard output share a level.
  lc.Rconf.StdLogLevel = hello_.runtime_log().level();
  lc.MaxRotateFileNum = hello_.rotate_file_num();
  // The setting is in megabytes, the logger wants bytes: 10 becomes 10485760.
  lc.MaxLogFileSize = hello_.rotate_file_size_mb() * 1048576;
  auto failed = [](const tev::Err& err) {
    return std::unexpected(tev::node::ToServiceError(tev::node::InternalErr(err.message())));
  };
  if (auto ok = tev::log::Init(lc); !ok) return failed(ok.error());
  // Init reports only success or failure, so the new logger is fetched by the name it was set up
  // under.
  auto made = tev::log::GetLogger(service);
  if (!made) return failed(made.error());
  return *made;
}

tev::Result<void> HostServiceNode::prepareStore(const char* kind, const std::string& provider,
                                               const std::string& name) {
  // Only a host under another user, and only for the stores that keep files of their own.
  if (!hello_.prepare_stores() || (provider != tev::db::kFileDB && provider != tev::db::kTsFileDB)) return {};
  // Sends the name as the plugin gave it, without the service prefix that the database name
  // carries.
  auto reply = call(tev_host::PREPARE_STORE, {kind, name});
  if (!reply) return tev::Fail(reply.error().message());
  if (Error err = FromWire(reply->error()); !err.ok()) return tev::Fail(err.message());
  return {};
}

tev::service::Result<tev::service::DocDBHandlerPtr> HostServiceNode::InitDocDB(const std::string& name) {
  const auto& conf = hello_.doc_db();
  const std::string& service = hello_.service();
  // OpenDB calls this function with dbMu_ held, so it must not open another database through this
  // node. Its steps depend on each other: the directory is readied, the settings are registered
  // under dbName, and InitDatabase then opens by that same name.
  auto db = OpenDB(dbMu_, docDBs_, conf.enabled(), "docdb not enabled", "doc db already exists", service, name,
                   [&](const std::string& dbName) -> tev::Result<docdb::Database> {
                     if (auto ready = prepareStore("doc", conf.provider(), name); !ready) return tev::Fail(ready.error());
                     tev::db::DBConf dbConf{.DBType = conf.provider(),
                                            .DBName = dbName,
                                            .Url = conf.url(),
                                            .Username = conf.username(),
                                            .Password = conf.password()};
                     if (auto registered = docdb::InitFromDBConf(std::move(dbConf)); !registered) {
                       return tev::Fail(registered.error());
                     }
                     return docdb::InitDatabase(dbName, false);
                   });
  if (!db) return std::unexpected(db.error());
  return std::make_shared<tev::node::serviceDocDB>(service, std::move(*db));
}

// Takes the same steps as InitDocDB, with an organization and a token added to the settings. Names
// are kept in a map of their own, so a document store and a time series store of one service may
// share a name.
tev::service::Result<tev::service::TSDBHandlerPtr> HostServiceNode::InitTSDB(const std::string& name) {
  const auto& conf = hello_.ts_db();
  const std::string& service = hello_.service();
  auto db = OpenDB(dbMu_, tsDBs_, conf.enabled(), "tsdb not enabled", "ts db already exists", service, name,
                   [&](const std::string& dbName) -> tev::Result<tsdb::DatabasePtr> {
                     if (auto ready = prepareStore("ts", conf.provider(), name); !ready) return tev::Fail(ready.error());
                     tev::db::DBConf dbConf{.DBType = conf.provider(),
                                            .DBName = dbName,
                                            .Url = conf.url(),
                                            .Username = conf.username(),
                                            .Password = conf.password(),
                                            .Organization = conf.organization(),
                                            .Token = conf.token()};
                     if (auto registered = tsdb::InitFromDBConf(std::move(dbConf)); !registered) {
                       return tev::Fail(registered.error());
                     }
                     return tsdb::InitDatabase(dbName, false);
                   });
  if (!db) return std::unexpected(db.error());
  return std::make_shared<tev::node::serviceTSDB>(service, std::move(*db));
}

}  // namespace tev::host
