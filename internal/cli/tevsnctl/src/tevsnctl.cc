/*
 * Builds the tevsnctl command tree, runs the chosen command and turns its result into an exit
 * status. App::Run loads the endpoint variable, lets Program::Build bind flags to fields and
 * commands to callbacks, then parses and executes, with hooks that resolve the endpoint and
 * remember it. Service commands go through WithStream, which opens one session under one deadline,
 * passes it to a body and closes it. Bodies print the node's answer first and return ErrShown when
 * it carries an error, which Run reports as status 1 without a further line.
 */
#include "tev/cli/tevsnctl.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "tev/cli/command.h"
#include "tev/cli/confcheck.h"
#include "tev/cli/docs.h"
#include "tev/cli/endpoint.h"
#include "tev/cli/grpccall.h"
#include "tev/cli/localstream.h"
#include "tev/cli/text.h"
#include "tev/util/gotext.h"
#include "tev/util/signals.h"
#include "tev/uuid/uuid.h"

namespace tev::cli::tevsnctl {
namespace {

using localstream::Messages;
using localstream::OpenError;
using localstream::Session;

constexpr const char* kEndpointVar = "TEVSNCTL_ENDPOINT";
constexpr const char* kEndpointFileVar = "TEVSNCTL_ENDPOINT_FILE";
constexpr const char* kConfigFileVar = "TEVSNCTL_CONFIG_FILE";
// Stands in when --timeout is zero or negative; see WithStream.
constexpr std::chrono::seconds kDefaultTimeout(30);

constexpr const char* kLongHelp =
    "tevsnctl talks directly to one TEV Service Node gRPC API.\n"
    "\n"
    "This CLI is intended for node-local maintenance and test coverage. It does not\n"
    "use TEV Controller user tokens.";

// An unset variable and an empty one give the same result. The null check is needed because a
// std::string cannot be built from a null pointer.
std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Makes an endpoint of nothing but whitespace count as not given, both when resolving it and when
// deciding whether to remember it.
bool NonBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n\v\f") != std::string::npos; }

// A command that did not do what was asked, where the output already says why (an answer frame
// carrying the node's error): the invocation ends with status 1 and no "error:" line.
const Err& ErrShown() {
  // One shared instance, recognised with Is. Its text stays out of the output, as Run checks for
  // it before printing an error.
  static const Err err = Err::Sentinel("failure shown in the output");
  return err;
}

// The node's answer to a state command or a reply command carries an error.
bool Failed(const tev_local::UpdateServiceStateRequest& state) { return !state.err().empty(); }
// Either error field is enough. A reply may hold a service response as well, and it still counts
// as failed.
bool Failed(const tev_local::ReplyNotificationRequest& reply) {
  return !reply.framework_err().empty() || !reply.service_error().empty();
}

// Leaving run out makes a group such as "service" or "configop", which serves to hold subcommands.
CommandDef Def(std::string use, std::string short_help, int exact_args,
                 std::function<Result<void>(const std::vector<std::string>&)> run = nullptr) {
  CommandDef cmd_def;
  cmd_def.use = std::move(use);
  cmd_def.short_help = std::move(short_help);
  cmd_def.exact_args = exact_args;
  cmd_def.run = std::move(run);
  return cmd_def;
}

cli::docs::ManInfo ManInfo(const Paths& paths);

// One invocation's flags and the commands' bodies.
class Program {
 public:
  // Build hands out pointers to the fields and callbacks that capture this, so the object must
  // stay in place and outlive the command tree's use.
  Program(App& app, const Paths& paths) : app_(app), paths_(paths) {}

  void Build(CommandTree& tree);
  // "config check" and the generated documents contact no node: no endpoint is resolved or
  // remembered for them.
  bool UsesEndpoint(const CLI::App* command) const { return !offline_.contains(command); }
  Result<void> ResolveEndpoint();
  Result<void> RememberEndpoint(bool explicitEndpoint);

 private:
  std::ostream& Out() { return *app_.Out; }
  // withStream: opens the stream under the invocation's deadline, runs body, closes. One-shot
  // commands decline the node's messages; only "messages" follows them.
  Result<void> WithStream(const std::function<Result<void>(Session&)>& body, Messages messages = Messages::kOff,
                          localstream::Canceller* canceller = nullptr);
  Result<std::string> ResolveConfig();
  Result<void> CheckOutput() const;
  Result<void> List(Session& session);
  Result<void> Status(Session& session, const std::string& service);
  Result<void> FollowMessages();
  Result<void> StateCommand(const std::string& word, const std::string& service);
  Result<void> ReplyCommand(tev_local::MessageFromMaster command);
  tev_local::MessageFromMaster OpsCommand(const std::string& word, const std::string& service,
                                          const std::vector<std::string>& params);

  App& app_;
  const Paths& paths_;
  // Flag targets. One invocation runs one command, so start and restart can share the config
  // fields, and list and status the output format.
  std::string config_file_;
  std::string config_;
  std::string command_;
  std::string params_;
  // Add and delete both call their flag --param but fill separate lists.
  std::vector<std::string> add_params_;
  std::vector<std::string> delete_params_;
  std::string old_param_;
  std::string new_param_;
  std::string output_;
  // Zero or less means no limit.
  std::int64_t count_ = 0;
  std::string check_file_;
  bool strict_ = false;
  std::set<const CLI::App*> offline_;  // commands that contact no node
};

// Service states by name, as an operator reads them.
std::string StateName(std::int64_t state) {
  // The position in the array is the state number, so the order must not change: 4 gives
  // "Running". Numbers outside 0 to 5 are printed as they are, so 7 gives "7".
  static const char* const kNames[] = {"NotLoaded", "Loaded", "Stopped", "Starting", "Running", "Error"};
  if (state >= 0 && state < static_cast<std::int64_t>(std::size(kNames))) return kNames[state];
  return std::to_string(state);
}

// Columns padded to their widest cell plus three blanks, as kubectl prints them; the last column
// unpadded.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  // The first pass finds the widths and the second writes the cells. For the rows NAME, STATE and
  // svc, Running the first column is 4 wide, so both of its cells are padded to 7.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; the list of widths grows to the longest row and never shrinks.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], TextWidth(row[i]));
  }
  std::string text;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      text += i + 1 < row.size() ? PadRight(row[i], widths[i] + 3) : row[i];
    }
    text += "\n";
  }
  return text;
}

// On entry app_.endpoint holds the flag's value or, without the flag, that of the environment
// variable. On success it holds the address to dial, which WithStream and the rpc commands then
// use, so this has to run before either.
Result<void> Program::ResolveEndpoint() {
  if (NonBlank(app_.endpoint)) {
    app_.endpoint = endpoint::NormalizeLocal(app_.endpoint);
    return {};
  }
  auto saved = endpoint::LoadSaved(endpoint::RuntimePath(kEndpointFileVar, paths_.tevsnctl_endpoint_file.string()));
  // A failure to load the saved endpoint ends the search with that error. Falling through to the
  // configuration could send the command to a different node than the one remembered.
  if (!saved) return std::unexpected(saved.error());
  // A saved value that normalizes to nothing is treated as absent, and the search goes on to
  // cli.grpc in the configuration.
  if (std::string normalized = endpoint::NormalizeLocal(*saved); !normalized.empty()) {
    app_.endpoint = normalized;
    return {};
  }
  auto found = endpoint::LookupYAMLString(
      endpoint::ConfigPaths(kConfigFileVar, {(paths_.config_dir / "tev.conf").string()}), {"cli", "grpc"});
  if (!found) return std::unexpected(found.error());
  // A missing key and a value that normalizes to nothing both lead to the default address.
  std::string value = found->found ? endpoint::NormalizeLocal(found->value) : "";
  app_.endpoint = value.empty() ? kDefaultEndpoint : value;
  return {};
}

// Saves app_.endpoint in the form ResolveEndpoint left it. An address that came from the
// configuration or the default is not saved, because the saved one is consulted first and would
// hide a later change of cli.grpc.
Result<void> Program::RememberEndpoint(bool explicitEndpoint) {
  if (!explicitEndpoint) return {};
  return endpoint::Save(endpoint::RuntimePath(kEndpointFileVar, paths_.tevsnctl_endpoint_file.string()),
                        app_.endpoint);
}

Result<void> Program::WithStream(const std::function<Result<void>(Session&)>& body, Messages messages,
                                 localstream::Canceller* canceller) {
  // With --timeout 0 the limit becomes 30 seconds, not an immediate failure and not an endless
  // wait.
  std::chrono::nanoseconds timeout = app_.timeout.count() > 0 ? app_.timeout : kDefaultTimeout;
  // One absolute deadline spans the open and whatever body does, and is not renewed per frame:
  // following messages with the default timeout ends after 30 seconds in total. The cast is there
  // because the system clock may tick more coarsely than nanoseconds, and that conversion is not
  // implicit.
  auto deadline = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  auto channel = grpccall::Dial(app_.endpoint, "");
  if (!channel) return std::unexpected(channel.error());
  auto session = Session::Open(*channel, deadline, messages, canceller);
  if (!session) {
    // A wrong first frame gets this tool's own wording; failures of the other stages keep the
    // session's error.
    if (session.error().stage == OpenError::Stage::kUnexpected) return Fail("unexpected first message from server");
    return std::unexpected(session.error().err);
  }
  // The result is kept until the session is closed, so a failing body gets its stream closed too.
  auto result = body(**session);
  (*session)->Close();
  return result;
}

// Wants exactly one source and judges by emptiness, so --config "" counts as not given and, alone,
// fails with the first message. Inline text is returned unchanged.
Result<std::string> Program::ResolveConfig() {
  if (config_file_.empty() && config_.empty()) return Fail("one of --config-file or --config is required");
  if (!config_file_.empty() && !config_.empty()) return Fail("--config-file and --config are mutually exclusive");
  if (!config_.empty()) return config_;
  return ReadFile(config_file_);
}

Result<void> Program::CheckOutput() const {
  if (output_.empty() || output_ == "table" || output_ == "json" || output_ == "yaml") return {};
  return Fail(fmt::format("unknown output format {}: use table, json or yaml", util::Quote(output_)));
}

// The state of each of `services` from the frames after the handshake: the node follows it with one
// state frame per loaded service (a push may overtake it; either names the current state).
Result<std::map<std::string, std::int64_t>> States(Session& session, const std::set<std::string>& services) {
  std::map<std::string, std::int64_t> states;
  // The map's size decides when to stop, so a second frame for the same service does not count. An
  // empty set returns at once without a receive, which an empty listing relies on. If a frame for
  // a wanted service never comes, the loop ends with the error of Recv.
  while (states.size() < services.size()) {
    auto frame = session.Recv();
    if (!frame) return std::unexpected(frame.error());
    if (frame->has_service_state() && services.contains(frame->service_state().service_name())) {
      // emplace keeps the first state seen: for the services a and b, the frames a 4, a 5, b 2
      // give a 4 and b 2. Frames about other services, and those that carry no state, are dropped.
      states.emplace(frame->service_state().service_name(), frame->service_state().state());
    }
  }
  return states;
}

// One service as the listings and the status show it.
struct ServiceRow {
  std::string name;
  std::int64_t state = 0;
  std::string version;
  // True when the handshake lists the service. This is separate from its state: a service in state
  // 2, Stopped, can be loaded.
  bool loaded = false;
  std::string mode;  // where the plugin runs; empty when the node does not say
};

// The ordered type keeps the keys in the order they are added, so the output is stable. The
// listing passes false for with_loaded, since a row there is loaded by definition.
nlohmann::ordered_json RowJSON(const ServiceRow& row, bool with_loaded) {
  nlohmann::ordered_json j;
  j["name"] = row.name;
  j["state"] = row.state;
  j["state_name"] = StateName(row.state);
  j["version"] = row.version;
  if (with_loaded) j["loaded"] = row.loaded;
  if (!row.mode.empty()) j["mode"] = row.mode;
  return j;
}

// Mirrors the fields and order of RowJSON, so a new field belongs in both. Name and version are
// quoted because a plain 1.10 would be read back as a number and a plain no as a boolean by many
// YAML readers.
void RowYAML(YAML::Emitter& out, const ServiceRow& row, bool with_loaded) {
  out << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << row.name;
  out << YAML::Key << "state" << YAML::Value << row.state;
  out << YAML::Key << "state_name" << YAML::Value << StateName(row.state);
  out << YAML::Key << "version" << YAML::Value << YAML::DoubleQuoted << row.version;
  if (with_loaded) out << YAML::Key << "loaded" << YAML::Value << row.loaded;
  if (!row.mode.empty()) out << YAML::Key << "mode" << YAML::Value << row.mode;
  out << YAML::EndMap;
}

// The plain form needs nothing beyond the handshake. The other formats also wait for the snapshot
// frames to learn the states.
Result<void> Program::List(Session& session) {
  const auto& services = session.node_info().services();
  // Json and yaml are left out here, so that a script gets an empty list, [], and not a sentence
  // it cannot parse.
  if (services.empty() && (output_.empty() || output_ == "table")) {
    Out() << "no services loaded\n";
    return {};
  }
  if (output_.empty()) {
    for (const auto& [name, version] : services) Out() << PadRight(name, 30) << " " << version << "\n";
    return {};
  }
  std::set<std::string> names;
  for (const auto& [name, version] : services) names.insert(name);
  auto states = States(session, names);
  if (!states) return std::unexpected(states.error());
  std::vector<ServiceRow> rows;
  // States returns a map sorted by name, so rows come out in name order however the handshake's
  // map iterates. It holds no names beyond those asked for, so the version lookup cannot miss.
  for (const auto& [name, state] : *states) rows.push_back({name, state, services.at(name), true, ""});
  if (output_ == "json") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& row : rows) list.push_back(RowJSON(row, false));
    Out() << list.dump(2) << "\n";
  } else if (output_ == "yaml") {
    YAML::Emitter yaml;
    yaml << YAML::BeginSeq;
    for (const auto& row : rows) RowYAML(yaml, row, false);
    yaml << YAML::EndSeq;
    Out() << (rows.empty() ? "[]" : yaml.c_str()) << "\n";
  } else {
    std::vector<std::vector<std::string>> table = {{"NAME", "STATE", "VERSION"}};
    for (const auto& row : rows) table.push_back({row.name, StateName(row.state), row.version});
    Out() << Table(table);
  }
  return {};
}

Result<void> Program::Status(Session& session, const std::string& service) {
  // Describes a service the node does not list: state 0 prints as NotLoaded. It is overwritten
  // below when the handshake has the service. For an unlisted one no frame is awaited, as none is
  // due and the wait could last until the deadline.
  ServiceRow row{service, 0, "", false, ""};
  const auto& services = session.node_info().services();
  if (auto it = services.find(service); it != services.end()) {
    auto states = States(session, {service});
    if (!states) return std::unexpected(states.error());
    row = {service, states->at(service), it->second, true, ""};
    if (auto mode = session.node_info().service_modes().find(service); mode != session.node_info().service_modes().end()) {
      row.mode = mode->second;
    }
  }
  if (output_ == "json") {
    Out() << RowJSON(row, true).dump(2) << "\n";
  } else if (output_ == "yaml") {
    YAML::Emitter yaml;
    RowYAML(yaml, row, true);
    Out() << yaml.c_str() << "\n";
  } else if (output_ == "table") {
    std::vector<std::vector<std::string>> rows = {{"NAME", "STATE", "VERSION", "LOADED"},
                                                  {row.name, StateName(row.state), row.version, row.loaded ? "yes" : "no"}};
    // Heading and value are added together, so the two rows keep the same number of columns.
    if (!row.mode.empty()) {
      rows[0].push_back("MODE");
      rows[1].push_back(row.mode);
    }
    Out() << Table(rows);
  } else {
    Out() << "name:    " << row.name << "\n"
          << "state:   " << StateName(row.state) << " (" << row.state << ")\n"
          << "version: " << row.version << "\n"
          << "loaded:  " << (row.loaded ? "yes" : "no") << "\n";
    if (!row.mode.empty()) Out() << "mode:    " << row.mode << "\n";
  }
  // The row has been printed in the chosen format by now, so an unlisted service gives full output
  // and still status 1.
  if (!row.loaded) return std::unexpected(ErrShown());
  return {};
}

// Ends at the node's end of the stream, after --count messages, or on SIGINT/SIGTERM (all
// successes), or at the deadline (a failure, as every other receive failure).
Result<void> Program::FollowMessages() {
  // Subscribed before the stream opens: a signal during the handshake ends the wait as well.
  localstream::Canceller canceller;
  // Declared after canceller and therefore destroyed before it, which matters because the callback
  // holds a reference to canceller.
  auto stop = util::SignalHub::Instance().Subscribe({SIGINT, SIGTERM}, [&canceller](int) { canceller.Cancel(); });
  auto done = WithStream(
      [&](Session& session) -> Result<void> {
        std::int64_t received = 0;
        // Counts printed messages, not frames. With --count 2 and the frames state, message,
        // message, the loop skips the state frame and ends after the third frame without waiting
        // for another.
        while (count_ <= 0 || received < count_) {
          auto frame = session.Recv();
          if (!frame) {
            if (frame.error().Is(localstream::ErrEOF())) return {};
            return std::unexpected(frame.error());
          }
          if (!frame->has_message()) continue;
          Out() << grpccall::MarshalJSON(frame->message()) << "\n";
          // Flushed per message, so a reader at the other end of a pipe sees each one as it
          // arrives and not when a buffer fills.
          Out().flush();
          ++received;
        }
        return {};
      },
      Messages::kWanted, &canceller);
  // Cancelling makes the pending open or receive fail, so a failure after a signal is the expected
  // way out and becomes success. Checking here, outside the body, also covers a signal that
  // arrives during the handshake.
  if (!done && canceller.cancelled()) return {};
  return done;
}

// Sends START, STOP or RESET and waits for the resulting state. STOP carries no config; the others
// need one. It is resolved before WithStream, so bad flags or an unreadable file fail before the
// node is contacted, and reading the file uses up none of the deadline.
Result<void> Program::StateCommand(const std::string& word, const std::string& service) {
  tev_local::MessageFromMaster command;
  command.set_service_name(service);
  command.set_tev_command(word);
  if (word != "STOP") {
    auto conf = ResolveConfig();
    if (!conf) return std::unexpected(conf.error());
    command.set_service_params(*conf);
  }
  return WithStream([&](Session& session) -> Result<void> {
    if (auto sent = session.Send(command); !sent) return sent;
    // State frames carry no request id, so the answer is found by service name, unlike the replies
    // in ReplyCommand.
    auto state = session.WaitState(service);
    if (!state) return std::unexpected(state.error());
    // Printed before the error check, because ErrShown promises that the output already gives the
    // reason.
    Out() << grpccall::MarshalJSON(*state) << "\n";
    if (Failed(*state)) return std::unexpected(ErrShown());
    return {};
  });
}

// The command must arrive with its id set, since that id is what WaitReply matches on; OpsCommand
// sets it. The body refers to the local command, which is sound because WithStream runs it before
// returning.
Result<void> Program::ReplyCommand(tev_local::MessageFromMaster command) {
  return WithStream([&](Session& session) -> Result<void> {
    if (auto sent = session.Send(command); !sent) return sent;
    auto reply = session.WaitReply(command.id());
    if (!reply) return std::unexpected(reply.error());
    Out() << grpccall::MarshalJSON(*reply) << "\n";
    if (Failed(*reply)) return std::unexpected(ErrShown());
    return {};
  });
}

// Builds a command with a fresh id and one config op per param, in the order given, each op with
// an id of its own. Params a and b give two ops; RELOAD and OPERATIONS pass an empty list and get
// none.
tev_local::MessageFromMaster Program::OpsCommand(const std::string& word, const std::string& service,
                                                 const std::vector<std::string>& params) {
  tev_local::MessageFromMaster command;
  command.set_id(uuid::NewString());
  command.set_service_name(service);
  command.set_tev_command(word);
  for (const std::string& param : params) {
    auto* op = command.add_config_ops();
    op->set_id(uuid::NewString());
    op->set_param(param);
  }
  return command;
}

// Sets up definitions and runs none of them: flags write into fields during parsing, and the
// callbacks read those fields on execution. The callbacks keep references to this object and
// partly to tree, so both must last until the command is done.
void Program::Build(CommandTree& tree) {
  CLI::App* root = tree.root();
  tree.StringFlag(root, "endpoint", 0, &app_.endpoint, "TEV Service Node gRPC endpoint", true);
  tree.DurationFlag(root, "timeout", &app_.timeout, "gRPC call timeout", true);
  tree.VersionFlag(std::string("tevsnctl version ") + kVersion);

  CLI::App* service = tree.Add(root, Def("service", "Inspect and operate services on one TEV Service Node", kNoArgs));

  const std::string output_usage = "output format: empty for the plain form, table, json or yaml";
  CLI::App* list = tree.Add(service, Def("list", "List services loaded on the Service Node (name and version only)",
                                         kNoArgs, [this](const std::vector<std::string>&) -> Result<void> {
                                           // Checked before the node is contacted.
                                           if (auto ok = CheckOutput(); !ok) return ok;
                                           return WithStream([this](Session& session) { return List(session); });
                                         }));
  tree.StringFlag(list, "output", 'o', &output_, output_usage);
  CLI::App* status = tree.Add(service, Def("status SERVICE",
                                           "Show one service's state, version and whether it is loaded (exit 1 when "
                                           "it is not)",
                                           1, [this](const std::vector<std::string>& args) -> Result<void> {
                                             if (auto ok = CheckOutput(); !ok) return ok;
                                             return WithStream([&](Session& session) { return Status(session, args[0]); });
                                           }));
  tree.StringFlag(status, "output", 'o', &output_, output_usage);

  CLI::App* start = tree.Add(service, Def("start SERVICE", "Start a local service with a config", 1,
                                           [this](const std::vector<std::string>& args) {
                                             return StateCommand("START", args[0]);
                                           }));
  tree.Add(service, Def("stop SERVICE", "Stop a local service", 1, [this](const std::vector<std::string>& args) {
    return StateCommand("STOP", args[0]);
  }));
  CLI::App* restart = tree.Add(service, Def("restart SERVICE", "Restart a running or malfunctioning local service", 1,
                                             [this](const std::vector<std::string>& args) {
                                               // The node's word for a restart is RESET. It goes
                                               // through the same path as START and so needs a
                                               // config too.
                                               return StateCommand("RESET", args[0]);
                                             }));
  tree.Add(service, Def("reload SERVICE",
                        "Read a service's plugin file again and put the new version in place of the loaded one", 1,
                        [this](const std::vector<std::string>& args) {
                          return ReplyCommand(OpsCommand("RELOAD", args[0], {}));
                        }));
  // Stop is not given these flags, as StateCommand sends no config with it.
  for (CLI::App* cmd : {start, restart}) {
    tree.StringFlag(cmd, "config-file", 0, &config_file_, "service config file");
    tree.StringFlag(cmd, "config", 0, &config_, "inline service config");
  }

  CLI::App* op = tree.Add(service, Def("op SERVICE", "Run a local service operation", 1,
                                        [this](const std::vector<std::string>& args) {
                                          // OpsCommand is used here for the request id; the
                                          // operation itself goes into service_command and
                                          // service_params.
                                          auto command = OpsCommand("OPERATIONS", args[0], {});
                                          command.set_service_command(command_);
                                          command.set_service_params(params_);
                                          return ReplyCommand(std::move(command));
                                        }));
  tree.StringFlag(op, "command", 0, &command_, "service operation command");
  tree.StringFlag(op, "params", 0, &params_, "service operation params");

  CLI::App* configop = tree.Add(service, Def("configop", "Manage local service configuration operations", kNoArgs));
  CLI::App* add = tree.Add(configop, Def("add SERVICE", "Add configuration operations to a local service", 1,
                                          [this](const std::vector<std::string>& args) -> Result<void> {
                                            // Checked before WithStream, so the mistake is
                                            // reported without opening a stream.
                                            if (add_params_.empty()) return Fail("at least one --param is required");
                                            return ReplyCommand(OpsCommand("ADD_OPS", args[0], add_params_));
                                          }));
  tree.StringArrayFlag(add, "param", 0, &add_params_,
                       "configuration operation parameter; repeat for multiple params");
  CLI::App* update = tree.Add(
      configop, Def("update SERVICE", "Update one configuration operation on a local service", 1,
                     [this](const std::vector<std::string>& args) -> Result<void> {
                       if (old_param_.empty() || new_param_.empty()) {
                         return Fail("--old-param and --new-param are required");
                       }
                       // The new param goes in as the single config op, the old one in
                       // service_params. Replacing a with b sends service_params "a" and one op
                       // with param "b".
                       auto command = OpsCommand("UPDATE_OP", args[0], {new_param_});
                       command.set_service_params(old_param_);
                       return ReplyCommand(std::move(command));
                     }));
  tree.StringFlag(update, "old-param", 0, &old_param_, "existing configuration operation parameter");
  tree.StringFlag(update, "new-param", 0, &new_param_, "new configuration operation parameter");
  CLI::App* del = tree.Add(configop, Def("delete SERVICE", "Delete configuration operations from a local service", 1,
                                          [this](const std::vector<std::string>& args) -> Result<void> {
                                            if (delete_params_.empty()) {
                                              return Fail("at least one --param is required");
                                            }
                                            return ReplyCommand(OpsCommand("DELETE_OPS", args[0], delete_params_));
                                          }));
  tree.StringArrayFlag(del, "param", 0, &delete_params_,
                       "configuration operation parameter to delete; repeat for multiple params");

  CLI::App* messages = tree.Add(service, Def("messages", "Stream messages emitted by local services", kNoArgs,
                                             [this](const std::vector<std::string>&) { return FollowMessages(); }));
  tree.IntFlag(messages, "count", &count_, "stop after this many messages (0: no limit)");

  CLI::App* config = tree.Add(root, Def("config", "Inspect the node configuration file", kNoArgs));
  CLI::App* check = tree.Add(config, Def("check", "Check a node configuration as tevsnd would load it at start", kNoArgs,
                                         [this](const std::vector<std::string>&) -> Result<void> {
                                           // Left unset when --file is missing, which is different
                                           // from an empty path: confcheck then looks for the
                                           // default file itself.
                                           std::optional<std::filesystem::path> file;
                                           if (!check_file_.empty()) file = check_file_;
                                           return confcheck::Run(file, paths_, Out(), strict_);
                                         }));
  tree.StringFlag(check, "file", 'f', &check_file_,
                  "configuration file to check (default: tev.conf where tevsnd looks for it)");
  tree.BoolFlag(check, "strict", &strict_, "exit 1 on warnings as well");
  // Keeps the hooks from resolving or saving an endpoint. A new command that contacts no node has
  // to be added to this set as well, or a broken endpoint file could make it fail.
  offline_.insert(check);

  CLI::App* completion = tree.Add(root, Def("completion", "Generate the shell completion script for bash or zsh", kNoArgs));
  const std::pair<const char*, docs::Kind> shells[] = {{"bash", docs::Kind::kBash}, {"zsh", docs::Kind::kZsh}};
  for (const auto& [shell, kind] : shells) {
    offline_.insert(tree.Add(completion, Def(shell, std::string("Completion script for ") + shell, kNoArgs,
                                             [this, &tree, kind](const std::vector<std::string>&) -> Result<void> {
                                               // The tree is described when the command runs, not
                                               // here, because man and rpc are added further down
                                               // and would be missing from the script. The kind is
                                               // copied into the callback, as the loop variable is
                                               // gone by then.
                                               Out() << docs::Generate(kind, tree.Describe(tree.root()), ManInfo(paths_));
                                               return {};
                                             })));
  }
  CommandDef man = Def("man", "Print the manual page (roff)", kNoArgs, [this, &tree](const std::vector<std::string>&) {
    Out() << docs::Generate(docs::Kind::kMan, tree.Describe(tree.root()), ManInfo(paths_));
    return Result<void>{};
  });
  man.hidden = true;
  offline_.insert(tree.Add(root, man));

  grpccall::CommandConfig rpc;
  rpc.Use = "rpc";
  rpc.Short = "Call any TEV Service Node gRPC API with protojson";
  rpc.ServiceName = "tev_local.ServiceNode";
  // Passed as pointers because the values are not final yet: the flags are parsed and the endpoint
  // resolved after Build returns. Out, in contrast, is copied below, so App::Out has to be set
  // before Build.
  rpc.Endpoint = &app_.endpoint;
  rpc.Timeout = &app_.timeout;
  rpc.AuthByDefault = false;
  rpc.DefaultJSON = "{}";
  rpc.Out = app_.Out;
  grpccall::NewCommand(tree, root, std::move(rpc));
}

CommandDef RootDef() {
  CommandDef root;
  root.use = "tevsnctl";
  root.short_help = "TEV Service Node gRPC CLI";
  root.long_help = kLongHelp;
  // These texts describe what Run returns and when ErrShown is used, so they have to change along
  // with that behaviour.
  root.exit_statuses = {
      {"0", "the command did what was asked; service messages also when the node ended the stream, after "
            "--count messages, or on SIGINT or SIGTERM"},
      {"1", "it did not: \"error: ...\" says why, or the printed answer carries the node's error (err, "
            "framework_err, service_error), or service status found no such service; service messages "
            "also at the --timeout deadline"},
  };
  return root;
}

// Paths are written into the text as passed in, so the page names the files of the Paths in use.
// It is declared near the top because Build's callbacks need it.
cli::docs::ManInfo ManInfo(const Paths& paths) {
  cli::docs::ManInfo info;
  info.version = kVersion;
  info.environment = {
      {kEndpointVar, "the endpoint when --endpoint is not given (then remembered like the flag)"},
      {kEndpointFileVar, "the remembered-endpoint file instead of " + paths.tevsnctl_endpoint_file.string()},
      {kConfigFileVar, "the node configuration to read cli.grpc from instead of " +
                           (paths.config_dir / "tev.conf").string()},
  };
  info.files = {
      {paths.tevsnctl_endpoint_file.string(), "the endpoint last given explicitly (mode 0600)"},
      {(paths.config_dir / "tev.conf").string(), "node configuration; cli.grpc is the endpoint when no other is given"},
  };
  info.see_also = {"tevsncli(1)", "tevsnd(8)", "tev.conf(5)"};
  return info;
}

}  // namespace

int App::Run(int argc, const char* const* argv, const Paths& paths) {
  // The compiled-in schema must be linked for the descriptor lookups of "rpc".
  (void)tev_local::MessageFromMaster::descriptor();
  // Has to come before parsing, so that --endpoint can replace it. It overwrites whatever the
  // caller had stored in endpoint.
  endpoint = EnvOrEmpty(kEndpointVar);
  Program program(*this, paths);
  CommandTree tree(RootDef());
  program.Build(tree);
  // The hooks capture this variable by reference and are installed before the command is known. It
  // is set after a successful parse and before Execute, so they see the chosen command when they
  // run.
  CLI::App* invoked = nullptr;
  tree.PersistentHooks([&] { return program.UsesEndpoint(invoked) ? program.ResolveEndpoint() : Result<void>{}; },
                       [&] {
                         if (!program.UsesEndpoint(invoked)) return Result<void>{};
                         // A non-blank environment variable counts as explicit even without the
                         // flag, so its address is remembered in the same way.
                         bool explicitEndpoint = tree.Changed(invoked, "endpoint") || NonBlank(EnvOrEmpty(kEndpointVar));
                         return program.RememberEndpoint(explicitEndpoint);
                       });
  auto inv = tree.Parse(argc, argv);
  Result<void> done;
  if (!inv) {
    // A parse error takes the same route as a failed command: one error line and status 1.
    done = std::unexpected(inv.error());
  } else {
    invoked = inv->command;
    done = tree.Execute(*inv, *Out);
  }
  // Flushed before anything goes to Err, so an answer appears ahead of the error line when both
  // reach the same terminal.
  Out->flush();
  if (!done) {
    if (!done.error().Is(ErrShown())) *Err << "error: " << done.error().message() << "\n";
    return 1;
  }
  return 0;
}

// Builds the same tree as Run but parses and executes nothing, so it needs no arguments and
// contacts no node. The text is returned, not printed.
std::string Document(cli::docs::Kind kind, const Paths& paths) {
  std::ostringstream out;
  App app;
  // Set before Build, which copies the pointer for the rpc commands, and keeps this App away from
  // standard output.
  app.Out = &out;
  Program program(app, paths);
  CommandTree tree(RootDef());
  program.Build(tree);
  return cli::docs::Generate(kind, tree.Describe(tree.root()), ManInfo(paths));
}

}  // namespace tev::cli::tevsnctl
