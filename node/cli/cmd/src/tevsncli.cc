#include "tev/tevsncli/tevsncli.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tev/cli/command.h"
#include "tev/cli/confcheck.h"
#include "tev/cli/docs.h"
#include "tev/cli/grpccall.h"
#include "tev/cli/localstream.h"
#include "tev/cli/text.h"
#include "tev/nodeconfig/nodeconfig.h"
#include "tev/uuid/uuid.h"

namespace tev::tevsncli {
namespace {

using cli::CommandDef;
using cli::localstream::Messages;
using cli::localstream::OpenError;
using cli::localstream::Session;

// The flag values of one invocation.
struct Flags {
  std::string name;
  std::string conf_path;
  std::string conf_content;
  std::string cmd;
  std::string params;
  std::vector<std::string> param;
  std::string old_param;
  std::string new_param;
  std::string file;
  bool strict = false;
};

class Tool {
 public:
  Tool(const Paths& paths, std::ostream& out) : paths_(paths), out_(out) {}

  void Build(cli::CommandTree& tree);
  // The commands that talk to the node need the settings, read before they run; help, the
  // version, "config check" and the generated documents do not.
  bool NeedsSettings(const cli::CommandTree::Invocation& inv) const {
    return inv.kind == cli::CommandTree::Invocation::Kind::kRun && !offline_.contains(inv.command);
  }
  void SetSettings(nodeconfig::File settings) { settings_ = std::move(settings); }
  int status() const { return status_; }

 private:
  void Line(const std::string& text) { out_ << text << "\n"; }
  // A line saying the command did not do what was asked: the invocation ends with status 1.
  void Failed(const std::string& text) {
    Line(text);
    status_ = 1;
  }

  // streamInit: the open stream, or nothing after printing why.
  std::unique_ptr<Session> Open(Messages messages = Messages::kOff);
  // resolveConf: the configuration text, or nothing after printing why.
  std::optional<std::string> ResolveConf();
  bool NameGiven();

  void List();
  void StateCommand(const std::string& word, const std::string& verb);
  void ApplyOps();
  void Reload();
  void ConfigOps(const std::string& word, const std::string& what);
  void UpdateConfigOp();
  // The reply of a config-op command: failure text, or the success line.
  void ReplyLine(const tev_local::ReplyNotificationRequest& reply, const std::string& failed,
                 const std::string& succeeded);
  void SubscribeMessages();
  void CheckConfig();
  void Document(cli::CommandTree& tree, cli::docs::Kind kind);

  const Paths& paths_;
  nodeconfig::File settings_;
  std::ostream& out_;
  Flags flags_;
  std::set<const CLI::App*> offline_;  // commands that run without the settings
  // Exit status after a command has run. Only CheckConfig changes it; failures of the other
  // commands leave it at 0.
  int status_ = 0;
};

cli::docs::ManInfo ManInfo(const Paths& paths);

CommandDef Def(std::string use, std::string short_help, std::string long_help = "", std::string example = "") {
  CommandDef cmd_def;
  cmd_def.use = std::move(use);
  cmd_def.short_help = std::move(short_help);
  cmd_def.long_help = std::move(long_help);
  cmd_def.example = std::move(example);
  return cmd_def;
}

// Command failures are printed as results; Failed sets the exit status.
CommandDef Action(CommandDef cmd_def, std::function<void()> action) {
  // The action has no way to return a failure: the wrapper reports success whatever was printed,
  // and positional arguments are ignored. A command that must affect the exit status has to set
  // status_, as CheckConfig does.
  cmd_def.run = [action = std::move(action)](const std::vector<std::string>&) -> Result<void> {
    action();
    return {};
  };
  return cmd_def;
}

std::unique_ptr<Session> Tool::Open(Messages messages) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(settings_.Grpc.MaxRecvMsgSize);
  args.SetMaxSendMessageSize(settings_.Grpc.MaxSendMsgSize);
  auto channel = cli::grpccall::Dial(settings_.Url, "", args);
  if (!channel) {
    Line("cannot connect to local server: " + channel.error().message());
    Failed("Check that the TEV service is running in standalone mode.");
    return nullptr;
  }
  auto deadline = std::chrono::system_clock::now() + settings_.SessionTimeout;
  auto session = Session::Open(*channel, deadline, messages);
  if (session) return std::move(*session);
  switch (session.error().stage) {
    case OpenError::Stage::kOpen:
      Failed("cannot open stream: " + session.error().err.message());
      break;
    case OpenError::Stage::kHandshake:
      Failed("handshake failed: " + session.error().err.message());
      break;
    case OpenError::Stage::kUnexpected:
      Failed("unexpected handshake message from server");
      break;
  }
  return nullptr;
}

std::optional<std::string> Tool::ResolveConf() {
  if (flags_.conf_path.empty() && flags_.conf_content.empty()) {
    Failed("one of --conf-path or --conf-content must be provided");
    return std::nullopt;
  }
  if (!flags_.conf_path.empty() && !flags_.conf_content.empty()) {
    Failed("--conf-path and --conf-content are mutually exclusive");
    return std::nullopt;
  }
  if (!flags_.conf_content.empty()) return flags_.conf_content;
  auto data = cli::ReadFile(flags_.conf_path);
  if (!data) {
    Failed(fmt::format("fail to read config file [{}]: {}", flags_.conf_path, data.error().message()));
    return std::nullopt;
  }
  return *data;
}

bool Tool::NameGiven() {
  if (!flags_.name.empty()) return true;
  Failed("service name cannot be empty");
  return false;
}

// Sends no command: the names and versions come from the node information the session received
// while opening. Nothing sorts them here, so the order is that of the container.
void Tool::List() {
  auto session = Open();
  if (session == nullptr) return;
  const auto& services = session->node_info().services();
  if (services.empty()) {
    Line("no services loaded");
    return;
  }
  for (const auto& [name, version] : services) Line("Service: " + cli::PadRight(name, 20) + " Version: " + version);
}

// START, STOP and RESET: verb is "start", "stop" or "restart".
void Tool::StateCommand(const std::string& word, const std::string& verb) {
  std::string conf;
  if (word != "STOP") {
    auto resolved = ResolveConf();
    if (!resolved) return;
    conf = std::move(*resolved);
  }
  if (!NameGiven()) return;
  auto session = Open();
  if (session == nullptr) return;
  const std::string failed = fmt::format("fail to {} service [{}]: ", verb, flags_.name);
  tev_local::MessageFromMaster command;
  command.set_service_name(flags_.name);
  command.set_tev_command(word);
  if (word != "STOP") command.set_service_params(conf);
  if (auto sent = session->Send(command); !sent) return Failed(failed + sent.error().message());
  auto state = session->WaitState(flags_.name);
  if (!state) return Failed(failed + state.error().message());
  if (!state->err().empty()) return Failed(failed + state->err());
  Line(fmt::format("{} service [{}] successfully", verb, flags_.name));
}

void Tool::ApplyOps() {
  if (!NameGiven()) return;
  if (flags_.cmd.empty()) return Failed("--cmd cannot be empty");
  auto session = Open();
  if (session == nullptr) return;
  const std::string failed = fmt::format("fail to apply operation [{}] to service [{}]: ", flags_.cmd, flags_.name);
  tev_local::MessageFromMaster command;
  command.set_id(uuid::NewString());
  command.set_service_name(flags_.name);
  command.set_tev_command("OPERATIONS");
  command.set_service_command(flags_.cmd);
  command.set_service_params(flags_.params);
  if (auto sent = session->Send(command); !sent) return Failed(failed + sent.error().message());
  auto reply = session->WaitReply(command.id());
  if (!reply) return Failed(failed + reply.error().message());
  if (!reply->framework_err().empty()) return Failed(failed + reply->framework_err());
  if (!reply->service_error().empty()) {
    return Failed(fmt::format("apply operation [{}] to service [{}] returned error: {}", flags_.cmd, flags_.name,
                            reply->service_error()));
  }
  Line(fmt::format("apply operation [{}] to service [{}] successfully, response: [{}]", flags_.cmd, flags_.name,
                   reply->service_response()));
}

void Tool::Reload() {
  if (!NameGiven()) return;
  auto session = Open();
  if (session == nullptr) return;
  const std::string failed = fmt::format("fail to reload service [{}]: ", flags_.name);
  tev_local::MessageFromMaster command;
  command.set_id(uuid::NewString());
  command.set_service_name(flags_.name);
  command.set_tev_command("RELOAD");
  if (auto sent = session->Send(command); !sent) return Failed(failed + sent.error().message());
  auto reply = session->WaitReply(command.id());
  if (!reply) return Failed(failed + reply.error().message());
  ReplyLine(*reply, failed, fmt::format("reload service [{}] successfully", flags_.name));
}

// ADD_OPS ("add config ops to") and DELETE_OPS ("delete config ops from").
void Tool::ConfigOps(const std::string& word, const std::string& what) {
  if (!NameGiven()) return;
  if (flags_.param.empty()) return Failed("at least one --param must be provided");
  auto session = Open();
  if (session == nullptr) return;
  const std::string failed = fmt::format("fail to {} service [{}]: ", what, flags_.name);
  tev_local::MessageFromMaster command;
  command.set_id(uuid::NewString());
  command.set_service_name(flags_.name);
  command.set_tev_command(word);
  for (const std::string& param : flags_.param) {
    auto* op = command.add_config_ops();
    op->set_id(uuid::NewString());
    op->set_param(param);
  }
  if (auto sent = session->Send(command); !sent) return Failed(failed + sent.error().message());
  auto reply = session->WaitReply(command.id());
  if (!reply) return Failed(failed + reply.error().message());
  ReplyLine(*reply, failed, fmt::format("{} service [{}] successfully", what, flags_.name));
}

void Tool::UpdateConfigOp() {
  if (!NameGiven()) return;
  if (flags_.old_param.empty() || flags_.new_param.empty()) {
    return Failed("--old-param and --new-param must both be provided");
  }
  auto session = Open();
  if (session == nullptr) return;
  const std::string failed = fmt::format("fail to update config op on service [{}]: ", flags_.name);
  tev_local::MessageFromMaster command;
  command.set_id(uuid::NewString());
  command.set_service_name(flags_.name);
  command.set_tev_command("UPDATE_OP");
  command.set_service_params(flags_.old_param);
  auto* op = command.add_config_ops();
  op->set_id(uuid::NewString());
  op->set_param(flags_.new_param);
  if (auto sent = session->Send(command); !sent) return Failed(failed + sent.error().message());
  auto reply = session->WaitReply(command.id());
  if (!reply) return Failed(failed + reply.error().message());
  ReplyLine(*reply, failed, fmt::format("update config op on service [{}] successfully", flags_.name));
}

void Tool::ReplyLine(const tev_local::ReplyNotificationRequest& reply, const std::string& failed,
                     const std::string& succeeded) {
  const std::string& err = !reply.framework_err().empty() ? reply.framework_err() : reply.service_error();
  if (!err.empty()) return Failed(failed + err);
  Line(succeeded + ", response: [" + reply.service_response() + "]");
}

// Local time of receipt: 2006-01-02 15:04:05.000
std::string Stamp() {
  // The clock is read once, so the seconds and the milliseconds describe the same instant; two
  // reads could straddle a second boundary.
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Keeps the part below one second: 1700000000007 ms since the epoch gives 7, which the format
  // below pads to ".007".
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&secs, &local);
  // The formatted date and time take 19 characters plus the terminator, so 32 bytes are enough for
  // four-digit years.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03d}", buf, millis);
}

void Tool::SubscribeMessages() {
  auto session = Open(Messages::kWanted);
  if (session == nullptr) return;
  while (true) {
    auto frame = session->Recv();
    if (!frame) {
      if (frame.error().Is(cli::localstream::ErrEOF())) return Line("stream closed by server");
      // The session deadline (cli.session_timeout) is how a subscription normally ends.
      if (frame.error().Is(cli::localstream::ErrDeadline())) return Line("stream error: " + frame.error().message());
      return Failed("stream error: " + frame.error().message());
    }
    if (!frame->has_message()) continue;
    const auto& m = frame->message();
    out_ << "[" << Stamp() << "] service=" << cli::PadRight(m.service_name(), 20)
         << " type=" << cli::PadRight(m.message_type(), 16) << " message=" << m.message() << "\n";
    out_.flush();
  }
}

void Tool::CheckConfig() {
  std::optional<std::filesystem::path> file;
  if (!flags_.file.empty()) file = flags_.file;
  if (auto r = cli::confcheck::Run(file, paths_, out_, flags_.strict); !r) Failed(r.error().message());
}

void Tool::Document(cli::CommandTree& tree, cli::docs::Kind kind) {
  out_ << cli::docs::Generate(kind, tree.Describe(tree.root()), ManInfo(paths_));
}

void Tool::Build(cli::CommandTree& tree) {
  CLI::App* root = tree.root();
  tree.VersionFlag(std::string("tevsncli version ") + kVersion);
  // Help is reached through the help flags only.
  CommandDef no_help = Def("no-help", "");
  no_help.hidden = true;
  tree.Add(root, no_help);

  CLI::App* service = tree.Add(root, Def("service", "General Service Control",
                                          "General Service Control, used for control the service that is under "
                                          "development."));
  auto name_flag = [&](CLI::App* cmd) { tree.StringFlag(cmd, "name", 'n', &flags_.name, "set the service name"); };
  auto conf_flags = [&](CLI::App* cmd) {
    name_flag(cmd);
    tree.StringFlag(cmd, "conf-path", 'i', &flags_.conf_path, "read config from file");
    tree.StringFlag(cmd, "conf-content", 'c', &flags_.conf_content, "pass config as inline string");
  };

  tree.Add(service, Action(Def("list", "list loaded services on the local node",
                                "list loaded services on the local node (name and version only)",
                                "  tevsncli service list"),
                           [this] { List(); }));

  CLI::App* start = tree.Add(
      service, Action(Def("start", "start the local service", "",
                           "  tevsncli service start --name myservice --conf-path ./myservice.conf\n"
                           "  tevsncli service start --name myservice --conf-content '{\"key\": \"value\"}'"),
                      [this] { StateCommand("START", "start"); }));
  conf_flags(start);

  CLI::App* stop = tree.Add(service, Action(Def("stop", "stop the local service", "",
                                                 "  tevsncli service stop --name myservice"),
                                            [this] { StateCommand("STOP", "stop"); }));
  name_flag(stop);

  CLI::App* restart = tree.Add(
      service, Action(Def("restart", "restart the local service", "",
                           "  tevsncli service restart --name myservice --conf-path ./myservice.conf\n"
                           "  tevsncli service restart --name myservice --conf-content '{\"key\": \"value\"}'"),
                      [this] { StateCommand("RESET", "restart"); }));
  conf_flags(restart);

  CLI::App* reload = tree.Add(
      service, Action(Def("reload", "reload the local service's plugin file",
                           "Read the service's plugin file (NAME.so in the services directory) again and put the new "
                           "version in place of the loaded one, started again with its stored configuration and "
                           "config ops if it was running. A file the node refuses, or a new version whose Init fails, "
                           "leaves the previous version in place.",
                           "  tevsncli service reload --name myservice"),
                      [this] { Reload(); }));
  name_flag(reload);

  CLI::App* apply = tree.Add(service, Action(Def("applyOps", "apply operations to the local service", "",
                                                  "  tevsncli service applyOps --name myservice --cmd say --params hello"),
                                             [this] { ApplyOps(); }));
  name_flag(apply);
  tree.StringFlag(apply, "cmd", 0, &flags_.cmd, "operation command");
  tree.StringFlag(apply, "params", 0, &flags_.params, "operation params");

  tree.Add(service, Action(Def("subscribeMessages", "stream messages sent by services to the controller",
                                "Subscribe to the message stream from standalone node services. Runs until "
                                "interrupted."),
                           [this] { SubscribeMessages(); }));

  CLI::App* add = tree.Add(
      service, Action(Def("addConfigOps", "add config ops to the local service", "",
                           "  tevsncli service addConfigOps --name myservice --param \"op one\" --param \"op two\""),
                      [this] { ConfigOps("ADD_OPS", "add config ops to"); }));
  name_flag(add);
  tree.StringArrayFlag(add, "param", 'p', &flags_.param, "config param (repeatable)");

  CLI::App* update = tree.Add(
      service, Action(Def("updateConfigOp", "update a config op on the local service", "",
                           "  tevsncli service updateConfigOp --name myservice --old-param \"op one\" --new-param "
                           "\"op 1\""),
                      [this] { UpdateConfigOp(); }));
  name_flag(update);
  tree.StringFlag(update, "old-param", 0, &flags_.old_param, "existing config param value to replace");
  tree.StringFlag(update, "new-param", 0, &flags_.new_param, "new config param value");

  CLI::App* del = tree.Add(service, Action(Def("deleteConfigOps", "delete config ops from the local service", "",
                                                "  tevsncli service deleteConfigOps --name myservice --param \"op one\""),
                                           [this] { ConfigOps("DELETE_OPS", "delete config ops from"); }));
  name_flag(del);
  tree.StringArrayFlag(del, "param", 'p', &flags_.param, "config param to delete (repeatable)");

  CLI::App* config = tree.Add(root, Def("config", "Node configuration file"));
  CLI::App* check = tree.Add(config, Action(Def("check", "check a node configuration as the daemon would load it",
                                       "Load and validate a node configuration (tev.conf) exactly as tevsnd does at "
                                       "start, certificates included, and print every problem, then warnings about "
                                       "keys the daemon does not know, a cli.grpc off the loopback and secrets in a "
                                       "file others can read. Exits 1 when the daemon would not start with it (or, "
                                       "with --strict, on a warning). Contacts no node.",
                                       "  tevsncli config check\n  tevsncli config check --file ./tev.conf"),
                                   [this] { CheckConfig(); }));
  tree.StringFlag(check, "file", 'f', &flags_.file,
                  "configuration file to check (default: tev.conf where the daemon looks for it)");
  tree.BoolFlag(check, "strict", &flags_.strict, "exit 1 on warnings as well");
  offline_.insert(check);

  CLI::App* completion = tree.Add(root, Def("completion", "Generate the shell completion script for bash or zsh",
                                            "Print the completion script of tevsncli for the named shell.",
                                            "  tevsncli completion bash > /etc/bash_completion.d/tevsncli\n"
                                            "  tevsncli completion zsh > \"${fpath[1]}/_tevsncli\""));
  const std::pair<const char*, cli::docs::Kind> shells[] = {{"bash", cli::docs::Kind::kBash},
                                                              {"zsh", cli::docs::Kind::kZsh}};
  for (const auto& [shell, kind] : shells) {
    offline_.insert(tree.Add(completion, Action(Def(shell, std::string("completion script for ") + shell),
                                                [this, &tree, kind] { Document(tree, kind); })));
  }
  CommandDef man = Action(Def("man", "print the manual page (roff)"), [this, &tree] { Document(tree, cli::docs::Kind::kMan); });
  man.hidden = true;
  offline_.insert(tree.Add(root, man));
}

// What the manual says beyond the command tree.
cli::docs::ManInfo ManInfo(const Paths& paths) {
  cli::docs::ManInfo info;
  info.version = kVersion;
  info.files = {
      {(paths.local_config_dir / nodeconfig::kConfigFileName).string(),
       "node configuration read first: cli.grpc (the address dialled), grpc.cli message sizes, cli.session_timeout"},
      {(paths.config_dir / nodeconfig::kConfigFileName).string(), "node configuration read when ./config has none"},
  };
  info.see_also = {"tevsnctl(1)", "tevsnd(8)", "tev.conf(5)"};
  return info;
}

CommandDef RootDef() {
  CommandDef root = Def("tevsncli", "TEV Service Node Command Line Interface",
                        "Command tevsncli is used to operate the service node in local mode");
  root.exit_statuses = {
      {"0", "the command did what was asked; subscribeMessages also when the node or the session deadline "
            "(cli.session_timeout) ended the stream"},
      {"1", "it did not: a check, connection, send, wait or result failure (the line printed says which), a "
            "command line the parser refused, or a configuration that config check found invalid"},
      {"2", "the settings (tev.conf) could not be read"},
  };
  return root;
}

}  // namespace

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const Paths& paths) {
  Tool tool(paths, out);
  cli::CommandTree tree(RootDef());
  tool.Build(tree);
  auto inv = tree.Parse(argc, argv);
  // The settings come before a command that talks to the node, and before the parser's errors are
  // reported; help, the version, "config check" and the generated documents work without them.
  if (!inv || tool.NeedsSettings(*inv)) {
    auto settings = nodeconfig::GetConfig(paths);
    if (!settings) {
      err << "fatal error config file: " << settings.error().message() << "\n";
      return 2;
    }
    tool.SetSettings(std::move(*settings));
  }
  if (!inv) {
    err << "Error: " << inv.error().message() << "\n" << tree.Usage(tree.LastCommand()) << "\n";
    out << inv.error().message() << "\n";
    return 1;
  }
  (void)tree.Execute(*inv, out);
  out.flush();
  return tool.status();
}

std::string Document(cli::docs::Kind kind, const Paths& paths) {
  std::ostringstream out;
  Tool tool(paths, out);
  cli::CommandTree tree(RootDef());
  tool.Build(tree);
  return cli::docs::Generate(kind, tree.Describe(tree.root()), ManInfo(paths));
}

}  // namespace tev::tevsncli
