// tevsnhost: the plugin host of one isolated service, started by the daemon as
//   tevsnhost --fd N [privilege and limit arguments]
// with descriptor N its end of the socket pair. It takes on its privileges and limits first, then
// reads the daemon's Hello, opens the plugin through the descriptor the Hello names (the file the
// daemon opened and checked; reading it through /proc/self/fd takes the host's own rights) and
// makes the service object, answers Ready, and serves the daemon's calls until the link ends, when
// it exits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "host_node.h"
#include "tev/host/codec.h"
#include "tev/host/streams.h"
#include "tev/host/wire.h"
#include "tev/server/plugin_call.h"
#include "tev/server/plugin_library.h"
#include "tev/host/limits.h"

namespace tev::host {
namespace {

using tev::node::GuardPluginCall;
using tev::service::Error;
using tev::service::OpsReply;

// The plugin and what serves it.
class Host {
 public:
  Host(PeerPtr peer, tev_host::Hello hello, std::shared_ptr<tev::service::TEVService> api,
       std::shared_ptr<ValueStreams> values)
      : peer_(std::move(peer)), hello_(std::move(hello)), api_(std::move(api)), values_(std::move(values)) {}

  tev_host::Reply Serve(const tev_host::Call& call) {
    tev_host::Reply reply;
    const auto args = Args(call);
    auto arg = [&](std::size_t i) -> std::string { return i < args.size() ? args[i] : std::string(); };
    auto ops = [&](const char* name, auto&& f) {
      return ToWire(GuardPluginCall(hello_.service(), name, f, [](Error err) { return OpsReply{"", std::move(err)}; }));
    };
    auto notify = [&](const char* name, auto&& f) {
      GuardPluginCall(
          hello_.service(), name,
          [&] {
            f();
            return true;
          },
          [](const Error&) { return false; });
    };
    switch (call.method()) {
      case tev_host::INIT: {
        auto node = std::make_shared<HostServiceNode>(peer_, hello_, values_);
        ToWire(GuardPluginCall(hello_.service(), "Init", [&] { return api_->Init(node); }), reply.mutable_error());
        break;
      }
      case tev_host::START: {
        using StartResult = tev::service::Result<tev::service::RuntimeErrors>;
        StartResult started = GuardPluginCall(
            hello_.service(), "Start", [&] { return api_->Start(arg(0)); },
            [](Error err) -> StartResult { return std::unexpected(std::move(err)); });
        if (!started) {
          ToWire(started.error(), reply.mutable_error());
        } else if (*started) {
          reply.set_stream(static_cast<std::uint64_t>(call.number()));
          pump(static_cast<std::uint64_t>(call.number()), *started);
        } else {
          endPump();
        }
        break;
      }
      case tev_host::STOP:
        ToWire(GuardPluginCall(hello_.service(), "Stop", [&] { return api_->Stop(); }), reply.mutable_error());
        // The node ends its watch of the runtime errors once the stop returns.
        endPump();
        break;
      case tev_host::FINISH:
        notify("Finish", [&] { api_->Finish(); });
        break;
      case tev_host::APPLY_SERVICE_OPS:
        return ops("ApplyServiceOps", [&] { return api_->ApplyServiceOps(arg(0), arg(1)); });
      case tev_host::ADD_CONFIG_OPS:
        return ops("AddConfigOps", [&] { return api_->AddConfigOps(args); });
      case tev_host::DELETE_CONFIG_OPS:
        return ops("DeleteConfigOps", [&] { return api_->DeleteConfigOps(args); });
      case tev_host::UPDATE_CONFIG_OP:
        return ops("UpdateConfigOp", [&] { return api_->UpdateConfigOp(arg(0), arg(1)); });
      case tev_host::ON_QUERY_SHARED_DATA: {
        auto got = GuardPluginCall(
            hello_.service(), "OnQuerySharedData", [&] { return api_->OnQuerySharedData(args); },
            [](Error err) { return tev::service::SharedDataReply{{}, std::move(err)}; });
        Error err = ToWire(got.values, reply.mutable_values());
        ToWire(err.ok() ? got.error : err, reply.mutable_error());
        break;
      }
      case tev_host::ON_SUBSCRIBE_SHARED_DATA: {
        auto sub = GuardPluginCall(
            hello_.service(), "OnSubscribeSharedData", [&] { return api_->OnSubscribeSharedData(args); },
            [](Error err) { return tev::service::SharedDataSubscription{{}, std::move(err)}; });
        PumpSubscription(peer_, static_cast<std::uint64_t>(call.number()), args, sub, {}, reply);
        break;
      }
      case tev_host::ON_SLAVE_MESSAGE:
        notify("OnSlaveMessage", [&] { api_->OnSlaveMessage(arg(0), arg(1), arg(2)); });
        break;
      case tev_host::ON_SLAVE_SERVICE_STATE:
        notify("OnSlaveServiceState", [&] {
          api_->OnSlaveServiceState(arg(0), static_cast<tev::service::ServiceState>(call.number()), call.flag(),
                                    arg(1));
        });
        break;
      case tev_host::ON_SLAVE_STATE_CHANGE:
        notify("OnSlaveStateChange", [&] { api_->OnSlaveStateChange(arg(0), call.flag()); });
        break;
      case tev_host::SHARED_DATA_KEYS: {
        auto keys = GuardPluginCall(
            hello_.service(), "StaticResource",
            [&] {
              auto res = api_->StaticResource();
              return res ? res->SharedData() : tev::service::SharedDataKeys();
            },
            [](const Error&) { return tev::service::SharedDataKeys(); });
        for (const auto& k : keys.aggregated) reply.add_aggregated(k);
        for (const auto& k : keys.subscribable) reply.add_subscribable(k);
        break;
      }
      default:
        ToWire(Error::New("unknown plugin call " + std::to_string(call.method())), reply.mutable_error());
        break;
    }
    return reply;
  }

 private:
  // Forwards the runtime errors of the current start until the stream ends or a stop or a new
  // start ends the forwarding.
  void pump(std::uint64_t stream, tev::service::RuntimeErrors errors) {
    std::stop_source stop;
    {
      std::lock_guard lock(mu_);
      pumpStop_.request_stop();
      pumpStop_ = stop;
    }
    std::thread([peer = peer_, stream, errors, token = stop.get_token()] {
      tev_host::Frame frame;
      auto* item = frame.mutable_item();
      item->set_stream(stream);
      for (;;) {
        auto value = errors->Receive(token);
        if (!value) break;
        item->clear_error();
        ToWire(*value, item->mutable_error());
        if (!peer->Send(frame)) return;
        if (value->ok()) break;
      }
      item->clear_error();
      item->set_closed(true);
      peer->Send(frame);
    }).detach();
  }

  void endPump() {
    std::lock_guard lock(mu_);
    pumpStop_.request_stop();
  }

  const PeerPtr peer_;
  const tev_host::Hello hello_;
  const std::shared_ptr<tev::service::TEVService> api_;
  const std::shared_ptr<ValueStreams> values_;
  std::mutex mu_;
  std::stop_source pumpStop_;  // guarded by mu_
};

// The plugin's service object and version, or the text an in-process load fails with. The
// descriptor `fd` of the plugin file `path` is closed once the library is mapped.
std::expected<std::pair<std::shared_ptr<tev::service::TEVService>, tev::service::Version>, std::string> MakeService(
    const std::string& service, const std::string& path, int fd) {
  if (fd <= STDERR_FILENO) return std::unexpected("plugin host of " + service + " was given no plugin file");
  auto entry = tev::node::OpenServicePluginAt(fd, path);
  ::close(fd);
  if (!entry) return std::unexpected(entry.error().message());
  tev::service::NewTEVServiceFn fn = *entry;
  tev::service::TEVService* raw = GuardPluginCall(
      service, "NewTEVService", [&] { return fn(); }, [](const Error&) { return nullptr; });
  if (raw == nullptr) return std::unexpected("init TEVService failed");
  std::shared_ptr<tev::service::TEVService> api(raw);
  auto version = GuardPluginCall(
      service, "StaticResource",
      [&]() -> std::optional<tev::service::Version> {
        auto res = api->StaticResource();
        return res ? res->Version() : tev::service::Version();
      },
      [](const Error&) -> std::optional<tev::service::Version> { return std::nullopt; });
  if (!version) return std::unexpected("init TEVService failed");
  return std::make_pair(std::move(api), *version);
}

int Usage() {
  std::fputs("usage: tevsnhost --fd N [limits]\n(started by tevsnd for an isolated service)\n", stderr);
  return 2;
}

int Main(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "--fd") return Usage();
  const int fd = std::atoi(argv[2]);
  if (fd < 3) return Usage();
  std::vector<std::string> rest(argv + 3, argv + argc);
  auto limits = ParseHostLimitsArgs(std::span<const std::string>(rest));
  if (!limits) {
    std::fprintf(stderr, "tevsnhost: %s\n", limits.error().c_str());
    return 2;
  }
  if (auto applied = ApplyHostLimits(*limits); !applied) {
    std::fprintf(stderr, "tevsnhost: %s\n", applied.error().c_str());
    return 2;
  }

  tev_host::Hello hello;
  {
    // The first frame is read under the default bounds, the rest under the daemon's.
    auto first = Peer::Make(::dup(fd), Limits{})->ReadOne(std::nullopt);
    if (!first || !first->has_hello()) return 2;
    hello = first->hello();
  }
  auto peer = Peer::Make(fd, Limits{hello.max_frame(), hello.max_in_flight(), std::chrono::microseconds(hello.poll_us())});

  auto made = MakeService(hello.service(), hello.plugin_path(), hello.plugin_fd());
  tev_host::Frame ready;
  if (!made) {
    ready.mutable_ready()->set_error(made.error());
    peer->Send(ready);
    return 1;
  }
  ToWire(made->second, ready.mutable_ready()->mutable_version());
  auto values = std::make_shared<ValueStreams>([](const std::string& text) {
    std::fprintf(stderr, "tevsnhost: %s\n", text.c_str());
  });
  auto host = std::make_shared<Host>(peer, hello, made->first, values);
  // The calls may begin as soon as Ready is read, so the reader runs first.
  peer->Run([host](const tev_host::Call& call) { return host->Serve(call); },
            [values](const tev_host::StreamItem& item) { values->Deliver(item); },
            // The daemon closed its end (or went away): nothing is left to serve.
            [] {
              std::fflush(nullptr);
              ::_exit(0);
              return std::string();
            });
  if (!peer->Send(ready)) return 1;
  for (;;) ::pause();
}

}  // namespace
}  // namespace tev::host

int main(int argc, char** argv) { return tev::host::Main(argc, argv); }
