// TEVNode is the daemon's central object, one per process: the service table and everything that
// drives the services in it (plugin loading, lifecycle, config ops and the stored configuration,
// shared data), the node's description, and the seams towards the controller session and the
// local stream server.
//
// TEVNode is the facade: one call per command word of each front end (the controller session and
// the local stream server), each doing the whole command under the service's record lock and
// returning what it did (CommandOutcome, outcome.h), which the front end maps to its own wire
// shape; its internal steps are private. The pieces behind it each have a type of
// their own: the service table
// (ServiceTable, service_table.h) with the records and their locked views (service.h), the stored
// configuration (StoredConfig, stored_config.h) and the standalone message buffer (MessageBuffer,
// message.h).
//
// Errors (node_errors.h names the three types and makes every conversion between them): the
// command calls of both front ends return a CommandOutcome, of which each front end makes its own
// error; the node's other calls for them (Init, LoadServices, ReloadService, SendMessage) return
// tev::errors::Result, structured with a code; the node's file and
// controller-client helpers return tev::Result (plain); what faces plugins (a plugin call's
// outcome, shared data) carries tev::service::Error.
//
// Thread-safety: every public method may be called from any thread. The service table is guarded
// by its own lock (serviceMapLock, reader/writer); each NodeService record has its own
// reader/writer lock, held through a ReadView or WriteView (see service.h). A method that takes a
// view runs under that record's lock; one that takes a name locks the record itself.
// statePushMu_ is independent of all other locks and the push callback runs outside it.
//
// Lock order, everywhere in the node (a thread that holds one of these takes only later ones):
//   0. reloadMu_, for the whole of a reload (reload.cc);
//   1. a record's lock (a ReadView or WriteView): one record at a time, held around the plugin
//      calls of that service;
//   2. serviceMapLock (ServiceTable): held only to look up or change the table, never around a
//      plugin call or while waiting for a record;
//   3. leaf locks, never held around a plugin call or another lock's wait: a record's config-ops
//      lock and dbMu, connectLock_, statePushMu_, statsMu_, the message buffer's lock, the slave
//      links' locks (a link's send lock, then its state lock; the waiting requests' lock; slave.h).
// A node service that a plugin calls from inside a plugin call (TEVServiceNode: GetNodeInfo,
// shared data, InitDocDB/InitTSDB, messages) takes only locks of levels 2 and 3, so it never waits
// for a record lock, whichever record its caller's operation holds. Unloading therefore finds a
// record in the table, locks the record, and takes the table lock again only to remove it.
//
// Where things are, by unit:
//   server.cc      Init, host checks, the table accessors, the state-push slot.
//   loader.cc      LoadServices, loadService, unloadService, UnloadServices.
//   reload.cc      ReloadService: a new plugin file for a loaded service, or back to the old one.
//   service.cc     time-limited plugin calls, runtime-error watch, updateServiceState, the
//                  lifecycle transitions and the two families' calls for them.
//   configops.cc   the stored configuration's logged wrappers and the config-op commands
//                  (runConfigOps, and the two families' calls for it).
//   outcome.cc     the state report of a CommandOutcome (outcome.h); each front end makes its
//                  own wire shape of an outcome (tev/controller/reply.h, tev/nodeapi/local_reply.h).
//   shareddata.cc  data shared between services.
//   tevservice.cc  the TEVServiceNode object handed to each plugin's Init.
//   service_table.cc, stored_config.cc, message.cc: the pieces named above;
//   plugin_call.cc: the guard every call into plugin code goes through.
//   controller.cc  the node's side of the controller session: connection state, the services of
//                  a registration response, auto-start and auto-stop around a session.
//   isolation.cc   isolated services: starting a plugin host, and the end of one.
//   stats.cc       what the node counts about itself and its snapshot (NodeStats, stats.h) for
//                  the service manager's status line and the metrics endpoint.
//   slave.cc       SlaveLinks: the master's links to its slaves (state, waiting requests, frame
//                  handlers); the link tasks that drive them are in tev/slave.
// A controller-driven command hands its state reports to the caller's StateReportFn; the node's
// own reports (loads at start, runtime errors, auto-starts without a caller) go through
// updateServiceState, which hands them to the state-push slot (SetStatePushFn) when one is
// installed and to the controller client the session lent (LendControllerClient) otherwise.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tev/server/controller_client.h"
#include "tev/server/message.h"
#include "tev/server/outcome.h"
#include "tev/server/service.h"
#include "tev/server/service_table.h"
#include "tev/server/slave.h"
#include "tev/server/stats.h"
#include "tev/server/stored_config.h"
#include "tev/errors/error.h"
#include "tev/node/utils.h"
#include "tev/nodeconfig/conf.h"
#include "tev/service/servicenode.h"
#include "tev/util/err.h"
#include "tev/util/fd.h"
#include "tev/util/paths.h"
#include "tev/util/signals.h"

namespace tev::node {

using Conf = tev::nodeconfig::Conf;

// Receives (service name, state, timeout flag, error text) instead of the controller.
using StatePushFn =
    std::function<void(const std::string& serviceName, ServiceState state, bool timeout, const std::string& err)>;

// Where the state reports of a controller-driven command go. Each is handed over under the
// service's record lock, in the order the states are reached, so that no other report of that
// service (a runtime error's) comes between them.
using StateReportFn = std::function<void(const std::string& name, const StateReport& report)>;

// One service of the controller's registration response.
struct RegisteredService {
  std::string name;
  bool registered = false;
  bool autoStart = false;
  bool autoStop = false;
  std::int64_t timeoutSeconds = 0;  // 0 or less keeps the service's time limit
  std::string config;
};

// Outcome of a time-limited plugin call.
struct CallOutcome {
  bool timedOut = false;
  tev::service::Error err;
};

class TEVNode : public std::enable_shared_from_this<TEVNode> {
 public:
  // `endChan` (not owned, may be null) receives SIGINT when a part of the node wants the daemon to
  // stop. Fails only for the interface check (the controller client is the session's, made
  // before the node).
  static tev::errors::Result<std::shared_ptr<TEVNode>> Init(std::shared_ptr<const Conf> conf, const Paths& paths,
                                                            tev::util::SignalQueue* endChan);
  ~TEVNode();
  TEVNode(const TEVNode&) = delete;
  TEVNode& operator=(const TEVNode&) = delete;

  // ---- Node (server.cc) ----
  const Conf& conf() const { return *conf_; }
  // A copy of the table; callers lock each record (through a view) before reading it.
  std::map<std::string, NodeServicePtr> GetServiceMap() const;
  // The record of `name` (looked up under the table's read lock), or null.
  NodeServicePtr FindService(const std::string& name) const;
  // Name, state and version of every service, each read under its record's read lock.
  std::vector<ServiceSummary> ServiceSummaries() const;
  // Installs the state-push callback; returns its token. The callback must not take record locks.
  std::int64_t SetStatePushFn(StatePushFn fn);
  // Clears the callback only if `token` is the newest one.
  void ClearStatePushFn(std::int64_t token);
  // Ready once the first controller registration succeeded.
  std::shared_future<void> RegisteredSignal() const { return registeredOnce_; }
  // Processor count, memory and disk size, as read at creation (zeros where unknown).
  const tev::service::DeviceParam& DeviceParam() const { return deviceParam_; }
  // The identifier the controller assigned at registration; empty before.
  std::string NodeID() const;

  // ---- Loading (loader.cc) ----
  // Loads every "<name>.so" of the services directory (no auto-start, auto-stop on, the configured
  // time limit). Fails only when the directory cannot be listed.
  tev::errors::Result<void> LoadServices();
  // LOAD: loads, initialises and (auto-start with a stored configuration) starts one service;
  // outcomes are state reports, to `report` (the node's own, updateServiceState, when none). A
  // service loaded already is unloaded first, as unloadService does; when its record cannot be had
  // within its time limit it stays as it is and that error is reported.
  void loadService(const std::string& name, std::chrono::nanoseconds timeout, bool autoStart, bool autoStop,
                   const StateReportFn& report = nullptr);
  // Logs that `name` is still busy in a plugin call and left as it is; with `report`, also as a
  // state report (its current state and that text).
  void serviceStillBusy(const std::string& name, const StateReportFn& report);
  // Stops and finishes every service at shutdown; the records stay in the table, in state 0. A
  // record still held after its time limit (a plugin call that never returns) is left as it is.
  void UnloadServices();

  // ---- Reload (reload.cc) ----
  // Replaces a loaded service's plugin with the file now under its name in the services
  // directory, without touching the other services: the new file is checked as at start (a
  // refused one leaves the service as it was); the old plugin is stopped (when due, within its
  // time limit) and finished; the new one is made and initialised, and started with the stored
  // configuration and config ops when the old one was starting or running. When the new plugin
  // cannot be made or its Init fails or times out, the previous plugin is made, initialised and
  // started again the same way. Reports nothing. The result is "<version> <state>" of the service
  // afterwards, or the error saying what happened ("shared.service.not_found" for an unknown
  // service). One reload runs at a time.
  tev::errors::Result<std::string> ReloadService(const std::string& name);

  // ---- Lifecycle (service.cc) ----
  // The state report: to the state-push slot if taken, else to a connected controller, else dropped.
  void updateServiceState(const std::string& name, ServiceState state, bool timeout, const std::string& err);

  // Two families of command calls, one call per command word, each doing every step of it under
  // the service's record lock; both run the same transitions (runTransition) and config-op steps
  // (runConfigOps) and return what the command did (CommandOutcome, outcome.h), which each front
  // end puts into its own wire shape.
  // The controller-driven family (startService, stopService, updateService, resetService,
  // unloadServiceAndConfig, operateService, and AddConfigOps, UpdateConfigOps, DeleteConfigOps and
  // SyncConfigOps below) serves the controller session.
  // The local family (StartService, StopService, ReStartService, OperateService, and
  // LocalAddConfigOps, LocalUpdateConfigOp and LocalDeleteConfigOps below) serves the local stream
  // server.
  //
  // Controller-driven family: unknown services and disallowed states are ignored; the states a
  // command passes through and ends in go to the caller's `report` (StateReportOf of the outcome
  // is the last of them); the caller answers the controller with the outcome's reply
  // (tev/controller/reply.h) where the command has an answer. START and UPDATE store the
  // configuration text first, whatever the state (and for an unknown service too).
  CommandOutcome startService(const std::string& name, const std::string& config, const StateReportFn& report);
  CommandOutcome stopService(const std::string& name, const StateReportFn& report);
  CommandOutcome updateService(const std::string& name, const std::string& config, const StateReportFn& report);
  // RESET: unloaded and loaded again with its flags and time limit; reports what the load reports.
  void resetService(const std::string& name, const StateReportFn& report);
  // UNLOAD: the stored configuration and config ops go, then the service. Reports nothing.
  void unloadServiceAndConfig(const std::string& name);
  // OPERATIONS, under the record's read lock. Reports nothing.
  CommandOutcome operateService(const std::string& name, const std::string& command, const std::string& params);

  // Local family: nothing is reported, and every disallowed state is refused; the outcome's state is the one the service is left in, read under its record lock,
  // and the stream server makes its structured error and service_state frame of the outcome
  // (tev/nodeapi/local_reply.h). START and RESTART store the configuration text first, whatever
  // the state (not for an unknown service).
  CommandOutcome StartService(const std::string& name, const std::string& config);
  CommandOutcome StopService(const std::string& name);
  CommandOutcome ReStartService(const std::string& name, const std::string& config);
  // OPERATIONS, under the record's write lock.
  CommandOutcome OperateService(const std::string& name, const std::string& command, const std::string& params);

  // ---- Config ops and stored configuration (configops.cc) ----

  // Controller-driven config-op commands (ADD_OPS, UPDATE_OP, DELETE_OPS, SYNC_OPS): the outcome is
  // returned for the caller to answer with after the record's lock is released;
  // a failed plugin call moves the service to state 5, which goes to `report`. A failed write of
  // the .ops file is the framework error (after the change is applied as usual).
  CommandOutcome AddConfigOps(const std::string& name, const std::map<std::string, std::string>& ops,
                              const StateReportFn& report);
  // UPDATE_OP, one outcome per op of `ops`, in the map's order: the stored parameter of each
  // identifier is replaced (inserted when new) and, when the service runs and had it before, the
  // plugin's UpdateConfigOp is called with the old and the new parameter.
  std::vector<CommandOutcome> UpdateConfigOps(const std::string& name, const std::map<std::string, std::string>& ops,
                                              const StateReportFn& report);
  CommandOutcome DeleteConfigOps(const std::string& name, const std::map<std::string, std::string>& ops,
                                 const StateReportFn& report);
  void SyncConfigOps(const std::string& name, const std::map<std::string, std::string>& ops);

  // Local config-op commands (ADD_OPS, UPDATE_OP, DELETE_OPS of the local stream): a service that
  // is not running is refused and nothing is stored; the outcome carries the plugin's response or
  // failure and a failed write of the .ops file, for the stream server's reply.
  CommandOutcome LocalAddConfigOps(const std::string& name, const std::vector<std::string>& params);
  CommandOutcome LocalUpdateConfigOp(const std::string& name, const std::string& oldParam,
                                     const std::string& newParam);
  CommandOutcome LocalDeleteConfigOps(const std::string& name, const std::vector<std::string>& params);

  // ---- Outbound service messages (message.cc) ----
  // Cluster mode (a controller client exists): fails with "tev.node.connect_failed" while no
  // controller session can carry the message. Standalone: buffered for the local stream's message
  // subscriber; never fails.
  tev::errors::Result<void> SendMessage(const std::string& serviceName, const std::string& messageType,
                                        const std::string& message);
  // Delivers buffered messages to one subscriber until `stop`, a newer subscriber or a failed send.
  DeliveryStatus PumpMessages(std::stop_token stop, const MessageBuffer::SendFn& send);

  // ---- Controller session (controller.cc) ----
  // The session loop (tev_controller) drives the connection state; reports and messages read it.
  // The session lends the node its controller client for the node's own reports and messages
  // (null: none); the node never calls it after the loan ended.
  void LendControllerClient(ControllerLoanPtr loan);
  bool IsConnected() const { return isConnected_.load(); }
  // A registration succeeded: the node ID is stored before the session counts as connected, and
  // RegisteredSignal fires the first time.
  void SetConnected(const std::string& nodeID);
  void SetDisconnected() { isConnected_.store(false); }
  // Asks the daemon to stop, as SIGINT would.
  void RequestStop();
  // Takes over one service of a registration response: flags, time limit and stored configuration
  // of a loaded service; a service the controller does not register is unloaded.
  void applyRegisteredService(const RegisteredService& reg);
  // After a registration: starts `name` when it is auto-start with a stored configuration, else
  // reports its current state; to `report`.
  void autoStartOrReport(const std::string& name, const StateReportFn& report);
  // The loaded services marked auto-stop, stopped when a session ends.
  std::vector<std::string> AutoStopServices() const;

  // ---- Slave links (slave.cc) ----
  // One link per configured slave; commands to slaves are refused unless in cluster mode.
  SlaveLinks& Slaves() { return slaves_; }
  const SlaveLinks& Slaves() const { return slaves_; }

  // ---- What the node counts about itself (stats.cc) ----
  // One open local stream, counted while the token lives.
  class LocalStreamToken {
   public:
    LocalStreamToken(LocalStreamToken&& o) noexcept : open_(std::exchange(o.open_, nullptr)) {}
    LocalStreamToken& operator=(LocalStreamToken&&) = delete;
    ~LocalStreamToken() {
      if (open_) open_->fetch_sub(1);
    }

   private:
    friend class TEVNode;
    explicit LocalStreamToken(std::atomic<std::int64_t>* open) : open_(open) {}
    std::atomic<std::int64_t>* open_;
  };
  // The stream server holds one per stream; the token must not outlive the node.
  LocalStreamToken OpenLocalStream();
  // Replaces the count of slave links up (the node's own SlaveLinks by default; tests set it).
  // The function is called from the status and metrics threads, without node locks
  // held; it must be safe from any thread and must not block.
  void SetSlaveLinksUpFn(std::function<std::size_t()> fn);
  // The node at this moment, or nothing when the service table's lock cannot be had within
  // `bound` (the node is not answering). No record lock is taken: a service busy in a plugin call
  // is read as it is.
  std::optional<NodeStats> Stats(std::chrono::nanoseconds bound) const;

 private:
  TEVNode(std::shared_ptr<const Conf> conf, const Paths& paths, tev::util::SignalQueue* endChan);

  // What a plugin reaches through its TEVServiceNode (tevservice.h): shared data, messages, the
  // node's paths.
  friend class serviceApiForService;

  // ---- Internal steps reached from inside node/server only ----
  const Paths& paths() const { return paths_; }
  Result<DiskSpace> GetAvailableAndTotalDiskSpace() const;
  // Stops (if starting, running or in error), finishes and removes one service. Reports nothing.
  // Waits for the record at most its time limit, as at shutdown; a record busy longer (a plugin
  // call that never returns) is left as it is, and logged.
  void unloadService(const std::string& name);
  // File operations: failures are logged (and setServiceConfigOps returns its failure for the
  // config-op commands to answer with). A name that cannot be a file name (empty, ".", "..",
  // containing "/" or NUL) is refused and nothing is touched.
  void setServiceConfig(const std::string& name, const std::string& text);
  std::optional<std::string> getServiceConfig(const std::string& name) const;
  void removeServiceConfig(const std::string& name);
  Result<void> setServiceConfigOps(const std::string& name, const std::map<std::string, std::string>& ops);
  std::optional<std::map<std::string, std::string>> getServiceConfigOps(const std::string& name) const;
  CommandOutcome UpdateConfigOp(const std::string& name, const std::string& opID, const std::string& newParam,
                                const StateReportFn& report);
  // ---- Shared data (shareddata.cc) ----
  // The target must be running (else ErrServiceNotFound); its callback runs under its time limit,
  // after which an empty result without error is returned. The target's record lock is not
  // taken: plugins call these from inside their own operations, and two services may query each
  // other at once. The callback may therefore overlap the target's other calls.
  tev::service::Result<tev::service::SharedDataKeys> getSharedData(const std::string& target);
  tev::service::SharedDataReply queryServiceSharedData(const std::string& target, const std::vector<std::string>& keys);
  tev::service::SharedDataSubscription subscribeServiceSharedData(const std::string& target,
                                                                  const std::vector<std::string>& keys);


  // The call counters of `name`, made on first use and kept for the node's life.
  ServiceCallStatsPtr callStatsFor(const std::string& name);
  // Where the timed calls of `svc` count themselves.
  CallAccount account(const ServiceView& svc, CallKind kind) const { return {svc.Record()->Calls, callDurations_, kind}; }

  tev::errors::Result<void> checkInterfaces() const;
  void getDeviceParam();

  // ---- Internal steps of loading and the lifecycle (loader.cc, service.cc) ----
  Result<NodeServicePtr> applyServiceLoad(const std::string& name, std::chrono::nanoseconds timeout, bool autoStart,
                                          bool autoStop);
  // The second half of applyServiceLoad: a record in state 1 around a new plugin object made by
  // `entry`, with its version; failures are logged as load failures.
  Result<NodeServicePtr> makeServiceRecord(const std::string& name, std::chrono::nanoseconds timeout, bool autoStart,
                                           bool autoStop, const std::function<tev::service::TEVService*()>& entry);

  // ---- Isolated services (isolation.cc) ----
  // Starts the plugin host of `name` for the plugin at `path`, open as `plugin` (OpenPluginFile's,
  // kept by the service for the hosts started after one ended); the service object it returns
  // drives the plugin there. The error is the host's (the text an in-process load gives).
  Result<std::unique_ptr<tev::service::TEVService>> startIsolated(
      const std::string& name, const std::filesystem::path& path, std::shared_ptr<const tev::util::UniqueFd> plugin,
      std::chrono::nanoseconds timeout);
  // The plugin host of `name` ended (`reason` names how) after every call waiting on it was
  // answered: logged at error level, and a service that was initialised goes into state 5 with
  // that reason, reported like any state change, unless a new host already runs.
  void hostEnded(const std::string& name, const std::string& reason);
  // Time-limited plugin calls, under the record's write lock.
  CallOutcome applyServiceInit(const NodeService::WriteView& svc);
  CallOutcome applyServiceStart(const NodeService::WriteView& svc, const std::string& config);
  CallOutcome applyServiceStop(const NodeService::WriteView& svc);
  // Untimed: Finish on a thread of its own (not awaited); the operation call (under either lock).
  void applyServiceFinish(const NodeService::WriteView& svc);
  tev::service::OpsReply applyServiceOps(const ServiceView& svc, const std::string& command,
                                         const std::string& params);
  // The controller-driven start with a text already stored (auto-start).
  CommandOutcome startStored(const std::string& name, const std::string& config, const StateReportFn& report);
  // The node's own reports (updateServiceState), for calls made without a caller's.
  StateReportFn ownReports();
  // The controller client lent by the session, if any (connectLock_).
  ControllerLoanPtr controller() const;

  // ---- Internal steps of the config ops (configops.cc) ----
  void removeServiceConfigOps(const std::string& name);
  // After a successful start: the stored ops become the record's and go to the plugin.
  // Returns kRunning, or kError with the plugin's error text.
  std::pair<ServiceState, std::string> applyPersistedConfigOps(const NodeService::WriteView& svc);
  // Untimed plugin calls. SYNC_OPS makes them without the record's lock, so they take the record.
  tev::service::OpsReply applyConfigOpsAdd(const NodeService& svc, const std::vector<std::string>& params);
  tev::service::OpsReply applyConfigOpUpdate(const NodeService& svc, const std::string& oldParam,
                                             const std::string& newParam);
  tev::service::OpsReply applyConfigOpsDelete(const NodeService& svc, const std::vector<std::string>& params);
  // A config-op command, written once for both families: under the record's write lock, `edit`
  // changes the stored ops and gives the plugin call that tells the service (none: nothing to
  // tell); the .ops file is written; the call is made when the service runs, and a failed call
  // leaves it in state 5 (told to `report`, under the lock, when given). `onlyWhenRunning`
  // (local): a service that is not running is refused and nothing is stored.
  using ConfigOpsCall = std::function<tev::service::OpsReply(const NodeService&)>;
  using ConfigOpsEdit = std::function<ConfigOpsCall(std::map<std::string, std::string>& stored)>;
  CommandOutcome runConfigOps(const std::string& name, bool onlyWhenRunning, const ConfigOpsEdit& edit,
                              const StateReportFn& report = nullptr);
  ConfigOpsCall addCall(std::vector<std::string> params);
  ConfigOpsCall deleteCall(std::vector<std::string> params);
  ConfigOpsCall updateCall(std::string oldParam, std::string newParam);
  // Stops (when due) and finishes the plugin of a loaded service; leaves it in state 0.
  void finishService(const NodeService::WriteView& svc);
  // finishService and removal from the table, if the record can be had within its time limit.
  bool unloadWithin(const NodeServicePtr& record);
  // Starts the runtime-error watch of `svc` on `errors` (after a successful Start).
  void watchRuntimeErrors(const NodeService::WriteView& svc, tev::service::RuntimeErrors errors);

  // ---- The lifecycle, written once (service.cc) ----
  // Which states a transition starts from, whether it passes through state 3 while the plugin is
  // called, and which calls it makes (a stop, then a start with the stored ops re-applied).
  struct Transition {
    std::uint8_t allowed;  // bit 1 << state for each state it starts from
    bool viaStarting;
    bool stop;
    bool start;
  };
  static const Transition kControllerStart, kControllerStop, kLocalStart, kLocalStop, kLocalRestart;
  // Runs `t` on the record. With `report` (the controller-driven family) the passage through
  // state 3 and the end state are reported; without, nothing is.
  CommandOutcome runTransition(const NodeService::WriteView& svc, const Transition& t, const std::string& config,
                               const StateReportFn& report);
  // Start with config, then re-apply the stored ops.
  CommandOutcome startAndApplyOps(const NodeService::WriteView& svc, const std::string& config);
  // The controller family's report of an outcome's end state (nothing when refused).
  static void reportEnd(const StateReportFn& report, const std::string& name, const CommandOutcome& out);
  // The local family's start, stop and restart (`config`: stored first, when given).
  CommandOutcome runLocal(const Transition& t, const std::string& name, const std::optional<std::string>& config);
  // An operation of either family, under the lock its caller holds: refused unless running.
  CommandOutcome operate(const ServiceView& svc, const std::string& command, const std::string& params);

  const std::shared_ptr<const Conf> conf_;
  const Paths paths_;
  tev::util::SignalQueue* const endChan_;  // not owned
  tev::service::DeviceParam deviceParam_;

  // Controller connection state (the controller session fills these in cluster mode).
  mutable std::mutex connectLock_;
  std::string nodeID_;  // written under connectLock_ before isConnected_ becomes true
  std::atomic<bool> isConnected_{false};
  ControllerLoanPtr controller_;  // guarded by connectLock_; lent by the session, null when none
  std::once_flag registeredSig_;
  std::promise<void> registered_;
  std::shared_future<void> registeredOnce_;

  ServiceTable services_;
  SlaveLinks slaves_{conf_->Slaves, conf_->General.Mode == tev::nodeconfig::kModeCluster, services_};
  const StoredConfig stored_{paths_.config_dir, static_cast<mode_t>(conf_->Service.ConfigFileMode)};

  // Standalone message buffer (message.cc); sized by cli.msg_buf_max_size/max_age.
  static void logMessageBufferWarning(const std::string& text);
  MessageBuffer msgBuf_{static_cast<std::size_t>(std::max<std::int64_t>(1, conf_->Cli.MsgBufMaxSize)),
                        conf_->Cli.MsgBufMaxAge, &TEVNode::logMessageBufferWarning};

  // Taken first, before any record's lock, for the whole of a reload (reload.cc).
  std::mutex reloadMu_;

  mutable std::shared_mutex statePushMu_;
  StatePushFn statePushFn_;
  std::int64_t statePushTok_ = 0;

  // Counters (stats.cc). statsMu_ is a leaf lock guarding callStats_ and slaveLinksUp_.
  const CallDurationsPtr callDurations_ = std::make_shared<CallDurations>();
  mutable std::mutex statsMu_;
  std::map<std::string, ServiceCallStatsPtr> callStats_;
  std::function<std::size_t()> slaveLinksUp_;
  std::atomic<std::int64_t> localStreams_{0};
  std::atomic<std::uint64_t> registrations_{0};
  std::atomic<std::uint64_t> hostRestarts_{0};
};

}  // namespace tev::node
