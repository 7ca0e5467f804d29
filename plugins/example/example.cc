// example: a small service plugin to copy from.
//
// What it does:
//  - operation "say" answers with its parameter; every said text is also published to the
//    subscribers of the shared-data key "said";
//  - operation "tell" sends its parameter as a service message of type "example" to whoever manages
//    the node (the controller, or the local tool that follows messages) and answers "told";
//  - keeps the config ops the node hands it (the node stores them; the plugin only applies them);
//  - offers the shared-data keys "config" and "ops" for querying (a std::string and a
//    std::vector<std::string>) and "said" for subscribing (a stream of std::string);
//  - with the node's stores enabled (dbs.doc and dbs.ts), operation "note" keeps its parameter as a
//    document of collection "notes" and writes its length as a point of time-series collection
//    "notes" (each in a millisecond of its own); operation "notes" answers "<n> notes, <m> points"
//    followed by one line per note.
//    Without the stores, both fail with the node's reason (e.g. "... docdb not enabled").
//  - on a master node: operation "ask" with "<slave> <text>" runs "say" with <text> on this
//    service's counterpart on that slave and answers with the slave's reply; "start-slave" with
//    "<slave> <configuration>" starts that counterpart (its new state arrives later, as a
//    notification); operation "slaves"
//    lists the slaves that carry this service ("<name> <address> connected|disconnected" lines);
//    the slaves' link changes, service states and messages are written to the runtime log.
//
// The stores are opened once, in Init: every node service may be called from inside any call the
// node makes into the plugin.
//
// Build it as a MODULE library named after the service ("example.so") against the SDK (see
// CMakeLists.txt next to it) and drop it into the node's services directory.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tev/service/docdb.h"
#include "tev/service/servicenode.h"
#include "tev/service/tsdb.h"

namespace {

using tev::service::Error;
using tev::service::OpsReply;

// Config ops, shared data and the slave notifications are its own; Finish is the base's no-op.
class ExampleService final : public tev::service::TEVServiceBase {
 public:
  Error Init(tev::service::TEVServiceNodePtr node) override {
    node_ = std::move(node);
    auto logger = node_->InitLogger();
    if (!logger) return logger.error();
    logger_ = *logger;
    logger_->R().Infof("example initialised on a {} node", node_->GetNodeType());
    OpenStores();
    return {};
  }

  tev::service::Result<tev::service::RuntimeErrors> Start(const std::string& config) override {
    std::lock_guard lock(mu_);
    config_ = config;
    // Nothing here fails at run time; a real service would keep `errors_` and send into it from
    // its worker threads (TrySend, so a service that is being stopped never blocks).
    errors_ = tev::service::MakeChannel<Error>();
    logger_->R().Info("example started");
    return errors_;
  }

  Error Stop() override {
    std::lock_guard lock(mu_);
    for (auto& sub : subscribers_) sub->Close();
    subscribers_.clear();
    if (errors_) errors_->Close();
    errors_.reset();
    logger_->R().Info("example stopped");
    return {};
  }

  OpsReply ApplyServiceOps(const std::string& command, const std::string& params) override {
    if (command == "ask") return Ask(params);
    if (command == "start-slave") {
      const auto [slave, config] = SlaveAndText(params);
      return {"", node_->SendStartToSlave(slave, config)};
    }
    if (command == "slaves") return Slaves();
    if (command == "note") return Note(params);
    if (command == "notes") return Notes();
    if (command == "tell") {
      if (Error err = node_->SendMessageToController("example", params); !err.ok()) return {"", err};
      return {"told", {}};
    }
    if (command != "say") return {"", Error::New("unknown command \"" + command + "\"")};
    std::lock_guard lock(mu_);
    for (auto& sub : subscribers_) sub->TrySend(params);
    return {params, {}};
  }

  OpsReply AddConfigOps(const std::vector<std::string>& params) override {
    std::lock_guard lock(mu_);
    ops_.insert(ops_.end(), params.begin(), params.end());
    return {"added " + std::to_string(params.size()), {}};
  }

  OpsReply UpdateConfigOp(const std::string& oldParam, const std::string& newParam) override {
    std::lock_guard lock(mu_);
    auto it = std::find(ops_.begin(), ops_.end(), oldParam);
    if (it == ops_.end()) {
      ops_.push_back(newParam);
    } else {
      *it = newParam;
    }
    return {"updated", {}};
  }

  OpsReply DeleteConfigOps(const std::vector<std::string>& params) override {
    std::lock_guard lock(mu_);
    std::erase_if(ops_, [&](const std::string& op) { return std::find(params.begin(), params.end(), op) != params.end(); });
    return {"deleted " + std::to_string(params.size()), {}};
  }

  tev::service::SharedDataReply OnQuerySharedData(const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu_);
    tev::service::SharedDataReply reply;
    for (const auto& key : keys) {
      if (key == "config") {
        reply.values[key] = config_;
      } else if (key == "ops") {
        reply.values[key] = ops_;
      } else {
        reply.error = Error::New("unknown key \"" + key + "\"");
      }
    }
    return reply;
  }

  tev::service::SharedDataSubscription OnSubscribeSharedData(const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu_);
    tev::service::SharedDataSubscription sub;
    for (const auto& key : keys) {
      if (key != "said") {
        sub.error = Error::New("unknown key \"" + key + "\"");
        continue;
      }
      auto stream = tev::service::MakeChannel<tev::service::SharedValue>(16);
      subscribers_.push_back(stream);
      sub.streams[key] = stream;
    }
    return sub;
  }

  // The slave notifications come on the link's own thread, one at a time per slave: a slow one
  // holds back only that slave's later frames.
  void OnSlaveStateChange(const std::string& slave, bool connected) override {
    logger_->R().Infof("slave {} {}", slave, connected ? "connected" : "disconnected");
  }
  void OnSlaveServiceState(const std::string& slave, tev::service::ServiceState state, bool timeout,
                           const std::string& err) override {
    logger_->R().Infof("example on slave {}: state {} timeout={} err={}", slave, static_cast<int>(state), timeout,
                       err);
  }
  void OnSlaveMessage(const std::string& slave, const std::string& type, const std::string& message) override {
    logger_->R().Infof("example on slave {} says ({}): {}", slave, type, message);
  }

  tev::service::StaticResourcePtr StaticResource() override {
    return tev::service::MakeStaticResource({1, 0, tev::service::Build{0, 0}}, {{"config", "ops"}, {"said"}});
  }

 private:
  // The note collections of both stores, or why they are not there: without them the service
  // still runs, and the note operations answer with the reason.
  struct Stores {
    tev::service::DocCollectionPtr docs;
    tev::service::TSCollectionPtr points;
    Error error;
  };

  void OpenStores() {
    Stores stores = [this]() -> Stores {
      auto docdb = node_->InitDocDB("notes");
      if (!docdb) return {nullptr, nullptr, docdb.error()};
      auto docs = (*docdb)->FindOrCreateCollection("notes", std::nullopt);
      if (!docs) return {nullptr, nullptr, docs.error()};
      auto tsdb = node_->InitTSDB("notes");
      if (!tsdb) return {nullptr, nullptr, tsdb.error()};
      auto points = (*tsdb)->FindOrCreateCollection("notes", std::nullopt);
      if (!points) return {nullptr, nullptr, points.error()};
      return {*docs, *points, {}};
    }();
    if (!stores.error.ok()) logger_->R().Infof("example keeps no notes: {}", stores.error.message());
    std::lock_guard lock(mu_);
    stores_ = std::move(stores);
  }

  Stores OpenedStores() {
    std::lock_guard lock(mu_);
    return stores_;
  }

  // "<slave> <text>" split at the first blank.
  static std::pair<std::string, std::string> SlaveAndText(const std::string& params) {
    const auto space = params.find(' ');
    return {params.substr(0, space), space == std::string::npos ? "" : params.substr(space + 1)};
  }

  // The slave's own "say" answers; its errors come back as they are.
  OpsReply Ask(const std::string& params) {
    const auto [slave, text] = SlaveAndText(params);
    return node_->SendApplyOpsToSlave(slave, "say", text);
  }

  OpsReply Slaves() {
    std::string out;
    for (const auto& s : node_->GetSlaveNodes()) {
      out += s.Name + " " + s.GrpcUrl + (s.Connected ? " connected\n" : " disconnected\n");
    }
    return {out, {}};
  }

  OpsReply Note(const std::string& text) {
    auto stores = OpenedStores();
    if (!stores.error.ok()) return {"", stores.error};
    if (Error err = stores.docs->AddRecord({{"text", text}}); !err.ok()) return {"", err};
    auto point = stores.points->NewPoint();
    point->AddField("length", static_cast<std::int64_t>(text.size()));
    point->SetTime(NextPointTime());
    if (Error err = stores.points->AddDataPoint(point); !err.ok()) return {"", err};
    return {"noted", {}};
  }

  // Two notes within one millisecond would be two samples of one series at one time, which a
  // server keeping one sample per series and time (Prometheus) refuses, and a point may not lie
  // in the future: a note written in the millisecond of the one before waits for the next.
  tev::service::TSClock::time_point NextPointTime() {
    using std::chrono::milliseconds;
    const auto now = [] { return std::chrono::time_point_cast<milliseconds>(tev::service::TSClock::now()); };
    std::lock_guard lock(timeMu_);
    auto at = now();
    // A clock set back by more than a moment starts afresh rather than waiting for it.
    if (at <= lastPoint_ && lastPoint_ - at < std::chrono::seconds(1)) {
      std::this_thread::sleep_until(lastPoint_ + milliseconds(1));
      at = std::max(now(), lastPoint_ + milliseconds(1));
    }
    lastPoint_ = at;
    return at;
  }

  OpsReply Notes() {
    auto stores = OpenedStores();
    if (!stores.error.ok()) return {"", stores.error};
    auto notes = stores.docs->ListAllRecord();
    if (!notes) return {"", notes.error()};
    auto query = stores.points->NewQuery();
    query->SetField("length");
    auto points = stores.points->CountDataPoints(query);
    if (!points) return {"", points.error()};

    std::string answer = std::to_string(notes->size()) + " notes, " + std::to_string(*points) + " points";
    for (const auto& note : *notes) {
      auto text = note.find("text");
      if (text == note.end()) continue;
      if (const auto* s = text->second.Get<std::string>()) answer += "\n" + *s;
    }
    return {answer, {}};
  }

  tev::service::TEVServiceNodePtr node_;
  tev::service::LoggerPtr logger_;

  std::mutex mu_;  // guards everything below: the node may call several methods at once
  std::string config_;
  std::vector<std::string> ops_;
  tev::service::RuntimeErrors errors_;
  std::vector<tev::service::SharedValueStream> subscribers_;
  Stores stores_;

  std::mutex timeMu_;  // guards lastPoint_, held while a note waits for its millisecond
  std::chrono::time_point<tev::service::TSClock, std::chrono::milliseconds> lastPoint_{};
};

}  // namespace

TEV_SERVICE_EXPORT(ExampleService)
