// The contract between the service node and its service plugins.
//
// A plugin is a shared library named after its service ("<name>.so") that implements TEVService
// and exports its factory with one line:
//
//   TEV_SERVICE_EXPORT(MyService)
//
// The macro defines the entry point NewTEVService, which returns a new object whose ownership
// passes to the node, and exports the contract version the plugin was built against next to it.
// The node refuses a library whose version differs ("init TEVService failed: plugin contract 0x...
// differs from the node's 0x... (built against another SDK release or compiler)") instead of
// calling into an object laid out for another contract (contract.h says how the version is made).
// Plugins build against the SDK headers only and link nothing of the node; they export nothing
// but these two symbols (build them with hidden visibility, as TevServiceSDK::plugin does), so
// their copies of the inline SDK code never mix with the node's.
//
// Deriving from TEVServiceBase (below) leaves five methods to write.
//
// Calls the node makes on a TEVService, and on which thread:
//  - Init, Start and Stop each run on a thread of their own under the service's time limit: a
//    late answer is ignored, the service is treated as failed and the thread is left running.
//  - Init, Start, Stop, the config-op calls, StaticResource/SharedData, OnQuerySharedData and
//    OnSubscribeSharedData are never made two at a time for one service (except the config-op
//    calls of a controller synchronisation, which may overlap). The node holds the service's lock
//    around all but the shared-data ones.
//  - ApplyServiceOps and the config-op calls run on the thread of the command, without a limit:
//    one that never returns holds that service's later commands. ApplyServiceOps may run several
//    at once when the controller asks for operations.
//  - SharedData, OnQuerySharedData and OnSubscribeSharedData run on a thread of their own, under
//    the service's time limit, for another service's call; they may overlap any other call.
//  - The On*Slave* notifications run on the slave link's thread, one slave's in order; Finish on a
//    thread of its own, not awaited. Both may overlap any other call.
// TEVServiceNode, handed to Init, may be kept and called from any thread, including from inside
// every call above: none of its methods waits for the service's lock (InitDocDB and InitTSDB take
// only the service's database lock), so a plugin opens its stores in Init. Which of them wait for
// something else: the slave calls that answer with a reply (up to service.timeout), the shared-data
// calls (up to the other service's time limit), SendMessageToController in cluster mode (up to
// controller.rpc_timeout) and the database openings (as long as the store takes to open).
//
// Errors: what a plugin returns (and the first error of the runtime-error stream of Start) is
// passed on with its text unchanged: Init's leaves the service loaded but not initialised;
// Start's, Stop's, the stream's and the config-op calls' put it into the error state and go with
// the state report; ApplyServiceOps' answer goes back to whoever asked. An exception that escapes
// a call becomes that call's error ("Start threw: ...").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tev/service/channel.h"
#include "tev/service/error.h"
#include "tev/service/log.h"
#include "tev/service/types.h"

namespace tev::service {

// What a plugin receives from the node about the node: the description, the identifier the
// controller assigned at registration (empty before and in standalone mode) and the parameters of
// the config ops currently stored for the asking service, in no fixed order.
struct NodeInfo : common::NodeInfo {
  std::string ID;
  std::vector<std::string> ConfigOps;
};

struct SlaveNodeInfo {
  std::string Name;
  bool Connected = false;
  std::optional<::tev::service::Management> Management;
  std::optional<::tev::service::DeviceInfo> DeviceInfo;
  std::string GrpcUrl;
};

// A plugin's answer to an operation or a config-op call: both halves are passed on unchanged.
struct OpsReply {
  std::string response;
  Error error;
};

// The names of the data items a service offers: for one-time reading ("aggregated") and for
// continuous reading ("subscribable").
struct SharedDataKeys {
  std::vector<std::string> aggregated;
  std::vector<std::string> subscribable;
};

// The values of a shared-data query and the publisher's error, both passed on unchanged.
struct SharedDataReply {
  std::map<std::string, SharedValue> values;
  Error error;
};

// The value streams of a shared-data subscription and the publisher's error.
struct SharedDataSubscription {
  std::map<std::string, SharedValueStream> streams;
  Error error;
};

// The runtime-error stream a plugin returns from Start. The node watches it until the service is
// stopped: the first error moves the service to the error state; an ok() Error or closing the
// channel ends the watch without a change. A null pointer means "nothing to watch".
using RuntimeErrors = ChannelPtr<Error>;

// Fixed properties of a service, implemented by the plugin.
class StaticResource {
 public:
  virtual ~StaticResource() = default;
  virtual SharedDataKeys SharedData() = 0;
  virtual ::tev::service::Version Version() = 0;
};
using StaticResourcePtr = std::shared_ptr<StaticResource>;

// Database handles (declared here so that the node-services table is complete; their operations
// live in the database headers of the SDK).
class DocDBHandler;
class TSDBHandler;
using DocDBHandlerPtr = std::shared_ptr<DocDBHandler>;
using TSDBHandlerPtr = std::shared_ptr<TSDBHandler>;

// The node's services for one plugin, bound to that plugin's service: the service name is the
// sender, owner and filter of every call. Thread-safe, and callable from inside any call the node
// makes into the plugin (Init, Start, an operation, a config-op or shared-data callback).
class TEVServiceNode {
 public:
  virtual ~TEVServiceNode() = default;

  virtual NodeInfo GetNodeInfo() = 0;
  virtual NodeType GetNodeType() = 0;
  // The data names another service offers; ErrServiceNotFound unless it is running.
  virtual Result<SharedDataKeys> GetSharedData(const std::string& serviceName) = 0;
  virtual std::vector<SlaveNodeInfo> GetSlaveNodes() = 0;
  // The service's document database "<service>_<dbName>" ("<service>" for an empty name) on the
  // store of dbs.doc; each name once per load of the service ("doc db already exists").
  virtual Result<DocDBHandlerPtr> InitDocDB(const std::string& dbName) = 0;
  // This service's four log streams, writing to files named after the service.
  virtual Result<LoggerPtr> InitLogger() = 0;
  // As InitDocDB, for the time-series store of dbs.ts ("ts db already exists").
  virtual Result<TSDBHandlerPtr> InitTSDB(const std::string& dbName) = 0;
  // The other service's OnQuerySharedData, under its time limit (an empty answer after it);
  // ErrServiceNotFound unless it is running.
  virtual SharedDataReply QueryServiceSharedData(const std::string& serviceName,
                                                 const std::vector<std::string>& keys) = 0;
  // The Send*ToSlave calls drive this service's namesake on a slave of a master node. Those that
  // answer with an OpsReply wait for the slave's reply up to service.timeout; the start and stop
  // return once the command is sent. ErrNotMasterNode, ErrSlaveNotConnected and
  // ErrSlaveServiceNotFound say why nothing was sent.
  virtual OpsReply SendAddConfigOpsToSlave(const std::string& slaveName,
                                           const std::vector<std::string>& params) = 0;
  virtual OpsReply SendApplyOpsToSlave(const std::string& slaveName, const std::string& command,
                                       const std::string& params) = 0;
  virtual OpsReply SendDeleteConfigOpsToSlave(const std::string& slaveName,
                                              const std::vector<std::string>& params) = 0;
  // Standalone: buffered for the local tools, never fails. Cluster: one call to the controller
  // under controller.rpc_timeout; fails while no controller session is up.
  virtual Error SendMessageToController(const std::string& messageType, const std::string& message) = 0;
  virtual Error SendStartToSlave(const std::string& slaveName, const std::string& config) = 0;
  virtual Error SendStopToSlave(const std::string& slaveName) = 0;
  virtual OpsReply SendUpdateConfigOpToSlave(const std::string& slaveName, const std::string& oldParam,
                                             const std::string& newParam) = 0;
  virtual SharedDataSubscription SubscribeServiceSharedData(const std::string& serviceName,
                                                            const std::vector<std::string>& keys) = 0;
};
using TEVServiceNodePtr = std::shared_ptr<TEVServiceNode>;

// Implemented by every plugin; one object per loaded service.
class TEVService {
 public:
  virtual ~TEVService() = default;

  virtual OpsReply AddConfigOps(const std::vector<std::string>& params) = 0;
  virtual OpsReply ApplyServiceOps(const std::string& command, const std::string& params) = 0;
  virtual OpsReply DeleteConfigOps(const std::vector<std::string>& params) = 0;
  virtual void Finish() = 0;
  virtual Error Init(TEVServiceNodePtr node) = 0;
  virtual SharedDataReply OnQuerySharedData(const std::vector<std::string>& keys) = 0;
  virtual void OnSlaveMessage(const std::string& slaveName, const std::string& messageType,
                              const std::string& message) = 0;
  virtual void OnSlaveServiceState(const std::string& slaveName, ServiceState state, bool timeout,
                                   const std::string& err) = 0;
  virtual void OnSlaveStateChange(const std::string& slaveName, bool connected) = 0;
  virtual SharedDataSubscription OnSubscribeSharedData(const std::vector<std::string>& keys) = 0;
  // `config` is the stored configuration text or the one given with the command.
  virtual Result<RuntimeErrors> Start(const std::string& config) = 0;
  virtual StaticResourcePtr StaticResource() = 0;
  virtual Error Stop() = 0;
  virtual OpsReply UpdateConfigOp(const std::string& oldParam, const std::string& newParam) = 0;
};
using TEVServicePtr = std::shared_ptr<TEVService>;

// A StaticResource with fixed answers.
inline StaticResourcePtr MakeStaticResource(::tev::service::Version version, SharedDataKeys keys = {}) {
  class Fixed final : public ::tev::service::StaticResource {
   public:
    Fixed(::tev::service::Version v, SharedDataKeys k) : version_(std::move(v)), keys_(std::move(k)) {}
    SharedDataKeys SharedData() override { return keys_; }
    ::tev::service::Version Version() override { return version_; }

   private:
    ::tev::service::Version version_;
    SharedDataKeys keys_;
  };
  return std::make_shared<Fixed>(std::move(version), std::move(keys));
}

// A TEVService with do-nothing answers for what many services do not need, so that a service
// implements only Init, Start, Stop, ApplyServiceOps and StaticResource:
//  - config ops are accepted and not kept (empty response, no error);
//  - shared data: no values and no streams (offer none in StaticResource to match);
//  - the slave notifications and Finish do nothing.
class TEVServiceBase : public TEVService {
 public:
  OpsReply AddConfigOps(const std::vector<std::string>&) override { return {}; }
  OpsReply DeleteConfigOps(const std::vector<std::string>&) override { return {}; }
  OpsReply UpdateConfigOp(const std::string&, const std::string&) override { return {}; }
  void Finish() override {}
  SharedDataReply OnQuerySharedData(const std::vector<std::string>&) override { return {}; }
  SharedDataSubscription OnSubscribeSharedData(const std::vector<std::string>&) override { return {}; }
  void OnSlaveMessage(const std::string&, const std::string&, const std::string&) override {}
  void OnSlaveServiceState(const std::string&, ServiceState, bool, const std::string&) override {}
  void OnSlaveStateChange(const std::string&, bool) override {}
};

// Names of the two exported symbols the node looks up.
inline constexpr const char* kEntryPointSymbol = "NewTEVService";
inline constexpr const char* kABIVersionSymbol = "TEVServiceABIVersion";

using NewTEVServiceFn = TEVService* (*)();

}  // namespace tev::service

// kServiceABIVersion, computed over everything declared above.
#include "tev/service/contract.h"

// Exports ServiceClass (default-constructible, derived from tev::service::TEVService) as the
// plugin's service. A constructor that throws yields a null object, which the node refuses.
#define TEV_SERVICE_EXPORT(ServiceClass)                                                       \
  extern "C" __attribute__((visibility("default")))                                          \
  const std::uint32_t TEVServiceABIVersion = ::tev::service::kServiceABIVersion;              \
  extern "C" __attribute__((visibility("default"))) ::tev::service::TEVService* NewTEVService() { \
    try {                                                                                     \
      return new ServiceClass();                                                              \
    } catch (...) {                                                                           \
      return nullptr;                                                                         \
    }                                                                                         \
  }
