// The stored configuration text and config ops of each service, and the config-op commands.
//
// Files: <config_dir>/<name>.conf holds the text exactly as received; <config_dir>/<name>.ops holds
// one compact JSON object, op identifier -> parameter, members sorted, in Go's byte form. Both are
// replaced atomically, so a crash leaves the old or the new content, never a truncated file. An
// .ops file that cannot be decoded counts as no ops; before it is first rewritten it is kept beside
// as <name>.ops.bad-<UTC time>, so a hand edit gone wrong is never lost.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "tev/server/node_errors.h"
#include "tev/server/plugin_library.h"
#include "tev/server/server.h"
#include "tev/log/log.h"
#include "tev/util/atomic_file.h"
#include "tev/util/gojson.h"
#include "tev/uuid/uuid.h"

namespace tev::node {

namespace code = tev::errors::code;
using tev::service::OpsReply;

namespace {

std::vector<std::string> Params(const std::map<std::string, std::string>& ops) {
  std::vector<std::string> params;
  params.reserve(ops.size());
  for (const auto& [id, param] : ops) params.push_back(param);
  return params;
}

// Any failure, including a read error (a directory in the file's place), gives nothing; libstdc++
// reports read errors from the stream buffer by throwing.
std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The ops of an .ops file's content; nothing for a JSON null.
Result<std::optional<std::map<std::string, std::string>>> DecodeOps(const std::string& text) {
  try {
    nlohmann::json parsed = nlohmann::json::parse(text);
    if (parsed.is_null()) return std::nullopt;
    if (!parsed.is_object()) return Fail("not a JSON object of texts");
    std::map<std::string, std::string> ops;
    for (const auto& [id, param] : parsed.items()) {
      if (param.is_null()) continue;
      if (!param.is_string()) return Fail("value of " + id + " is not a text");
      ops[id] = param.get<std::string>();
    }
    return ops;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// "20261215T113216.123Z": sorts by time, no characters a shell or a file name dislikes.
std::string UTCStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms));
  return out;
}

// Removes `path`; a missing file is no failure.
Result<void> RemoveFile(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return Fail("remove " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace

std::filesystem::path TEVNode::configPath(const std::string& name) const {
  return paths_.config_dir / (name + ".conf");
}

std::filesystem::path TEVNode::opsPath(const std::string& name) const { return paths_.config_dir / (name + ".ops"); }

// ---- Files ----

void TEVNode::setServiceConfig(const std::string& name, const std::string& text) {
  Result<void> written = ValidServiceName(name);
  if (written) written = tev::util::WriteFileAtomic(configPath(name), text, conf().Service.ConfigFileMode);
  if (!written) tev::log::R().Errorf("failed to write {} config, err: {}", name, written.error().message());
}

std::optional<std::string> TEVNode::getServiceConfig(const std::string& name) const {
  if (!ValidServiceName(name)) return std::nullopt;
  return ReadFile(configPath(name));
}

void TEVNode::removeServiceConfig(const std::string& name) {
  Result<void> removed = ValidServiceName(name);
  if (!removed) {
    tev::log::R().Errorf("failed to remove {} config, err: {}", name, removed.error().message());
    return;
  }
  removeServiceConfigOps(name);
  removed = RemoveFile(configPath(name));
  if (!removed) tev::log::R().Errorf("failed to remove {} config, err: {}", name, removed.error().message());
}

Result<void> TEVNode::setServiceConfigOps(const std::string& name, const std::map<std::string, std::string>& ops) {
  Result<void> written = ValidServiceName(name);
  if (written) written = keepUndecodableOps(name);
  if (written) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [id, param] : ops) object[id] = param;
    written = tev::util::WriteFileAtomic(opsPath(name), tev::util::GoJSON(object), conf().Service.ConfigFileMode);
  }
  if (!written) tev::log::R().Errorf("failed to write config ops for {}: {}", name, written.error().message());
  return written;
}

Result<void> TEVNode::keepUndecodableOps(const std::string& name) {
  const auto path = opsPath(name);
  auto text = ReadFile(path);
  if (!text || DecodeOps(*text)) return {};
  auto kept = path;
  kept += ".bad-" + UTCStamp();
  std::error_code ec;
  std::filesystem::rename(path, kept, ec);
  if (ec) return Fail("keep undecodable " + path.string() + ": " + ec.message());
  tev::log::R().Warnf("config ops of {} could not be decoded, kept them as {}", name, kept.string());
  return {};
}

std::optional<std::map<std::string, std::string>> TEVNode::getServiceConfigOps(const std::string& name) const {
  if (!ValidServiceName(name)) return std::nullopt;
  auto text = ReadFile(opsPath(name));
  if (!text) return std::nullopt;
  auto ops = DecodeOps(*text);
  if (!ops) {
    tev::log::R().Errorf("failed to unmarshal config ops for {}: {}", name, ops.error().message());
    return std::nullopt;
  }
  return std::move(*ops);
}

void TEVNode::removeServiceConfigOps(const std::string& name) {
  Result<void> removed = ValidServiceName(name);
  if (removed) removed = RemoveFile(opsPath(name));
  if (!removed) tev::log::R().Errorf("failed to remove config ops for {}: {}", name, removed.error().message());
}

// ---- Plugin calls ----

namespace {

template <class F>
OpsReply CallConfigOp(const NodeService& svc, const char* what, F&& call) {
  tev::log::R().Debugf("applying {} for service {}", what, svc.Name);
  OpsReply reply;
  try {
    reply = call();
  } catch (const std::exception& e) {
    reply = {"", tev::service::Error::New(std::string("config-op call threw: ") + e.what())};
  } catch (...) {
    reply = {"", tev::service::Error::New("config-op call threw an unknown exception")};
  }
  if (!reply.error.ok()) {
    tev::log::R().Errorf("{} for service {} failed, err: {}", what, svc.Name, reply.error.message());
  }
  return reply;
}

}  // namespace

OpsReply TEVNode::applyConfigOpsAdd(NodeService& svc, const std::vector<std::string>& params) {
  auto api = svc.API;
  return CallConfigOp(svc, "add config ops", [&] { return api->AddConfigOps(params); });
}

OpsReply TEVNode::applyConfigOpUpdate(NodeService& svc, const std::string& oldParam, const std::string& newParam) {
  auto api = svc.API;
  return CallConfigOp(svc, "update config op", [&] { return api->UpdateConfigOp(oldParam, newParam); });
}

OpsReply TEVNode::applyConfigOpsDelete(NodeService& svc, const std::vector<std::string>& params) {
  auto api = svc.API;
  return CallConfigOp(svc, "delete config ops", [&] { return api->DeleteConfigOps(params); });
}

std::pair<ServiceState, std::string> TEVNode::applyPersistedConfigOps(NodeService& svc) {
  auto ops = getServiceConfigOps(svc.Name);
  if (!ops || ops->empty()) return {ServiceState::kRunning, ""};
  std::vector<std::string> params = Params(*ops);
  svc.SetConfigOps(std::move(*ops));
  OpsReply reply = applyConfigOpsAdd(svc, params);
  if (!reply.error.ok()) return {ServiceState::kError, reply.error.message()};
  return {ServiceState::kRunning, ""};
}

// ---- Controller-driven commands ----

namespace {

const char kWriteFailed[] = "failed to write config ops: ";

// The framework error of a config-op command whose file was not written: the op holds only until
// the next start, which reloads the file, so the command is not a success.
std::string WriteFailure(const Result<void>& written) {
  if (written) return "";
  return tev::common::NewError(std::string(code::kSystemInternal),
                               tev::errors::WithReason(kWriteFailed + written.error().message()))
      .message();
}

// The running-state tail shared by ADD_OPS, UPDATE_OP and DELETE_OPS: the plugin's reply, and on
// its failure state 5, reported.
ControllerReply Applied(TEVNode& node, NodeService& svc, const OpsReply& reply, const Result<void>& written) {
  ControllerReply out{reply.response, WriteFailure(written), reply.error.message()};
  if (!reply.error.ok()) {
    svc.State = ServiceState::kError;
    node.updateServiceState(svc.Name, ServiceState::kError, false, reply.error.message());
  }
  return out;
}

// Not applied now; stored for the next start unless the write failed, which is then the answer.
ControllerReply NotRunning(const Result<void>& written) {
  if (!written) return {"", WriteFailure(written), ""};
  return {"", BareErr(code::kServiceStateNotAllowed).message(), ""};
}

ControllerReply Unavailable() { return {"", BareErr(code::kServiceUnavailable).message(), ""}; }

}  // namespace

ControllerReply TEVNode::AddConfigOps(const std::string& name, const std::map<std::string, std::string>& ops) {
  NodeServicePtr svc = FindService(name);
  if (!svc) return Unavailable();
  std::unique_lock lock(svc->Lock);
  std::vector<std::string> added;
  {
    std::lock_guard opsLock(svc->configOpsMu);
    for (const auto& [id, param] : ops) {
      auto it = svc->ConfigOps.find(id);
      if (it != svc->ConfigOps.end() && it->second == param) continue;
      svc->ConfigOps[id] = param;
      added.push_back(param);
    }
  }
  Result<void> written = setServiceConfigOps(name, svc->ConfigOps);
  if (svc->State != ServiceState::kRunning) return NotRunning(written);
  return Applied(*this, *svc, applyConfigOpsAdd(*svc, added), written);
}

ControllerReply TEVNode::UpdateConfigOp(const std::string& name, const std::string& opID, const std::string& newParam) {
  NodeServicePtr svc = FindService(name);
  if (!svc) return Unavailable();
  std::unique_lock lock(svc->Lock);
  std::optional<std::string> oldParam;
  {
    std::lock_guard opsLock(svc->configOpsMu);
    auto it = svc->ConfigOps.find(opID);
    if (it != svc->ConfigOps.end()) oldParam = it->second;
    svc->ConfigOps[opID] = newParam;
  }
  Result<void> written = setServiceConfigOps(name, svc->ConfigOps);
  if (svc->State != ServiceState::kRunning || !oldParam) return NotRunning(written);
  return Applied(*this, *svc, applyConfigOpUpdate(*svc, *oldParam, newParam), written);
}

ControllerReply TEVNode::DeleteConfigOps(const std::string& name, const std::map<std::string, std::string>& ops) {
  NodeServicePtr svc = FindService(name);
  if (!svc) return Unavailable();
  std::unique_lock lock(svc->Lock);
  std::vector<std::string> deleted;
  {
    std::lock_guard opsLock(svc->configOpsMu);
    for (const auto& [id, unused] : ops) {
      auto it = svc->ConfigOps.find(id);
      if (it == svc->ConfigOps.end()) continue;
      deleted.push_back(it->second);
      svc->ConfigOps.erase(it);
    }
  }
  Result<void> written = setServiceConfigOps(name, svc->ConfigOps);
  if (svc->State != ServiceState::kRunning) return NotRunning(written);
  return Applied(*this, *svc, applyConfigOpsDelete(*svc, deleted), written);
}

void TEVNode::SyncConfigOps(const std::string& name, const std::map<std::string, std::string>& ops) {
  NodeServicePtr svc = FindService(name);
  if (!svc) return;
  std::unique_lock lock(svc->Lock);
  std::vector<std::string> added, deleted;
  std::vector<std::pair<std::string, std::string>> changed;
  {
    std::lock_guard opsLock(svc->configOpsMu);
    for (const auto& [id, param] : ops) {
      auto it = svc->ConfigOps.find(id);
      if (it == svc->ConfigOps.end()) {
        added.push_back(param);
      } else if (it->second != param) {
        changed.emplace_back(it->second, param);
      }
    }
    for (const auto& [id, param] : svc->ConfigOps) {
      if (!ops.contains(id)) deleted.push_back(param);
    }
    svc->ConfigOps = ops;
  }
  setServiceConfigOps(name, ops);
  if (svc->State != ServiceState::kRunning) return;

  // These calls overlap each other and later commands on purpose: they take no record lock, and
  // their outcome is only logged. They hold the record (not the node) so a dropped node is no
  // danger to them.
  auto spawn = [&](auto fn) {
    try {
      std::thread(std::move(fn)).detach();
    } catch (const std::system_error& e) {
      tev::log::R().Errorf("config ops sync for service {} not applied: {}", name, e.what());
    }
  };
  std::weak_ptr<TEVNode> weak = weak_from_this();
  spawn([weak, svc, added] {
    if (auto node = weak.lock()) node->applyConfigOpsAdd(*svc, added);
  });
  spawn([weak, svc, deleted] {
    if (auto node = weak.lock()) node->applyConfigOpsDelete(*svc, deleted);
  });
  for (const auto& [oldParam, newParam] : changed) {
    spawn([weak, svc, oldParam, newParam] {
      if (auto node = weak.lock()) node->applyConfigOpUpdate(*svc, oldParam, newParam);
    });
  }
}

// ---- Local commands ----

namespace {

// A failed config-op call moves the service to state 5; the local caller reports it. Otherwise a
// failed file write is the answer, since the op would be gone after the next start.
tev::errors::Result<std::string> LocalReply(NodeService& svc, const OpsReply& reply, const char* failedTo,
                                            const Result<void>& written) {
  if (!reply.error.ok()) {
    svc.State = ServiceState::kError;
    return std::unexpected(
        ServiceErr(code::kSystemInternal, svc.Name, std::string(failedTo) + ": " + reply.error.message()));
  }
  if (!written) {
    return std::unexpected(ServiceErr(code::kSystemInternal, svc.Name, kWriteFailed + written.error().message()));
  }
  return reply.response;
}

}  // namespace

tev::errors::Result<TEVNode::LockedService> TEVNode::lockRunningLocal(const std::string& name) {
  auto found = findLocal(name);
  if (!found) return std::unexpected(found.error());
  LockedService locked{*found, std::unique_lock((*found)->Lock)};
  if (locked.svc->State != ServiceState::kRunning) {
    return std::unexpected(ServiceErr(code::kServiceStateNotAllowed, name));
  }
  return locked;
}

tev::errors::Result<std::string> TEVNode::LocalAddConfigOps(const std::string& name,
                                                            const std::vector<std::string>& params) {
  auto locked = lockRunningLocal(name);
  if (!locked) return std::unexpected(locked.error());
  NodeService* svc = locked->svc.get();
  {
    std::lock_guard opsLock(svc->configOpsMu);
    for (const auto& param : params) svc->ConfigOps[tev::uuid::NewString()] = param;
  }
  Result<void> written = setServiceConfigOps(name, svc->ConfigOps);
  return LocalReply(*svc, applyConfigOpsAdd(*svc, params), "failed to add config ops", written);
}

tev::errors::Result<std::string> TEVNode::LocalUpdateConfigOp(const std::string& name, const std::string& oldParam,
                                                              const std::string& newParam) {
  auto locked = lockRunningLocal(name);
  if (!locked) return std::unexpected(locked.error());
  NodeService* svc = locked->svc.get();
  {
    std::lock_guard opsLock(svc->configOpsMu);
    for (auto& [id, param] : svc->ConfigOps) {
      if (param == oldParam) {
        param = newParam;
        break;
      }
    }
  }
  Result<void> written = setServiceConfigOps(name, svc->ConfigOps);
  return LocalReply(*svc, applyConfigOpUpdate(*svc, oldParam, newParam), "failed to update config op", written);
}

tev::errors::Result<std::string> TEVNode::LocalDeleteConfigOps(const std::string& name,
                                                               const std::vector<std::string>& params) {
  auto locked = lockRunningLocal(name);
  if (!locked) return std::unexpected(locked.error());
  NodeService* svc = locked->svc.get();
  {
    std::lock_guard opsLock(svc->configOpsMu);
    std::erase_if(svc->ConfigOps, [&](const auto& op) {
      return std::find(params.begin(), params.end(), op.second) != params.end();
    });
  }
  Result<void> written = setServiceConfigOps(name, svc->ConfigOps);
  return LocalReply(*svc, applyConfigOpsDelete(*svc, params), "failed to delete config ops", written);
}

}  // namespace tev::node
