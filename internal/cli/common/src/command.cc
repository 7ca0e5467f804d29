/*
 * Builds a CLI11 parser from command definitions and replaces its help and most of its error texts
 * with its own. Each CLI11 command has a node, keyed by its pointer, that holds the definition,
 * the parent link and the flags; parsing, help and documentation all read these nodes. Flags write
 * straight into the caller's variables during Parse, except durations, which are kept as text and
 * converted afterwards. Parse picks the deepest selected command and checks its words, and Execute
 * then acts on the resulting invocation. The variables behind the flags must therefore outlive
 * parsing.
 */
#include "tev/cli/command.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "tev/cli/text.h"
#include "tev/util/gotext.h"

namespace tev::cli {
namespace {

// Shortest width of the name column under "Available Commands:"; a longer command name widens the
// column for the whole list.
constexpr std::size_t kMinNamePadding = 11;

// "start SERVICE" gives "start"; a text without a blank is returned whole.
std::string FirstWord(const std::string& use) {
  auto end = use.find(' ');
  return end == std::string::npos ? use : use.substr(0, end);
}

std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) text.pop_back();
  return text;
}

// Builds the name list CLI11 expects: 'h' and "help" give "-h,--help", and a shorthand of 0 gives
// just "--help".
std::string OptionNames(char shorthand, const std::string& name) {
  std::string names;
  if (shorthand != 0) names = std::string("-") + shorthand + ",";
  return names + "--" + name;
}

// A lone "-" has size 1 and so counts as a positional word, while a negative number such as "-5"
// counts as a flag.
bool LooksLikeFlag(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// Reads arg[1], so the caller must have passed LooksLikeFlag first. "--x=1" is reported as --x
// without its value; "-xy" is reported as 'x' in -xy.
std::string UnknownFlag(const std::string& arg) {
  if (arg.rfind("--", 0) == 0) return "unknown flag: " + arg.substr(0, arg.find('='));
  return fmt::format("unknown shorthand flag: '{}' in {}", arg[1], arg);
}

}  // namespace

CommandTree::CommandTree(CommandDef root) {
  std::string name = FirstWord(root.use);
  app_ = std::make_unique<CLI::App>(root.short_help, name);
  // References into a std::map stay valid when other nodes are inserted, which Add also relies on
  // while it fills its node.
  Node& node = nodes_[app_.get()];
  node.name = name;
  node.cmd_def = std::move(root);
  Prepare(app_.get(), node);
}

// at() throws std::out_of_range for a command that was not created through this tree, so commands
// added to CLI11 directly cannot be used with these methods.
CommandTree::Node& CommandTree::NodeOf(const CLI::App* cmd) { return nodes_.at(cmd); }
const CommandTree::Node& CommandTree::NodeOf(const CLI::App* cmd) const { return nodes_.at(cmd); }

void CommandTree::Prepare(CLI::App* cmd, Node& node) {
  // Unknown flags and positional arguments are collected, then refused with our own messages.
  cmd->allow_extras();
  cmd->set_help_flag("-h,--help", "help for " + node.name);
  Flag help;
  help.name = "help";
  help.shorthand = 'h';
  help.usage = "help for " + node.name;
  // This entry exists for the help text alone. Its option stays null, so Changed and the duration
  // conversion must skip entries without an option.
  node.flags.push_back(std::move(help));
}

CLI::App* CommandTree::Add(CLI::App* parent, CommandDef cmd_def) {
  std::string name = FirstWord(cmd_def.use);
  // The name and short help are read before cmd_def is moved into the node below. The parent's
  // CLI11 object owns the new command; the returned pointer is only borrowed.
  CLI::App* cmd = parent->add_subcommand(name, cmd_def.short_help);
  Node& node = nodes_[cmd];
  node.name = name;
  node.parent = parent;
  node.cmd_def = std::move(cmd_def);
  Prepare(cmd, node);
  NodeOf(parent).children.push_back(cmd);
  // Persistent flags of every ancestor are registered here too, so they may follow the subcommand.
  for (const CLI::App* up = parent; up != nullptr; up = NodeOf(up).parent) {
    // Only the flags declared on each ancestor are visited, not its inherited copies. The walk
    // reaches the declaring ancestor anyway, and a second registration of the same name would make
    // CLI11 throw.
    for (const Flag& flag : NodeOf(up).flags) {
      if (!flag.persistent) continue;
      // The copy gets its own CLI11 option but keeps the pointers to the same target, so the value
      // lands in one place whether the flag comes before or after the subcommand.
      Flag copy = flag;
      Register(cmd, copy);
      node.inherited.push_back(std::move(copy));
    }
  }
  return cmd;
}

// The target pointer that is set selects the kind of option; text is the fallback. CLI11 keeps a
// reference to the target, and flag.option is filled in here for later count() checks.
void CommandTree::Register(CLI::App* cmd, Flag& flag) {
  std::string names = OptionNames(flag.shorthand, flag.name);
  if (flag.boolean != nullptr) {
    flag.option = cmd->add_flag(names, *flag.boolean, flag.usage);
  } else if (flag.integer != nullptr) {
    flag.option = cmd->add_option(names, *flag.integer, flag.usage)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  } else if (flag.values != nullptr) {
    // Each occurrence takes exactly one word, so in "--set a b" the b stays positional. TakeAll
    // then gathers the values of repeated occurrences.
    flag.option = cmd->add_option(names, *flag.values, flag.usage)
                      ->expected(1)
                      ->allow_extra_args(false)
                      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  } else {
    // Durations are received as plain text, so that a bad value is reported in this class's
    // wording and not as a CLI11 conversion error.
    std::string* target = flag.duration != nullptr ? flag.duration_text.get() : flag.text;
    flag.option = cmd->add_option(names, *target, flag.usage)
                      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
}

void CommandTree::AddFlag(CLI::App* cmd, Flag flag) {
  // Register must run before the move, since it stores the option pointer in the flag that the
  // node keeps.
  Register(cmd, flag);
  NodeOf(cmd).flags.push_back(std::move(flag));
}

void CommandTree::StringFlag(CLI::App* cmd, const std::string& name, char shorthand, std::string* value,
                             const std::string& usage, bool persistent) {
  Flag flag;
  flag.name = name;
  flag.shorthand = shorthand;
  flag.varname = "string";
  flag.usage = usage;
  // The default is captured when the flag is declared, so *value must already hold it; a later
  // change would not show in the help.
  flag.default_text = *value;
  flag.quote_default = true;
  flag.persistent = persistent;
  flag.text = value;
  AddFlag(cmd, std::move(flag));
}

void CommandTree::StringArrayFlag(CLI::App* cmd, const std::string& name, char shorthand,
                                  std::vector<std::string>* values, const std::string& usage) {
  Flag flag;
  flag.name = name;
  flag.shorthand = shorthand;
  flag.varname = "stringArray";
  flag.usage = usage;
  // No default text is recorded, so values already present in the vector do not appear in the
  // help.
  flag.values = values;
  AddFlag(cmd, std::move(flag));
}

void CommandTree::BoolFlag(CLI::App* cmd, const std::string& name, bool* value, const std::string& usage) {
  Flag flag;
  flag.name = name;
  flag.usage = usage;
  flag.boolean = value;
  if (*value) flag.default_text = "true";
  AddFlag(cmd, std::move(flag));
}

void CommandTree::IntFlag(CLI::App* cmd, const std::string& name, std::int64_t* value, const std::string& usage) {
  Flag flag;
  flag.name = name;
  flag.varname = "int";
  flag.usage = usage;
  if (*value != 0) flag.default_text = std::to_string(*value);
  flag.integer = value;
  AddFlag(cmd, std::move(flag));
}

void CommandTree::DurationFlag(CLI::App* cmd, const std::string& name, std::chrono::nanoseconds* value,
                               const std::string& usage, bool persistent) {
  Flag flag;
  flag.name = name;
  flag.varname = "duration";
  flag.usage = usage;
  if (value->count() != 0) flag.default_text = util::FormatDuration(*value);
  flag.persistent = persistent;
  flag.duration = value;
  // Copies made for subcommands share this string through the pointer, and it lives as long as any
  // node holds the flag.
  flag.duration_text = std::make_shared<std::string>();
  AddFlag(cmd, std::move(flag));
}

void CommandTree::VersionFlag(std::string version_line) {
  version_line_ = std::move(version_line);
  const std::string usage = "version for " + NodeOf(app_.get()).name;
  // CLI11 gets the flag on the root only, and Parse looks at version_ directly. The entry added
  // below serves the help and has no option, so Changed reports false for "version".
  version_ = app_->add_flag("-v,--version", usage);
  Flag flag;
  flag.name = "version";
  flag.shorthand = 'v';
  flag.usage = usage;
  NodeOf(app_.get()).flags.push_back(std::move(flag));
}

bool CommandTree::Changed(const CLI::App* cmd, const std::string& name) const {
  // A persistent flag may have been given to any command of the chain.
  for (const CLI::App* at = cmd; at != nullptr; at = NodeOf(at).parent) {
    const Node& node = NodeOf(at);
    for (const auto* list : {&node.flags, &node.inherited}) {
      for (const Flag& flag : *list) {
        if (flag.name != name || flag.option == nullptr || flag.option->count() == 0) continue;
        // A flag that is not persistent counts only on cmd itself; one of the same name on an
        // ancestor is a different flag.
        if (at == cmd || flag.persistent) return true;
      }
    }
  }
  return false;
}

// Judges the words CLI11 left over on one command. Only the last command of the chain may have
// positional words: in "tool foo start", foo belongs to the root and is refused as an unknown
// command for "tool".
Result<void> CommandTree::CheckExtras(CLI::App* cmd, bool leaf, std::vector<std::string>* positional) const {
  for (const std::string& arg : cmd->remaining()) {
    if (LooksLikeFlag(arg)) return Fail(UnknownFlag(arg));
    if (!leaf) return Fail(fmt::format("unknown command {} for {}", util::Quote(arg), util::Quote(Path(cmd))));
    positional->push_back(arg);
  }
  return {};
}

Result<void> CommandTree::ConvertDurations(const CLI::App* cmd) const {
  // The flag may have been given at any level of the chain. Converting it at several levels is
  // harmless, because its copies share one text and yield the same value.
  for (const CLI::App* at = cmd; at != nullptr; at = NodeOf(at).parent) {
    if (auto done = ConvertDurationsOf(NodeOf(at)); !done) return done;
  }
  return {};
}

Result<void> CommandTree::ConvertDurationsOf(const Node& node) const {
  for (const auto* list : {&node.flags, &node.inherited}) {
    for (const Flag& flag : *list) {
      // A count of 0 means the flag was not given, and the default in *flag.duration must stay
      // untouched.
      if (flag.duration == nullptr || flag.option == nullptr || flag.option->count() == 0) continue;
      auto parsed = ParseGoDuration(*flag.duration_text);
      if (!parsed) {
        // For "--wait 1d" this reads: invalid argument "1d" for "--wait" flag: time: unknown unit
        // "d" in duration "1d". Durations converted before the failure keep their new values.
        return Fail(fmt::format("invalid argument {} for \"--{}\" flag: {}", util::Quote(*flag.duration_text),
                                flag.name, parsed.error().message()));
      }
      *flag.duration = *parsed;
    }
  }
  return {};
}

Result<CommandTree::Invocation> CommandTree::Parse(int argc, const char* const* argv) {
  Invocation inv;
  // Start at the root, so that a failure before any command is identified still has a usage text
  // to go with it.
  last_ = app_.get();
  bool help = false;
  // CLI11 reads "--name=" as "--name" followed by the next word; the empty value is meant.
  std::vector<std::string> words;
  // Set at the first "--"; from there on words are passed unchanged, even those shaped like
  // "--name=".
  bool literal = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") literal = true;
    // The word needs at least one character between "--" and "=", and its only "=" must be the
    // last character. "--name=" becomes "--name" and an empty word, while "--a=b=" is left whole.
    if (!literal && arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.back() == '=' &&
        arg.find('=') == arg.size() - 1) {
      words.push_back(arg.substr(0, arg.size() - 1));
      words.emplace_back();
      continue;
    }
    words.push_back(std::move(arg));
  }
  // CLI11's parse overload for a vector takes the words from the back, so they must be in reverse
  // order.
  std::reverse(words.begin(), words.end());
  try {
    app_->parse(std::move(words));
  } catch (const CLI::CallForHelp&) {
    // Only noted here, because the command whose help is wanted is found from the chain below.
    help = true;
  } catch (const CLI::ArgumentMismatch& e) {
    // The only mismatch our flags can produce is a flag given as the last word without its value.
    for (CLI::App* cmd = app_.get();;) {
      // Follow the selected subcommands down, so that last_ names the deepest one reached and its
      // usage accompanies the error.
      last_ = cmd;
      auto subs = cmd->get_subcommands();
      if (subs.empty()) break;
      cmd = subs.back();
    }
    std::string what = e.what();
    auto colon = what.find(':');
    // The text before the first colon is taken as the flag's name; a message without a colon is
    // used whole.
    return Fail("flag needs an argument: " + (colon == std::string::npos ? what : what.substr(0, colon)));
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }
  // The chain of selected commands, root first.
  std::vector<CLI::App*> chain{app_.get()};
  while (true) {
    auto subs = chain.back()->get_subcommands();
    if (subs.empty()) break;
    chain.push_back(subs.back());
  }
  CLI::App* cmd = chain.back();
  last_ = cmd;
  inv.command = cmd;
  // Help is answered before the leftover words are checked, so "--bogus --help" shows help and not
  // an error.
  if (help) {
    inv.kind = Invocation::Kind::kHelp;
    return inv;
  }
  // Root first, so the error of the outermost command is the one reported. Only the last command
  // adds words to inv.args.
  for (CLI::App* c : chain) {
    auto checked = CheckExtras(c, c == cmd, &inv.args);
    if (!checked) return std::unexpected(checked.error());
  }
  if (version_ != nullptr && version_->count() > 0) {
    // The version flag belongs to the root alone.
    if (cmd != app_.get()) return Fail("unknown flag: --version");
    inv.kind = Invocation::Kind::kVersion;
    return inv;
  }
  // Done after help and version have returned, so a malformed duration does not block either of
  // them.
  if (auto converted = ConvertDurations(cmd); !converted) return std::unexpected(converted.error());
  const Node& node = NodeOf(cmd);
  if (!node.cmd_def.run) {
    // A command that only groups others: positional words are unknown subcommands.
    if (!inv.args.empty()) {
      return Fail(fmt::format("unknown command {} for {}", util::Quote(inv.args[0]), util::Quote(Path(cmd))));
    }
    inv.kind = Invocation::Kind::kHelp;
    return inv;
  }
  if (node.cmd_def.exact_args < 0 && !inv.args.empty()) {
    return Fail(fmt::format("unknown command {} for {}", util::Quote(inv.args[0]), util::Quote(Path(cmd))));
  }
  // Reached with leftover words only if exact_args is zero or more; 1 expected and none given
  // reads "accepts 1 arg(s), received 0".
  if (node.cmd_def.exact_args >= 0 && static_cast<int>(inv.args.size()) != node.cmd_def.exact_args) {
    return Fail(fmt::format("accepts {} arg(s), received {}", node.cmd_def.exact_args, inv.args.size()));
  }
  inv.kind = Invocation::Kind::kRun;
  return inv;
}

Result<void> CommandTree::Execute(const Invocation& inv, std::ostream& out) {
  switch (inv.kind) {
    case Invocation::Kind::kVersion:
      out << version_line_ << "\n";
      return {};
    case Invocation::Kind::kHelp:
      out << Help(inv.command);
      return {};
    case Invocation::Kind::kRun:
      break;
  }
  if (before_) {
    if (auto ready = before_(); !ready) return ready;
  }
  // An error from the command is returned at once and skips the after hook; otherwise that hook's
  // result becomes the result of the invocation.
  if (auto done = NodeOf(inv.command).cmd_def.run(inv.args); !done) return done;
  if (after_) return after_();
  return {};
}

void CommandTree::PersistentHooks(std::function<Result<void>()> before, std::function<Result<void>()> after) {
  before_ = std::move(before);
  after_ = std::move(after);
}

// Recurses up to the root and joins the names on the way back, so aliases or argument placeholders
// never appear in it.
std::string CommandTree::Path(const CLI::App* cmd) const {
  const Node& node = NodeOf(cmd);
  if (node.parent == nullptr) return node.name;
  return Path(node.parent) + " " + node.name;
}

// Takes the pointers by value, so sorting them leaves the node's flags in declaration order.
std::string CommandTree::FlagUsages(std::vector<const Flag*> flags) const {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t maxlen = 0;
  for (const Flag* flag : flags) {
    // Both forms put the long name at the same column: "  -h, " and the six blanks are equally
    // wide.
    std::string line = flag->shorthand != 0 ? fmt::format("  -{}, --{}", flag->shorthand, flag->name)
                                            : fmt::format("      --{}", flag->name);
    if (!flag->varname.empty()) line += " " + flag->varname;
    maxlen = std::max(maxlen, line.size());
    std::string usage = flag->usage;
    if (!flag->default_text.empty()) {
      usage += fmt::format(" (default {})", flag->quote_default ? util::Quote(flag->default_text) : flag->default_text);
    }
    lines.emplace_back(std::move(line), std::move(usage));
  }
  std::string out;
  for (const auto& [line, usage] : lines) {
    // The longest line gets three blanks before its usage. With "      --config string" (21
    // characters) as the longest, "  -h, --help" (12) gets 9 + 3 = 12.
    out += line + std::string(maxlen - line.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

std::string CommandTree::Usage(const CLI::App* cmd) const {
  const Node& node = NodeOf(cmd);
  std::vector<const Node*> visible;
  std::vector<const CLI::App*> visible_apps;
  for (const CLI::App* child : node.children) {
    if (!NodeOf(child).cmd_def.hidden) {
      visible.push_back(&NodeOf(child));
      visible_apps.push_back(child);
    }
  }
  std::ostringstream out;
  out << "Usage:";
  if (node.cmd_def.run) {
    // The root's use already starts with its own name. A subcommand needs the parent's path in
    // front: "tevsnctl service" and "start SERVICE" give "tevsnctl service start SERVICE".
    std::string use = node.parent == nullptr ? node.cmd_def.use : Path(node.parent) + " " + node.cmd_def.use;
    out << "\n  " << use << " [flags]";
  }
  if (!visible.empty()) out << "\n  " << Path(cmd) << " [command]";
  if (!node.cmd_def.example.empty()) out << "\n\nExamples:\n" << node.cmd_def.example;
  if (!visible.empty()) {
    std::sort(visible.begin(), visible.end(), [](const Node* a, const Node* b) { return a->name < b->name; });
    std::size_t pad = kMinNamePadding;
    for (const Node* child : visible) pad = std::max(pad, child->name.size());
    out << "\n\nAvailable Commands:";
    for (const Node* child : visible) {
      out << "\n  " << child->name << std::string(pad - child->name.size(), ' ') << " " << child->cmd_def.short_help;
    }
  }
  std::vector<const Flag*> local;
  for (const Flag& flag : node.flags) local.push_back(&flag);
  // This section is never empty, because Prepare gives each command a help flag. The trailing
  // newline is trimmed since the next section brings its own line breaks.
  out << "\n\nFlags:\n" << TrimRight(FlagUsages(local));
  if (!node.inherited.empty()) {
    std::vector<const Flag*> global;
    for (const Flag& flag : node.inherited) global.push_back(&flag);
    out << "\n\nGlobal Flags:\n" << TrimRight(FlagUsages(global));
  }
  if (!visible.empty()) {
    out << "\n\nUse \"" << Path(cmd) << " [command] --help\" for more information about a command.";
  }
  out << "\n";
  return out.str();
}

std::string CommandTree::Help(const CLI::App* cmd) const {
  const Node& node = NodeOf(cmd);
  // The short help stands in when there is no long one; if both are blank, the text starts
  // directly with "Usage:".
  std::string about = TrimRight(tev::util::TrimSpace(node.cmd_def.long_help.empty() ? node.cmd_def.short_help : node.cmd_def.long_help));
  std::string text;
  if (!about.empty()) text = about + "\n\n";
  text += Usage(cmd);
  if (!node.cmd_def.exit_statuses.empty()) {
    text += "\nExit Status:\n";
    for (const auto& [status, meaning] : node.cmd_def.exit_statuses) text += "  " + PadRight(status, 4) + meaning + "\n";
  }
  return text;
}

CommandDoc CommandTree::Describe(const CLI::App* cmd) const {
  const Node& node = NodeOf(cmd);
  CommandDoc doc;
  doc.name = node.name;
  doc.path = Path(cmd);
  doc.runnable = static_cast<bool>(node.cmd_def.run);
  const std::string use = node.parent == nullptr ? node.cmd_def.use : Path(node.parent) + " " + node.cmd_def.use;
  // A runnable command shows only its "[flags]" form here, even if it has subcommands, whereas
  // Usage prints both forms.
  doc.use = doc.runnable ? use + " [flags]" : doc.path + " [command]";
  doc.short_help = node.cmd_def.short_help;
  doc.long_help = TrimRight(tev::util::TrimSpace(node.cmd_def.long_help));
  doc.example = node.cmd_def.example;
  doc.hidden = node.cmd_def.hidden;
  doc.exit_statuses = node.cmd_def.exit_statuses;
  auto flagDocs = [](const std::vector<Flag>& flags) {
    std::vector<FlagDoc> docs;
    for (const Flag& flag : flags) {
      std::string shown = flag.default_text;
      // Quotes the default under the same condition as FlagUsages, so generated documents and the
      // help show the same text.
      if (!shown.empty() && flag.quote_default) shown = util::Quote(shown);
      docs.push_back({flag.name, flag.shorthand, flag.varname, flag.usage, shown});
    }
    std::sort(docs.begin(), docs.end(), [](const FlagDoc& a, const FlagDoc& b) { return a.name < b.name; });
    return docs;
  };
  doc.flags = flagDocs(node.flags);
  doc.inherited = flagDocs(node.inherited);
  // Hidden children are included, unlike in Usage; a generator has to look at doc.hidden to leave
  // them out.
  for (const CLI::App* child : node.children) doc.children.push_back(Describe(child));
  std::sort(doc.children.begin(), doc.children.end(),
            [](const CommandDoc& a, const CommandDoc& b) { return a.name < b.name; });
  return doc;
}

}  // namespace tev::cli
