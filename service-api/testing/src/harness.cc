#include "tev/service/testing/harness.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tev/db/docdb/docdb.h"
#include "tev/db/tsdb/tsdb.h"
#include "tev/log/log.h"
#include "tev/server/docdb.h"
#include "tev/server/plugin_library.h"
#include "tev/server/tsdb.h"
#include "tev/util/paths.h"

namespace tev::service::testing {
namespace {

namespace docdb = tev::db::docdb;
namespace tsdb = tev::db::tsdb;

// The error a call that threw becomes, as on the node.
Error Thrown(const char* call) {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error::New(fmt::format("{} threw: {}", call, e.what()));
  } catch (...) {
    return Error::New(fmt::format("{} threw", call));
  }
}

// Runs `call` on a thread of its own and waits at most `limit` for its result; a late call keeps
// running (it owns what it uses) and gives "<name> timed out after <limit>".
template <class T, class F>
T WithinLimit(const char* name, std::chrono::milliseconds limit, F call, std::function<T(Error)> failed) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, call = std::move(call), failed, name]() mutable {
      T value = [&]() -> T {
        try {
          return call();
        } catch (...) {
          return failed(Thrown(name));
        }
      }();
      std::lock_guard lock(slot->mu);
      slot->value.emplace(std::move(value));
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return failed(Error::New(fmt::format("{} not started: {}", name, e.what())));
  }
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->value.has_value(); })) {
    return failed(Error::New(fmt::format("{} timed out after {}ms", name, limit.count())));
  }
  return std::move(*slot->value);
}

// One in-memory log stream, every level on.
class Stream final : public TEVLogger {
 public:
  Stream(char name, std::function<void(LogLine)> sink) : name_(name), sink_(std::move(sink)) {}
  void Log(Level level, std::string_view message, const std::source_location&) override {
    sink_({name_, level, std::string(message)});
  }
  bool IsLevelEnabled(Level) const override { return true; }

 private:
  const char name_;
  const std::function<void(LogLine)> sink_;
};

class Streams final : public Logger {
 public:
  explicit Streams(const std::function<void(LogLine)>& sink) : r_('R', sink), a_('A', sink), p_('P', sink), e_('E', sink) {}
  TEVLogger& R() override { return r_; }
  TEVLogger& A() override { return a_; }
  TEVLogger& P() override { return p_; }
  TEVLogger& E() override { return e_; }

 private:
  Stream r_, a_, p_, e_;
};

std::filesystem::path MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tev-plugin-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::filesystem::temp_directory_path();
  return tmpl;
}

}  // namespace

// Everything the harness keeps; shared with the node object handed to the plugin (which the
// plugin may keep beyond the harness) and with the threads of late calls.
struct Harness::State {
  Options options;
  TEVServicePtr service;
  std::filesystem::path dir;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable changed;
  std::vector<Message> messages;
  std::vector<std::string> runtimeErrors;
  std::vector<SharedDataCall> sharedDataCalls;
  std::vector<SlaveCommand> slaveCommands;
  std::vector<LogLine> logLines;
  std::map<std::string, std::string> configOps;  // param -> param, as the node keys them by text
  struct Offer {
    SharedDataKeys names;
    std::map<std::string, SharedValue> values;
    std::map<std::string, SharedValueStream> streams;
  };
  std::map<std::string, Offer> offers;
  OpsReply slaveReply;
  LoggerPtr logger;
  docdb::Registry docs;  // the plugin's document databases, apart from the process's
  std::map<std::string, docdb::Database> docDBs;
  std::map<std::string, tsdb::DatabasePtr> tsDBs;
  std::optional<std::stop_source> watch;
  bool started = false;

  void Record(auto& list, auto value) {
    std::lock_guard lock(mu);
    list.push_back(std::move(value));
    changed.notify_all();
  }
  std::string DBName(const std::string& name) const {
    return name.empty() ? options.serviceName : options.serviceName + "_" + name;
  }
  OpsReply SlaveCall(SlaveCommand command) {
    const bool master = !options.slaves.empty();
    Record(slaveCommands, std::move(command));
    if (!master) return {"", ErrNotMasterNode};
    std::lock_guard lock(mu);
    return slaveReply;
  }
};

namespace {

class TestNode final : public TEVServiceNode {
 public:
  explicit TestNode(std::shared_ptr<Harness::State> state) : s_(std::move(state)) {}

  ::tev::service::NodeInfo GetNodeInfo() override {
    ::tev::service::NodeInfo info = s_->options.nodeInfo;
    std::lock_guard lock(s_->mu);
    info.ConfigOps.clear();
    for (const auto& [id, param] : s_->configOps) info.ConfigOps.push_back(param);
    return info;
  }
  NodeType GetNodeType() override { return s_->options.nodeType; }
  std::vector<SlaveNodeInfo> GetSlaveNodes() override { return s_->options.slaves; }

  Result<SharedDataKeys> GetSharedData(const std::string& service) override {
    s_->Record(s_->sharedDataCalls, SharedDataCall{"names", service, {}});
    std::lock_guard lock(s_->mu);
    auto it = s_->offers.find(service);
    if (it == s_->offers.end()) return std::unexpected(ErrServiceNotFound);
    return it->second.names;
  }
  SharedDataReply QueryServiceSharedData(const std::string& service, const std::vector<std::string>& keys) override {
    s_->Record(s_->sharedDataCalls, SharedDataCall{"query", service, keys});
    std::lock_guard lock(s_->mu);
    auto it = s_->offers.find(service);
    if (it == s_->offers.end()) return {{}, ErrServiceNotFound};
    SharedDataReply reply;
    for (const auto& key : keys) {
      if (auto v = it->second.values.find(key); v != it->second.values.end()) reply.values[key] = v->second;
    }
    return reply;
  }
  SharedDataSubscription SubscribeServiceSharedData(const std::string& service,
                                                    const std::vector<std::string>& keys) override {
    s_->Record(s_->sharedDataCalls, SharedDataCall{"subscribe", service, keys});
    std::lock_guard lock(s_->mu);
    auto it = s_->offers.find(service);
    if (it == s_->offers.end()) return {{}, ErrServiceNotFound};
    SharedDataSubscription sub;
    for (const auto& key : keys) {
      if (auto v = it->second.streams.find(key); v != it->second.streams.end()) sub.streams[key] = v->second;
    }
    return sub;
  }

  Result<LoggerPtr> InitLogger() override {
    std::lock_guard lock(s_->mu);
    if (!s_->logger) {
      std::weak_ptr<Harness::State> weak = s_;
      s_->logger = std::make_shared<Streams>([weak](LogLine line) {
        if (auto s = weak.lock()) s->Record(s->logLines, std::move(line));
      });
    }
    return s_->logger;
  }

  Result<DocDBHandlerPtr> InitDocDB(const std::string& name) override {
    if (!s_->options.docdb) return std::unexpected(Error::New("docdb not enabled"));
    std::lock_guard lock(s_->mu);
    if (s_->docDBs.contains(name)) return std::unexpected(Error::New("doc db already exists"));
    const std::string dbName = s_->DBName(name);
    auto registered = s_->docs.InitFromDBConf({.DBType = "filedb", .DBName = dbName, .Url = (s_->dir / "doc").string()});
    if (!registered) return std::unexpected(Error::New(registered.error().message()));
    auto db = s_->docs.InitDatabase(dbName, false);
    if (!db) return std::unexpected(Error::New(db.error().message()));
    s_->docDBs.emplace(name, *db);
    return std::make_shared<tev::node::serviceDocDB>(s_->options.serviceName, *db);
  }

  Result<TSDBHandlerPtr> InitTSDB(const std::string& name) override {
    if (!s_->options.tsdb) return std::unexpected(Error::New("tsdb not enabled"));
    std::lock_guard lock(s_->mu);
    if (s_->tsDBs.contains(name)) return std::unexpected(Error::New("ts db already exists"));
    const std::string dbName = s_->DBName(name);
    auto registered = tsdb::InitFromDBConf({.DBType = "tsfiledb", .DBName = dbName, .Url = (s_->dir / "ts").string()});
    if (!registered) return std::unexpected(Error::New(registered.error().message()));
    auto db = tsdb::InitDatabase(dbName, false);
    if (!db) return std::unexpected(Error::New(db.error().message()));
    s_->tsDBs.emplace(name, *db);
    return std::make_shared<tev::node::serviceTSDB>(s_->options.serviceName, *db);
  }

  Error SendMessageToController(const std::string& type, const std::string& message) override {
    s_->Record(s_->messages, Message{type, message});
    return s_->options.messageError;
  }

  Error SendStartToSlave(const std::string& slave, const std::string& config) override {
    return s_->SlaveCall({"START", slave, {config}}).error;
  }
  Error SendStopToSlave(const std::string& slave) override { return s_->SlaveCall({"STOP", slave, {}}).error; }
  OpsReply SendApplyOpsToSlave(const std::string& slave, const std::string& command,
                               const std::string& params) override {
    return s_->SlaveCall({"OPERATIONS", slave, {command, params}});
  }
  OpsReply SendAddConfigOpsToSlave(const std::string& slave, const std::vector<std::string>& params) override {
    return s_->SlaveCall({"ADD_OPS", slave, params});
  }
  OpsReply SendUpdateConfigOpToSlave(const std::string& slave, const std::string& oldParam,
                                     const std::string& newParam) override {
    return s_->SlaveCall({"UPDATE_OP", slave, {oldParam, newParam}});
  }
  OpsReply SendDeleteConfigOpsToSlave(const std::string& slave, const std::vector<std::string>& params) override {
    return s_->SlaveCall({"DELETE_OPS", slave, params});
  }

 private:
  const std::shared_ptr<Harness::State> s_;
};

template <class F>
auto Guarded(const char* name, F call, decltype(call()) onThrow) -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    onThrow.error = Thrown(name);
    return onThrow;
  }
}

}  // namespace

Result<std::unique_ptr<Harness>> Harness::Load(const std::filesystem::path& path, Options options) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(Error::New(why ? why : "cannot open " + path.string()));
  }
  void* entry = ::dlsym(handle, kEntryPointSymbol);
  if (entry == nullptr) {
    return std::unexpected(Error::New(std::string("plugin: symbol ") + kEntryPointSymbol + " not found in plugin " +
                                      path.string()));
  }
  const auto* abi = static_cast<const std::uint32_t*>(::dlsym(handle, kABIVersionSymbol));
  if (auto ok = tev::node::CheckContract(abi); !ok) return std::unexpected(Error::New(ok.error().message()));
  TEVService* made = nullptr;
  try {
    made = reinterpret_cast<NewTEVServiceFn>(entry)();
  } catch (...) {
    return std::unexpected(Thrown("NewTEVService"));
  }
  if (made == nullptr) return std::unexpected(Error::New("init TEVService failed"));
  return std::make_unique<Harness>(TEVServicePtr(made), std::move(options));
}

Harness::Harness(TEVServicePtr service, Options options) : state_(std::make_shared<State>()) {
  // The store modules log through the node's logging module: never under /var/log.
  static const bool logsMoved = [] { return tev::log::SetPaths(tev::Paths::UnderRoot(MakeTempDir())); }();
  (void)logsMoved;
  state_->options = std::move(options);
  state_->service = std::move(service);
  state_->dir = MakeTempDir();
}

Harness::~Harness() {
  if (state_->started) Stop();
  Finish();
  {
    std::lock_guard lock(state_->mu);
    for (auto& [name, db] : state_->tsDBs) (void)db->Destroy(false);
    state_->tsDBs.clear();
    state_->docDBs.clear();
  }
  // The plugin keeps the node it was given, and that node keeps this state: letting go of the
  // plugin here ends the cycle (outside the lock, as its destructor may still call the node).
  TEVServicePtr service = std::move(state_->service);
  service.reset();
  std::error_code ec;
  std::filesystem::remove_all(state_->dir, ec);
}

Error Harness::Init() {
  auto service = state_->service;
  TEVServiceNodePtr node = std::make_shared<TestNode>(state_);
  return WithinLimit<Error>(
      "Init", state_->options.timeout, [service, node] { return service->Init(node); }, [](Error e) { return e; });
}

Error Harness::Start(const std::string& config) {
  using StartResult = Result<::tev::service::RuntimeErrors>;
  auto service = state_->service;
  StartResult started = WithinLimit<StartResult>(
      "Start", state_->options.timeout, [service, config] { return service->Start(config); },
      [](Error e) -> StartResult { return std::unexpected(std::move(e)); });
  if (!started) return started.error();
  state_->started = true;
  if (state_->watch) state_->watch->request_stop();
  std::stop_source stop;
  state_->watch = stop;
  if (::tev::service::RuntimeErrors errors = *started) {
    std::weak_ptr<State> weak = state_;
    std::thread([weak, errors, token = stop.get_token()] {
      while (auto value = errors->Receive(token)) {
        if (value->ok()) return;
        auto s = weak.lock();
        if (!s) return;
        s->Record(s->runtimeErrors, value->message());
      }
    }).detach();
  }
  return {};
}

Error Harness::Stop() {
  auto service = state_->service;
  Error err = WithinLimit<Error>(
      "Stop", state_->options.timeout, [service] { return service->Stop(); }, [](Error e) { return e; });
  state_->started = false;
  if (state_->watch) {
    state_->watch->request_stop();
    state_->watch.reset();
  }
  return err;
}

void Harness::Finish() {
  try {
    state_->service->Finish();
  } catch (...) {
  }
}

OpsReply Harness::Operate(const std::string& command, const std::string& params) {
  return Guarded("ApplyServiceOps", [&] { return state_->service->ApplyServiceOps(command, params); }, {});
}

OpsReply Harness::AddConfigOps(const std::vector<std::string>& params) {
  OpsReply reply = Guarded("AddConfigOps", [&] { return state_->service->AddConfigOps(params); }, {});
  if (reply.error.ok()) {
    std::lock_guard lock(state_->mu);
    for (const auto& p : params) state_->configOps[p] = p;
  }
  return reply;
}

OpsReply Harness::UpdateConfigOp(const std::string& oldParam, const std::string& newParam) {
  OpsReply reply = Guarded("UpdateConfigOp", [&] { return state_->service->UpdateConfigOp(oldParam, newParam); }, {});
  if (reply.error.ok()) {
    std::lock_guard lock(state_->mu);
    state_->configOps.erase(oldParam);
    state_->configOps[newParam] = newParam;
  }
  return reply;
}

OpsReply Harness::DeleteConfigOps(const std::vector<std::string>& params) {
  OpsReply reply = Guarded("DeleteConfigOps", [&] { return state_->service->DeleteConfigOps(params); }, {});
  if (reply.error.ok()) {
    std::lock_guard lock(state_->mu);
    for (const auto& p : params) state_->configOps.erase(p);
  }
  return reply;
}

SharedDataKeys Harness::SharedData() {
  auto resource = state_->service->StaticResource();
  return resource ? resource->SharedData() : SharedDataKeys{};
}

SharedDataReply Harness::Query(const std::vector<std::string>& keys) {
  return Guarded("OnQuerySharedData", [&] { return state_->service->OnQuerySharedData(keys); }, {});
}

SharedDataSubscription Harness::Subscribe(const std::vector<std::string>& keys) {
  return Guarded("OnSubscribeSharedData", [&] { return state_->service->OnSubscribeSharedData(keys); }, {});
}

::tev::service::Version Harness::Version() {
  auto resource = state_->service->StaticResource();
  return resource ? resource->Version() : ::tev::service::Version{};
}

void Harness::SlaveStateChange(const std::string& slave, bool connected) {
  state_->service->OnSlaveStateChange(slave, connected);
}
void Harness::SlaveServiceState(const std::string& slave, ServiceState state, bool timeout, const std::string& err) {
  state_->service->OnSlaveServiceState(slave, state, timeout, err);
}
void Harness::SlaveMessage(const std::string& slave, const std::string& type, const std::string& message) {
  state_->service->OnSlaveMessage(slave, type, message);
}

void Harness::OfferSharedData(const std::string& service, SharedDataKeys names,
                              std::map<std::string, SharedValue> values,
                              std::map<std::string, SharedValueStream> streams) {
  std::lock_guard lock(state_->mu);
  state_->offers[service] = {std::move(names), std::move(values), std::move(streams)};
}

void Harness::SetSlaveReply(OpsReply reply) {
  std::lock_guard lock(state_->mu);
  state_->slaveReply = std::move(reply);
}

TEVServiceNodePtr Harness::Node() const { return std::make_shared<TestNode>(state_); }
const std::filesystem::path& Harness::StoreDir() const { return state_->dir; }

std::vector<Message> Harness::Messages() const {
  std::lock_guard lock(state_->mu);
  return state_->messages;
}
std::vector<std::string> Harness::RuntimeErrors() const {
  std::lock_guard lock(state_->mu);
  return state_->runtimeErrors;
}
std::vector<std::string> Harness::WaitRuntimeErrors(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, limit, [&] { return state_->runtimeErrors.size() >= n; });
  return state_->runtimeErrors;
}
std::vector<SharedDataCall> Harness::SharedDataCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->sharedDataCalls;
}
std::vector<SlaveCommand> Harness::SlaveCommands() const {
  std::lock_guard lock(state_->mu);
  return state_->slaveCommands;
}
std::vector<LogLine> Harness::LogLines() const {
  std::lock_guard lock(state_->mu);
  return state_->logLines;
}
std::string Harness::Log(char stream) const {
  std::string out;
  for (const auto& line : LogLines()) {
    if (line.stream == stream) out += line.text + "\n";
  }
  return out;
}

}  // namespace tev::service::testing
