// probe: the test plugin of the node's lifecycle tests. One source, one library per behaviour
// (mode): slow Init/Start/Stop/shared-data callbacks, failing Start/Stop, a runtime
// error right after Start, "restart needed" on a second Start, operations that never return
// (hangop: each operation but "calls" blocks until the test calls TEVProbeRelease(); hangstart:
// Start blocks the same way, so a daemon's start times out and stays abandoned), and an Init
// that opens both of the service's stores (database name "init") and fails when it cannot (logger:
// its loggers, writing one line); failinit: Init fails; hangstop: Stop blocks like hangstart's
// Start; v2: another version; segvop: every operation but "calls" and "live" writes to a field of
// a null record (address 0x10); abortstart: Start calls abort(); exitop: every such operation
// calls exit(3); overflowop: every such operation recurses until the stack is exhausted;
// lateshare answers shared-data calls after 1.5 s, later than the shortest time limit the node
// can be given (1 s), so every such call is abandoned by the node and ends on its own afterwards.
//
// Every call is recorded; the operation "calls" answers with the record, one call per line, so a
// test sees what reached the plugin. The operation "live" answers how many probe instances of this
// library exist and are not finished (made by NewTEVService, not yet given Finish); like "calls"
// it never hangs. Other operations: "echo" (answers its parameter), "fail"
// (answers "partial" with an error), "query" and "subscribe" (read the shared data of the service
// named by the parameter through the node), "nodeinfo" (the config ops the node reports, sorted);
// the prefix "slow" (e.g. "slowquery") makes an operation sleep before it does its work; "nap"
// sleeps the number of milliseconds given, "tell" sends its parameter as a service message,
// "gate" opens the FIFO named by its parameter and waits until the test writes to it or closes it
// (answering what was written), so a test decides when the operation ends.
// A config-op parameter "fail" makes that config-op call fail.
//
// On a master node, "slave" drives this service's counterpart on a slave: the parameter is
// "<slave>|<word>|<a>|<b>" with word nodes, start (a: configuration), stop, op (a: command, b:
// parameters), addops and deleteops (a: ops separated by commas), updateop (a: old, b: new).
// The slave callbacks are recorded; a slave message "throw" makes OnSlaveMessage throw after it is
// recorded, and "block:<ms>" makes it sleep that long (recording "unblocked" afterwards).
//
// Faults of a plugin that a plugin host contains: segvop, abortop and exitop make every operation
// but "calls", "live" and "pid" dereference a null pointer, abort, or call exit(3); hogop makes them
// allocate (and touch) memory without bound; crashfinish dereferences a null pointer in Finish.
// The operation "pid" answers the process id the plugin runs in. "docdb" opens the document
// database named by its parameter, adds the record {"k": "v"} to its collection "c" and answers the
// k of the record found again; "tsdb" opens the time-series database named by its parameter, writes
// one point (field f) to its collection "c" and answers how many points of f it counts. Both call
// InitDocDB/InitTSDB from inside the call, which only an isolated service's node (no node lock in
// its host) allows.
//
// TEVProbeBusy() tells how many slow or hanging calls are still running, so a test can wait for
// abandoned calls before it ends.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tev/service/servicenode.h"

// The mode of this library: each behaviour is this source, compiled once, linked with a one-line
// source of its own that defines the mode's name (plugins/CMakeLists.txt).
extern const char kProbeMode[];

namespace {

using tev::service::Error;
using tev::service::OpsReply;

constexpr auto kSlow = std::chrono::milliseconds(400);
// Longer than the node's shortest time limit for a plugin call, so that the call is abandoned.
constexpr auto kLate = std::chrono::milliseconds(1500);
std::atomic<int> busy{0};
std::atomic<int> live{0};  // instances made and not finished

void BusyFor(std::chrono::milliseconds d) {
  ++busy;
  std::this_thread::sleep_for(d);
  --busy;
}

void SlowDown() { BusyFor(kSlow); }

volatile bool bottomReached = false;  // never set: the recursion ends only at the stack's end

int Deeper(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (bottomReached) return depth;
  return Deeper(depth + 1) + frame[0];
}

std::mutex hangMu;
std::condition_variable hangCv;
bool released = false;  // guarded by hangMu

void Hang() {
  ++busy;
  std::unique_lock lock(hangMu);
  hangCv.wait(lock, [] { return released; });
  --busy;
}

// Waits on the FIFO at `path`: opening it waits for the test's writer, reading for its release.
OpsReply Gate(const std::string& path) {
  ++busy;
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0) {
    const int err = errno;
    --busy;
    return {"", Error::New("gate " + path + ": " + std::strerror(err))};
  }
  char buf[64];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  --busy;
  return {n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(), {}};
}

// This library's behaviour, by its mode's name (kProbeMode, see the top).
bool Mode(std::string_view name) { return std::string_view(kProbeMode) == name; }

const bool kSlowInit = Mode("slowinit");
const bool kSlowStart = Mode("slowstart");
const bool kSlowStop = Mode("slowstop");
const bool kSlowShare = Mode("slowshare");
const bool kLateShare = Mode("lateshare");
const bool kFailStart = Mode("failstart");
const bool kFailStop = Mode("failstop");
const bool kRuntimeErr = Mode("runtimeerr");
const bool kRestart = Mode("restart");
const bool kHangOp = Mode("hangop");
const bool kHangStart = Mode("hangstart");
const bool kDBInit = Mode("dbinit");
const bool kFailInit = Mode("failinit");
const bool kHangStop = Mode("hangstop");
const bool kLoggerInit = Mode("logger");
const bool kSegvOp = Mode("segvop");
const bool kAbortStart = Mode("abortstart");
const bool kExitOp = Mode("exitop");
const bool kOverflowOp = Mode("overflowop");
const bool kAbortOp = Mode("abortop");
const bool kHogOp = Mode("hogop");
const bool kCrashFinish = Mode("crashfinish");

// A field of a null record, as careless code reaches it (see segvop).
[[noreturn]] void Segfault() {
  int* volatile nowhere = reinterpret_cast<int*>(std::uintptr_t{16});
  *nowhere = 1;
  std::abort();
}

[[noreturn]] void Hog() {
  std::vector<std::unique_ptr<char[]>> held;
  for (;;) {
    constexpr std::size_t kChunk = 16u << 20;
    held.emplace_back(new char[kChunk]);
    std::memset(held.back().get(), 1, kChunk);
  }
}
const tev::service::Version kVersion = Mode("v2") ? tev::service::Version{2, 4, std::nullopt}
                                                : tev::service::Version{2, 3, tev::service::Build{4, 5}};

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const auto at = text.find(sep, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

bool HasFail(const std::vector<std::string>& params) {
  return std::find(params.begin(), params.end(), "fail") != params.end();
}

class ProbeResource final : public tev::service::StaticResource {
 public:
  tev::service::SharedDataKeys SharedData() override {
    if (kSlowShare) SlowDown();
    return {{"b", "a"}, {"s"}};
  }
  tev::service::Version Version() override { return kVersion; }
};

class Probe final : public tev::service::TEVService {
 public:
  Probe() { ++live; }
  ~Probe() override {
    if (!finished_.exchange(true)) --live;
  }

  Error Init(tev::service::TEVServiceNodePtr node) override {
    Record("Init");
    if (kSlowInit) SlowDown();
    node_ = std::move(node);
    if (kDBInit) {
      auto doc = node_->InitDocDB("init");
      if (!doc) return doc.error();
      auto ts = node_->InitTSDB("init");
      if (!ts) return ts.error();
    }
    if (kLoggerInit) {
      auto logger = node_->InitLogger();
      if (!logger) return logger.error();
      (*logger)->R().Info("probe initialised");
    }
    if (kFailInit) return Error::New("init refused");
    return {};
  }

  tev::service::Result<tev::service::RuntimeErrors> Start(const std::string& config) override {
    Record("Start(" + config + ")");
    if (kAbortStart) std::abort();
    if (kSlowStart) SlowDown();
    if (kHangStart) Hang();
    if (kFailStart) return std::unexpected(Error::New("start refused"));
    if (kRestart && started_) return std::unexpected(Error::Wrap("reload: restart needed", tev::service::ErrRestartNeeded));
    started_ = true;
    if (config == "no-stream") return tev::service::RuntimeErrors();
    auto errors = tev::service::MakeChannel<Error>(2);
    if (config == "closed-stream") errors->Close();
    if (kRuntimeErr) {
      errors->TrySend(Error::New("boom"));
      errors->TrySend(Error::New("second boom"));
    }
    return errors;
  }

  Error Stop() override {
    Record("Stop");
    if (kSlowStop) SlowDown();
    if (kHangStop) Hang();
    if (kFailStop) return Error::New("stop refused");
    started_ = false;
    return {};
  }

  void Finish() override {
    Record("Finish");
    if (kCrashFinish) Segfault();
    if (!finished_.exchange(true)) --live;
  }

  OpsReply ApplyServiceOps(const std::string& call, const std::string& params) override {
    if (call == "calls") {
      std::lock_guard lock(mu_);
      std::string out;
      for (const auto& call : calls_) out += call + "\n";
      return {out, {}};
    }
    if (call == "live") return {std::to_string(live.load()), {}};
    if (call == "pid") return {std::to_string(::getpid()), {}};
    Record("ApplyServiceOps(" + call + "," + params + ")");
    if (kAbortOp) std::abort();
    if (kHogOp) Hog();
    if (kHangOp) Hang();
    if (kSegvOp) {
      // A field of a null record, as careless code reaches it. Volatile: the compiler can neither
      // see where it points nor trap instead; not null itself, which a sanitizer's check would stop.
      int* volatile nowhere = reinterpret_cast<int*>(std::uintptr_t{16});
      *nowhere = 1;
    }
    if (kExitOp) std::exit(3);
    if (kOverflowOp) return {std::to_string(Deeper(0)), {}};
    const bool slow = call.starts_with("slow");
    if (slow) SlowDown();
    const std::string command = slow ? call.substr(4) : call;
    if (command == "echo") return {params, {}};
    if (command == "nap") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(params)));
      return {"napped " + params, {}};
    }
    if (command == "gate") return Gate(params);
    if (command == "tell") {
      if (Error err = node_->SendMessageToController("probe", params); !err.ok()) return {"", err};
      return {"told", {}};
    }
    if (command == "slave") return DriveSlave(Split(params, '|'));
    if (command == "fail") return {"partial", Error::New("operation refused")};
    if (command == "nodeinfo") {
      auto ops = node_->GetNodeInfo().ConfigOps;
      std::sort(ops.begin(), ops.end());
      return {Join(ops), {}};
    }
    if (command == "docdb") {
      auto db = node_->InitDocDB(params);
      if (!db) return {"", db.error()};
      auto coll = (*db)->FindOrCreateCollection("c", std::nullopt);
      if (!coll) return {"", coll.error()};
      if (Error err = (*coll)->AddRecord({{"k", std::string("v")}}); !err.ok()) return {"", err};
      auto found = (*coll)->FindRecord(R"({"k":"v"})", {});
      if (!found) return {"", found.error()};
      if (!*found) return {"", Error::New("record not found again")};
      auto k = (**found).find("k");
      const std::string* text = k == (**found).end() ? nullptr : k->second.Get<std::string>();
      return {text ? *text : std::string("record without its text"), {}};
    }
    if (command == "tsdb") {
      auto db = node_->InitTSDB(params);
      if (!db) return {"", db.error()};
      auto coll = (*db)->FindOrCreateCollection("c", std::nullopt);
      if (!coll) return {"", coll.error()};
      auto point = (*coll)->NewPoint();
      point->AddTag("host", "a");
      point->AddField("f", 1.5);
      if (Error err = (*coll)->AddDataPoint(point); !err.ok()) return {"", err};
      auto query = (*coll)->NewQuery();
      query->SetField("f");
      auto count = (*coll)->CountDataPoints(query);
      if (!count) return {"", count.error()};
      return {std::to_string(*count), {}};
    }
    if (command == "query") {
      auto reply = node_->QueryServiceSharedData(params, {"k"});
      std::string out;
      for (const auto& [key, value] : reply.values) out += key + "=" + std::any_cast<std::string>(value);
      return {out, reply.error};
    }
    if (command == "subscribe") {
      auto sub = node_->SubscribeServiceSharedData(params, {"k"});
      std::string out;
      for (const auto& [key, stream] : sub.streams) {
        while (auto value = stream->Receive()) out += key + "=" + std::any_cast<std::string>(*value);
      }
      return {out, sub.error};
    }
    return {"", Error::New("unknown command " + command)};
  }

  OpsReply AddConfigOps(const std::vector<std::string>& params) override {
    Record("AddConfigOps[" + Join(Sorted(params)) + "]");
    if (HasFail(params)) return {"", Error::New("add refused")};
    return {"added", {}};
  }

  OpsReply UpdateConfigOp(const std::string& oldParam, const std::string& newParam) override {
    Record("UpdateConfigOp(" + oldParam + "," + newParam + ")");
    if (newParam == "fail") return {"", Error::New("update refused")};
    return {"updated", {}};
  }

  OpsReply DeleteConfigOps(const std::vector<std::string>& params) override {
    Record("DeleteConfigOps[" + Join(Sorted(params)) + "]");
    if (HasFail(params)) return {"", Error::New("delete refused")};
    return {"deleted", {}};
  }

  tev::service::SharedDataReply OnQuerySharedData(const std::vector<std::string>& keys) override {
    if (kSlowShare) SlowDown();
    if (kLateShare) BusyFor(kLate);
    tev::service::SharedDataReply reply;
    for (const auto& key : keys) {
      if (key == "bad") {
        reply.error = Error::New("bad key");
        continue;
      }
      reply.values[key] = std::string("value of " + key);
    }
    return reply;
  }

  tev::service::SharedDataSubscription OnSubscribeSharedData(const std::vector<std::string>& keys) override {
    if (kSlowShare) SlowDown();
    if (kLateShare) BusyFor(kLate);
    tev::service::SharedDataSubscription sub;
    for (const auto& key : keys) {
      auto stream = tev::service::MakeChannel<tev::service::SharedValue>(1);
      stream->TrySend(std::string("first of " + key));
      stream->Close();
      sub.streams[key] = stream;
    }
    return sub;
  }

  tev::service::StaticResourcePtr StaticResource() override { return std::make_shared<ProbeResource>(); }

  void OnSlaveMessage(const std::string& slave, const std::string& type, const std::string& message) override {
    Record("OnSlaveMessage(" + slave + "," + type + "," + message + ")");
    if (message == "throw") throw std::runtime_error("probe callback refused");
    if (message.starts_with("block:")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(message.substr(6))));
      Record("unblocked");
    }
  }
  void OnSlaveServiceState(const std::string& slave, tev::service::ServiceState state, bool timeout,
                           const std::string& err) override {
    Record("OnSlaveServiceState(" + slave + "," + std::to_string(static_cast<int>(state)) + "," +
           (timeout ? "true" : "false") + "," + err + ")");
  }
  void OnSlaveStateChange(const std::string& slave, bool connected) override {
    Record("OnSlaveStateChange(" + slave + "," + (connected ? "true" : "false") + ")");
  }

 private:
  OpsReply DriveSlave(std::vector<std::string> args) {
    args.resize(std::max<std::size_t>(args.size(), 4));
    const std::string& slave = args[0];
    const std::string& word = args[1];
    if (word == "nodes") {
      std::string out;
      for (const auto& n : node_->GetSlaveNodes()) {
        out += n.Name + " " + n.GrpcUrl + (n.Connected ? " connected" : " disconnected");
        if (n.Management && !n.Management->Hostname.empty()) out += " " + n.Management->Hostname;
        out += "\n";
      }
      return {out, {}};
    }
    if (word == "start") return {"", node_->SendStartToSlave(slave, args[2])};
    if (word == "stop") return {"", node_->SendStopToSlave(slave)};
    if (word == "op") return node_->SendApplyOpsToSlave(slave, args[2], args[3]);
    if (word == "addops") return node_->SendAddConfigOpsToSlave(slave, Split(args[2], ','));
    if (word == "updateop") return node_->SendUpdateConfigOpToSlave(slave, args[2], args[3]);
    if (word == "deleteops") return node_->SendDeleteConfigOpsToSlave(slave, Split(args[2], ','));
    return {"", Error::New("unknown slave command " + word)};
  }

  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  tev::service::TEVServiceNodePtr node_;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace

TEV_SERVICE_EXPORT(Probe)

extern "C" __attribute__((visibility("default"))) int TEVProbeBusy() { return busy.load(); }

extern "C" __attribute__((visibility("default"))) void TEVProbeRelease() {
  {
    std::lock_guard lock(hangMu);
    released = true;
  }
  hangCv.notify_all();
}
