// A command tree for the operator tools on top of CLI11: nested commands with a short help (shown in
// the parent's list) and a long help (shown in the command's own help), examples, flags with a long
// and an optional one-letter form, persistent flags inherited by subcommands, exact positional
// argument counts and a root version flag. Help and errors read like the usual Go tool output:
// "Usage:", "Available Commands:", "Flags:", "unknown flag: --x", "accepts 1 arg(s), received 0".
//
// A CommandTree is built, parsed and executed by one thread; it is not meant to be shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "tev/util/err.h"

namespace tev::cli {

// Positional arguments of a command with exact_args below zero are refused with
// `unknown command "x" for "path"`.
inline constexpr int kNoArgs = -1;

struct CommandDef {
  std::string use;  // "start SERVICE": the first word is the command's name
  std::string short_help;
  std::string long_help;
  std::string example;  // printed as given under "Examples:"
  bool hidden = false;
  int exact_args = kNoArgs;
  // Empty: the command only groups subcommands and shows its help when run.
  std::function<Result<void>(const std::vector<std::string>& args)> run;
  // The root's exit statuses (status, meaning), shown at the end of its help and in the manual.
  std::vector<std::pair<std::string, std::string>> exit_statuses;
};

// What the help of one command shows, for generators of manuals and shell completions.
struct FlagDoc {
  std::string name;
  char shorthand = 0;
  std::string varname;  // empty for booleans
  std::string usage;
  std::string default_text;  // as the help shows it, quotes included; empty: none shown
};
struct CommandDoc {
  std::string name;
  std::string path;   // "tevsnctl service start"
  std::string use;    // "tevsnctl service start SERVICE [flags]", as in "Usage:"
  std::string short_help;
  std::string long_help;  // trimmed
  std::string example;
  bool hidden = false;
  bool runnable = false;
  std::vector<FlagDoc> flags;      // the command's own, sorted by name
  std::vector<FlagDoc> inherited;  // persistent flags of its ancestors, sorted by name
  std::vector<CommandDoc> children;  // sorted by name, hidden ones included
  std::vector<std::pair<std::string, std::string>> exit_statuses;
};

class CommandTree {
 public:
  explicit CommandTree(CommandDef root);
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  CLI::App* root() { return app_.get(); }
  // Persistent flags of the ancestors must be declared before their subcommands are added.
  CLI::App* Add(CLI::App* parent, CommandDef cmd_def);

  // Text flags keep their last value when repeated; array flags collect every value whole (no
  // splitting at commas). shorthand 0 means no one-letter form.
  void StringFlag(CLI::App* cmd, const std::string& name, char shorthand, std::string* value,
                  const std::string& usage, bool persistent = false);
  void StringArrayFlag(CLI::App* cmd, const std::string& name, char shorthand,
                       std::vector<std::string>* values, const std::string& usage);
  void BoolFlag(CLI::App* cmd, const std::string& name, bool* value, const std::string& usage);
  // A decimal integer; *value holds the default (shown unless 0).
  void IntFlag(CLI::App* cmd, const std::string& name, std::int64_t* value, const std::string& usage);
  // Go duration text ("30s", "1m30s"); *value holds the default until parsed.
  void DurationFlag(CLI::App* cmd, const std::string& name, std::chrono::nanoseconds* value,
                    const std::string& usage, bool persistent = false);
  // "-v, --version" on the root; prints version_line and a newline.
  void VersionFlag(std::string version_line);

  // Run before and after every runnable command (not for help or the version); a failing hook
  // fails the invocation, and the after hook runs only when the command succeeded.
  void PersistentHooks(std::function<Result<void>()> before, std::function<Result<void>()> after);

  // Whether the flag was given on the command line for cmd (its own or an inherited one).
  bool Changed(const CLI::App* cmd, const std::string& name) const;

  struct Invocation {
    enum class Kind { kRun, kHelp, kVersion };
    Kind kind = Kind::kHelp;
    CLI::App* command = nullptr;
    std::vector<std::string> args;
  };
  // Parses argv (argv[0] is the program). A failure carries the parser's message; `command` of
  // LastCommand() then names the command whose usage belongs to it.
  Result<Invocation> Parse(int argc, const char* const* argv);
  CLI::App* LastCommand() const { return last_; }
  // Runs the command, or prints its help or the version on out.
  Result<void> Execute(const Invocation& inv, std::ostream& out);

  // The command's whole help text and its usage part alone (both end with a newline).
  std::string Help(const CLI::App* cmd) const;
  std::string Usage(const CLI::App* cmd) const;
  // "tevsnctl service start"
  std::string Path(const CLI::App* cmd) const;
  // The command and everything below it.
  CommandDoc Describe(const CLI::App* cmd) const;

 private:
  struct Flag {
    std::string name;
    char shorthand = 0;
    std::string varname;  // "string", "stringArray", "duration"; empty for booleans
    std::string usage;
    std::string default_text;  // empty: zero default, not shown
    bool quote_default = false;
    bool persistent = false;
    CLI::Option* option = nullptr;  // null for the help flag, which CLI11 owns
    std::string* text = nullptr;
    std::vector<std::string>* values = nullptr;
    bool* boolean = nullptr;
    std::int64_t* integer = nullptr;
    // Duration flags: every copy writes the shared text, parsed into *duration after CLI11.
    std::chrono::nanoseconds* duration = nullptr;
    std::shared_ptr<std::string> duration_text;
  };
  struct Node {
    CommandDef cmd_def;
    std::string name;
    CLI::App* parent = nullptr;
    std::vector<CLI::App*> children;
    std::vector<Flag> flags;      // declared on this command
    std::vector<Flag> inherited;  // persistent flags of the ancestors, registered here as well
  };

  Node& NodeOf(const CLI::App* cmd);
  const Node& NodeOf(const CLI::App* cmd) const;
  void Prepare(CLI::App* cmd, Node& node);
  static void Register(CLI::App* cmd, Flag& flag);
  void AddFlag(CLI::App* cmd, Flag flag);
  std::string FlagUsages(std::vector<const Flag*> flags) const;
  Result<void> CheckExtras(CLI::App* cmd, bool leaf, std::vector<std::string>* positional) const;
  Result<void> ConvertDurations(const CLI::App* cmd) const;
  Result<void> ConvertDurationsOf(const Node& node) const;

  std::unique_ptr<CLI::App> app_;
  std::map<const CLI::App*, Node> nodes_;
  CLI::Option* version_ = nullptr;
  std::string version_line_;
  std::function<Result<void>()> before_;
  std::function<Result<void>()> after_;
  CLI::App* last_ = nullptr;
};

}  // namespace tev::cli
