// NodeService is the node's record of one loaded service: its plugin object, state, config ops,
// databases and time limit.
//
// Thread-safety: the record's reader/writer lock guards its state, version, start and stop flags,
// config ops and runtime-error watch. Those fields are private and reached only through a locked
// view: ReadView holds the lock for reading, WriteView for writing, each for as long as the view
// lives. A function that needs the lock takes the view, so the compiler checks that the caller
// holds it. Exceptions, which node services read or change from inside a plugin call while the
// node may hold the lock around that call:
//  - CurrentState() reads the state without the lock (it is atomic); it is still changed only
//    through a WriteView.
//  - The config ops are changed only through a WriteView (which also takes configOpsMu_), and may
//    be read with configOpsMu_ alone (ConfigOpParams).
//  - DocDBs and TSDBs are guarded by `dbMu` alone.
//  - API is set before the record enters the service table and never changes afterwards.
//  - Timeout is atomic: a controller registration may change it under a WriteView while the
//    unload's wait bound and shared-data calls read it without.
// Operations that change the record or call the plugin hold a WriteView for their whole duration;
// readers hold a ReadView. configOpsMu_ and dbMu are leaf locks: nothing else is taken while one is
// held (dbMu is held while a store opens, inside the storage modules only). The lock order across
// the node is in server.h.
//
// DocDBs and TSDBs hold the databases the plugin opened (InitDocDB, InitTSDB) by the name it asked
// for; they go with the record at unload. The handles given to the plugin refer to the same
// databases.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tev/db/docdb/docdb.h"
#include "tev/db/tsdb/tsdb.h"
#include "tev/server/stats.h"
#include "tev/service/servicenode.h"

namespace tev::node {

using ServiceState = tev::service::ServiceState;

// A ServiceState that may be read while another thread changes it. Reads and writes look like
// those of a plain ServiceState.
class AtomicServiceState {
 public:
  AtomicServiceState(ServiceState s) : v_(s) {}  // NOLINT: used like the plain value
  AtomicServiceState& operator=(ServiceState s) {
    v_.store(s);
    return *this;
  }
  operator ServiceState() const { return v_.load(); }  // NOLINT
  explicit operator std::int64_t() const { return static_cast<std::int64_t>(v_.load()); }

 private:
  std::atomic<ServiceState> v_;
};

class NodeService;
using NodeServicePtr = std::shared_ptr<NodeService>;

class NodeService {
 public:
  explicit NodeService(std::string name, std::chrono::nanoseconds timeout, bool autoStart, bool autoStop)
      : Name(std::move(name)), Timeout(timeout), autoStart_(autoStart), autoStop_(autoStop) {}
  NodeService(const NodeService&) = delete;
  NodeService& operator=(const NodeService&) = delete;

  class ReadView;
  class WriteView;

  const std::string Name;
  std::atomic<std::chrono::nanoseconds> Timeout;
  // Shared with the threads of plugin calls that outlive their time limit, so the object stays
  // alive until the last of them returns. Fixed once the record is in the table.
  std::shared_ptr<tev::service::TEVService> API;
  // Time-outs and abandoned calls of this service's name, shared by every load of it and with the
  // threads of its calls. Fixed once the record is in the table.
  ServiceCallStatsPtr Calls = std::make_shared<ServiceCallStats>();

  // Not under the record's lock: a plugin opens its stores from inside Init or an operation.
  mutable std::mutex dbMu;
  std::map<std::string, tev::db::docdb::Database> DocDBs;     // guarded by dbMu
  std::map<std::string, tev::db::tsdb::DatabasePtr> TSDBs;    // guarded by dbMu

  // The state as it is now, without the lock (for node services called from inside plugin calls).
  ServiceState CurrentState() const { return state_; }
  // The op parameters, readable without the record's lock.
  std::vector<std::string> ConfigOpParams() const {
    std::lock_guard lock(configOpsMu_);
    std::vector<std::string> params;
    params.reserve(configOps_.size());
    for (const auto& [id, param] : configOps_) params.push_back(param);
    return params;
  }

 private:
  friend class ServiceView;

  mutable std::shared_mutex lock_;
  tev::service::Version version_;
  AtomicServiceState state_{ServiceState::kNotLoaded};
  bool autoStart_ = false;
  bool autoStop_ = true;
  std::map<std::string, std::string> configOps_;  // op identifier -> op parameter
  mutable std::mutex configOpsMu_;
  // Ends the runtime-error watch of the current start; none while no watch runs.
  std::optional<std::stop_source> runningChan_;
};

// What every view reads: a record whose lock is held, for reading or writing. Only ReadView and
// WriteView make one, so a function that takes `const ServiceView&` runs under the record's lock.
// A view owns a reference to its record, so the record lives while it is locked. Views are moved,
// never copied; the lock goes with the last owner.
class ServiceView {
 public:
  const NodeServicePtr& Record() const { return svc_; }
  const std::string& Name() const { return svc_->Name; }
  std::chrono::nanoseconds Timeout() const { return svc_->Timeout; }
  const std::shared_ptr<tev::service::TEVService>& API() const { return svc_->API; }
  ServiceState State() const { return svc_->state_; }
  const tev::service::Version& Version() const { return svc_->version_; }
  bool AutoStart() const { return svc_->autoStart_; }
  bool AutoStop() const { return svc_->autoStop_; }
  const std::map<std::string, std::string>& ConfigOps() const { return svc_->configOps_; }

 protected:
  explicit ServiceView(NodeServicePtr svc) : svc_(std::move(svc)) {}
  ServiceView(ServiceView&&) noexcept = default;
  ServiceView& operator=(ServiceView&&) noexcept = default;
  ~ServiceView() = default;
  NodeService& record() const { return *svc_; }

 private:
  NodeServicePtr svc_;
};

// The record locked for reading.
class NodeService::ReadView : public ServiceView {
 public:
  // Waits for the lock. `svc` must not be null.
  explicit ReadView(NodeServicePtr svc) : ServiceView(std::move(svc)), lock_(record().lock_) {}

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// The record locked for writing: the only way to change what the lock guards.
class NodeService::WriteView : public ServiceView {
 public:
  // Waits for the lock. `svc` must not be null.
  explicit WriteView(NodeServicePtr svc) : ServiceView(std::move(svc)), lock_(record().lock_) {}
  // The lock if it can be had within `limit`, else nothing.
  static std::optional<WriteView> TryWithin(const NodeServicePtr& svc, std::chrono::nanoseconds limit);

  void SetState(ServiceState s) const { record().state_ = s; }
  void SetVersion(tev::service::Version v) const { record().version_ = std::move(v); }
  void SetAutoStartStop(bool autoStart, bool autoStop) const {
    record().autoStart_ = autoStart;
    record().autoStop_ = autoStop;
  }
  // Replaces the config ops.
  void SetConfigOps(std::map<std::string, std::string> ops) const {
    std::lock_guard lock(record().configOpsMu_);
    record().configOps_ = std::move(ops);
  }
  // Runs edit(ops) on the config ops, under configOpsMu_ so lock-free readers see the change whole.
  template <class F>
  decltype(auto) EditConfigOps(F&& edit) const {
    std::lock_guard lock(record().configOpsMu_);
    return std::forward<F>(edit)(record().configOps_);
  }
  // The runtime-error watch's stop of the current start.
  std::optional<std::stop_source>& RunningChan() const { return record().runningChan_; }

 private:
  WriteView(NodeServicePtr svc, std::unique_lock<std::shared_mutex> lock)
      : ServiceView(std::move(svc)), lock_(std::move(lock)) {}

  std::unique_lock<std::shared_mutex> lock_;
};

// A service as the stream server shows it: name, state and version, read under the record's
// read lock.
struct ServiceSummary {
  std::string name;
  ServiceState state = ServiceState::kNotLoaded;
  tev::service::Version version;
  bool isolated = false;  // the plugin runs in a plugin host of its own
};

}  // namespace tev::node
