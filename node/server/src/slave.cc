#include "tev/server/slave.h"

#include <algorithm>

#include <fmt/format.h>

#include "tev/log/log.h"
#include "tev/server/plugin_call.h"
#include "tev/util/gotext.h"

namespace tev::node {

using tev::service::Error;

namespace {

// A map as the node's logs print one: "map[a:v1 b:v2]", keys in order.
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

void LogPluginThrow(const Error& err) { tev::log::R().Errorf("slave callback: {}", err.message()); }

}  // namespace

// Accepts a slave whose name matches and that reports each configured service; extra services do
// no harm. With a and b configured and a and c reported, the error names b.
Error validateSlaveHandshake(const tev::nodeconfig::Slave& slave, const SlaveNodeReport& report) {
  if (report.nodeName != slave.Name) {
    return Error::New(fmt::format("name mismatch: expected {}, got {}", tev::util::Quote(slave.Name),
                                  tev::util::Quote(report.nodeName)));
  }
  for (const auto& svc : slave.Services) {
    if (!report.services.contains(svc)) {
      return Error::New("missing required service " + tev::util::Quote(svc));
    }
  }
  return {};
}

tev::service::OpsReply replyToResult(const SlaveReply& reply) {
  // An error from the framework wins and drops the response; an error from the service keeps the
  // response beside it.
  if (!reply.frameworkErr.empty()) return {"", Error::New(reply.frameworkErr)};
  if (!reply.serviceErr.empty()) return {reply.response, Error::New(reply.serviceErr)};
  return {reply.response, {}};
}

void SlaveLinks::ReplySlot::Deliver(SlaveReply r) {
  {
    std::lock_guard lock(mu);
    reply.emplace(std::move(r));
  }
  // Notified after the unlock, so the woken thread does not run straight into a held mutex. A
  // delivery that comes before the wait is not lost, because the waiter checks reply first.
  cv.notify_one();
}

SlaveLinks::SlaveLinks(const std::vector<tev::nodeconfig::Slave>& slaves, bool isMaster,
                       const ServiceTable& services)
    : slaves_(slaves), isMaster_(isMaster), services_(services) {
  // A name configured twice keeps its first Link.
  for (const auto& s : slaves_) slaveMap_.try_emplace(s.Name, std::make_unique<Link>());
}

SlaveLinks::Link* SlaveLinks::getSlaveConn(const std::string& name) const {
  auto it = slaveMap_.find(name);
  return it == slaveMap_.end() ? nullptr : it->second.get();
}

std::shared_ptr<tev::service::TEVService> SlaveLinks::loadedPlugin(const std::string& service) const {
  auto svc = services_.Find(service);
  if (!svc || svc->CurrentState() == ServiceState::kNotLoaded) return nullptr;
  return svc->API;
}

void SlaveLinks::notifySlaveStateChange(
    const std::string& name, bool connected,
    const std::vector<std::pair<std::string, std::shared_ptr<tev::service::TEVService>>>& to) {
  for (const auto& [service, api] : to) {
    GuardPluginCall(service, "OnSlaveStateChange", [&] {
      api->OnSlaveStateChange(name, connected);
      return Error();
    }, [](Error err) {
      LogPluginThrow(err);
      return err;
    });
  }
}

void SlaveLinks::Connected(const std::string& name, SlaveStreamPtr stream, SlaveNodeReport report) {
  Link* link = getSlaveConn(name);
  if (!link) return;
  // A Link exists only for names in slaves_, so this search always finds an entry and cfg can be
  // used unchecked.
  auto cfg = std::find_if(slaves_.begin(), slaves_.end(), [&](const auto& s) { return s.Name == name; });
  std::vector<std::pair<std::string, std::shared_ptr<tev::service::TEVService>>> told;
  for (const auto& service : cfg->Services) {
    if (auto api = loadedPlugin(service)) told.emplace_back(service, std::move(api));
  }
  // Built now because the report is moved into the link below.
  const std::string logged = fmt::format("slave {} connected: version={} type={} services={}", name, report.version,
                                         report.type, MapText(report.services));
  {
    std::unique_lock lock(link->mu);
    link->stream = std::move(stream);
    // Counts only a link that was down, so a second connect without a disconnect between them is
    // not counted twice.
    if (!link->connected) linksUp_.fetch_add(1, std::memory_order_relaxed);
    link->connected = true;
    link->nodeInfo = std::move(report);
    // Remembered so that Disconnected tells the plugins that were told of this connection.
    link->told = told;
  }
  tev::log::R().Info(logged);
  notifySlaveStateChange(name, true, told);
}

void SlaveLinks::Disconnected(const std::string& name) {
  Link* link = getSlaveConn(name);
  if (!link) return;
  std::vector<std::pair<std::string, std::shared_ptr<tev::service::TEVService>>> told;
  {
    // A send in progress ends first, so the transport may close the stream after this returns.
    std::lock_guard send(link->sendMu);
    // The order is sendMu, then mu, as in sendToSlave; the reverse order in either place could
    // deadlock.
    std::unique_lock lock(link->mu);
    link->stream.reset();
    if (link->connected) linksUp_.fetch_sub(1, std::memory_order_relaxed);
    link->connected = false;
    told = std::move(link->told);
    link->told.clear();
  }
  // Must follow the link being marked down. A request registered before this call is failed here,
  // and one registered later finds the link down in sendToSlave, so neither waits out its full
  // limit.
  failPendingReqs(name);
  tev::log::R().Infof("slave {} disconnected", name);
  // Only the plugins still loaded hear it: a finished plugin gets no more calls.
  std::erase_if(told, [&](const auto& entry) { return loadedPlugin(entry.first) != entry.second; });
  // The comparison above is by pointer, so a service reloaded with a new plugin object since the
  // connect is left out as well.
  notifySlaveStateChange(name, false, told);
}

void SlaveLinks::handleSlaveNodeInfo(const std::string& name, SlaveNodeReport report) {
  Link* link = getSlaveConn(name);
  if (!link) return;
  if (report.nodeName != name) {
    tev::log::R().Warnf("slave {}: re-registration name mismatch {}, rejecting", name,
                        tev::util::Quote(report.nodeName));
    return;
  }
  tev::log::R().Infof("slave {} re-registered: version={} type={} services={}", name, report.version, report.type,
                      MapText(report.services));
  std::unique_lock lock(link->mu);
  // Replaces only the report; the connection and the list of told plugins stay. The next
  // sendToSlave checks its service against the new report.
  link->nodeInfo = std::move(report);
}

void SlaveLinks::handleSlaveServiceState(const std::string& name, const std::string& service, std::int64_t state,
                                         bool timeout, const std::string& err) {
  auto api = loadedPlugin(service);
  if (!api) return;
  GuardPluginCall(service, "OnSlaveServiceState", [&] {
    api->OnSlaveServiceState(name, static_cast<ServiceState>(state), timeout, err);
    return Error();
  }, [](Error e) {
    LogPluginThrow(e);
    return e;
  });
}

void SlaveLinks::handleSlaveServiceMessage(const std::string& name, const std::string& service,
                                           const std::string& type, const std::string& message) {
  auto api = loadedPlugin(service);
  if (!api) return;
  GuardPluginCall(service, "OnSlaveMessage", [&] {
    api->OnSlaveMessage(name, type, message);
    return Error();
  }, [](Error e) {
    LogPluginThrow(e);
    return e;
  });
}

void SlaveLinks::handleSlaveReply(const std::string& name, const std::string& requestID, SlaveReply reply) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(pendingReqLock_);
    auto it = pendingReqs_.find(requestID);
    if (it == pendingReqs_.end() || it->second.slaveName != name) {
      tev::log::R().Debugf("slave {}: reply to request {} dropped: no request waits for it", name, requestID);
      return;
    }
    slot = std::move(it->second.slot);
    pendingReqs_.erase(it);
  }
  reply.slaveGone = false;
  slot->Deliver(std::move(reply));
}

void SlaveLinks::failPendingReqs(const std::string& name) {
  // Slots are collected under the lock and filled after it, so waking the waiters does not hold up
  // other requests.
  std::vector<std::shared_ptr<ReplySlot>> gone;
  {
    std::lock_guard lock(pendingReqLock_);
    for (auto it = pendingReqs_.begin(); it != pendingReqs_.end();) {
      if (it->second.slaveName == name) {
        gone.push_back(std::move(it->second.slot));
        it = pendingReqs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  SlaveReply goneReply;
  goneReply.slaveGone = true;
  for (auto& slot : gone) slot->Deliver(goneReply);
}

// Checks the link, waits for its turn to send, then fetches the stream again, because the slave
// may have disconnected during that wait.
Error SlaveLinks::sendToSlave(const std::string& name, const SlaveCommand& command) {
  if (!isMaster_) return tev::service::ErrNotMasterNode;
  Link* link = getSlaveConn(name);
  if (!link) return tev::service::ErrSlaveNotConnected;
  {
    std::shared_lock lock(link->mu);
    if (!link->connected) return tev::service::ErrSlaveNotConnected;
    if (!link->nodeInfo || !link->nodeInfo->services.contains(command.serviceName)) {
      return tev::service::ErrSlaveServiceNotFound;
    }
  }
  std::lock_guard send(link->sendMu);
  SlaveStreamPtr stream;
  {
    std::shared_lock lock(link->mu);
    if (link->connected) stream = link->stream;
  }
  if (!stream) return tev::service::ErrSlaveNotConnected;
  // sendMu is held until Send returns, which is what lets Disconnected wait for a send in
  // progress.
  return stream->Send(command);
}

tev::service::Result<SlaveReply> SlaveLinks::sendToSlaveAndWait(const std::string& name, const SlaveCommand& command,
                                                                std::chrono::nanoseconds limit) {
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(pendingReqLock_);
    // Registered before sending, so even an immediate reply finds its entry. The id must be unique
    // among pending requests, since an equal one would overwrite the earlier entry.
    pendingReqs_[command.id] = Pending{slot, name};
  }
  if (Error err = sendToSlave(name, command); !err.ok()) {
    std::lock_guard lock(pendingReqLock_);
    pendingReqs_.erase(command.id);
    return std::unexpected(err);
  }
  std::unique_lock wait(slot->mu);
  // The limit covers the wait for the reply, not the time spent sending.
  if (!slot->cv.wait_for(wait, limit, [&] { return slot->reply.has_value(); })) {
    // Unlocked first so that the slot's mutex and pendingReqLock_ are not held together.
    wait.unlock();
    bool removed = false;
    {
      std::lock_guard lock(pendingReqLock_);
      removed = pendingReqs_.erase(command.id) > 0;
    }
    // Not removed: a deliverer took the entry just now and its reply is on the way.
    if (removed) return std::unexpected(Error::New(fmt::format("slave {}: request {} timed out", name, command.id)));
    wait.lock();
    // No limit is needed here: whoever removed the entry goes straight on to Deliver.
    slot->cv.wait(wait, [&] { return slot->reply.has_value(); });
  }
  SlaveReply reply = std::move(*slot->reply);
  if (reply.slaveGone) {
    return std::unexpected(Error::New(fmt::format("slave {}: disconnected while waiting for reply", name)));
  }
  return reply;
}

std::vector<tev::service::SlaveNodeInfo> SlaveLinks::SlaveNodes(const std::string& service) const {
  std::vector<tev::service::SlaveNodeInfo> out;
  for (const auto& s : slaves_) {
    if (std::find(s.Services.begin(), s.Services.end(), service) == s.Services.end()) continue;
    bool connected = false;
    std::optional<SlaveNodeReport> report;
    if (const Link* link = getSlaveConn(s.Name)) {
      std::shared_lock lock(link->mu);
      connected = link->connected;
      // A disconnect leaves nodeInfo in place, so a slave that is down is listed with its last
      // report, and one not yet heard from with empty details.
      report = link->nodeInfo;
    }
    out.push_back(tev::service::SlaveNodeInfo{s.Name, connected, report ? report->management : std::nullopt,
                                              report ? report->deviceInfo : std::nullopt, s.GrpcUrl});
  }
  return out;
}

std::size_t SlaveLinks::PendingCount() const {
  std::lock_guard lock(pendingReqLock_);
  return pendingReqs_.size();
}

}  // namespace tev::node
