/*
 * Tests the command tree through a small sample tool: error wording, flag values, persistent
 * flags, and help and version output. The Tool fixture owns both the tree and the variables its
 * flags write to, and its run callbacks append to ran, so a test can see what was parsed and what
 * was executed. Tests call Tool::Parse with the words after the program name and pass the result
 * to Execute when they need the effect.
 */
#include "tev/cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tev::cli {
namespace {

// Leaves run empty, so a command made from this alone only groups others until Runnable gives it a
// callback.
CommandDef Def(std::string use, std::string short_help, std::string long_help = "") {
  CommandDef cmd_def;
  cmd_def.use = std::move(use);
  cmd_def.short_help = std::move(short_help);
  cmd_def.long_help = std::move(long_help);
  return cmd_def;
}

CommandDef Runnable(CommandDef cmd_def, int exact_args,
                     std::function<Result<void>(const std::vector<std::string>&)> run) {
  cmd_def.exact_args = exact_args;
  cmd_def.run = std::move(run);
  return cmd_def;
}

// A small tool shaped like the real ones: a group, a runnable leaf with flags, one with an argument.
struct Tool {
  std::string name;
  std::vector<std::string> params;
  bool flag = false;
  std::string endpoint;
  // Set before the constructor body runs, so DurationFlag picks up 30s as the default shown in the
  // help.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  std::vector<std::string> ran;
  CommandTree tree{Def("tool", "Tool short", "  Tool long help.\n")};
  CLI::App* group;
  CLI::App* leaf;
  CLI::App* withArg;

  // The persistent flags are declared before the first Add, as the tree requires; otherwise the
  // group and its commands would not accept them after their own names. The flags and callbacks
  // hold pointers into this object, so it has to stay where it was built.
  Tool() {
    tree.StringFlag(tree.root(), "endpoint", 0, &endpoint, "where to dial", true);
    tree.DurationFlag(tree.root(), "timeout", &timeout, "call timeout", true);
    tree.VersionFlag("tool version v1");
    group = tree.Add(tree.root(), Def("group", "A group"));
    CommandDef leafDef = Runnable(Def("leaf", "A leaf"), kNoArgs, [this](const std::vector<std::string>&) -> Result<void> {
      ran.push_back("leaf");
      return {};
    });
    leafDef.example = "  tool group leaf -n x";
    leaf = tree.Add(group, leafDef);
    // Flags used by one command can be declared after Add, since nothing has to inherit them.
    tree.StringFlag(leaf, "name", 'n', &name, "set the name");
    tree.StringArrayFlag(leaf, "param", 'p', &params, "a param (repeatable)");
    tree.BoolFlag(leaf, "flag", &flag, "a switch");
    withArg = tree.Add(group, Runnable(Def("one SERVICE", "Takes one"), 1,
                                       [this](const std::vector<std::string>& args) -> Result<void> {
                                         ran.push_back("one " + args.at(0));
                                         return {};
                                       }));
  }

  Result<CommandTree::Invocation> Parse(std::vector<std::string> args) {
    // The program name goes in before the pointers are taken, because inserting moves the strings
    // and would leave earlier c_str() results dangling.
    args.insert(args.begin(), "tool");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    return tree.Parse(static_cast<int>(argv.size()), argv.data());
  }
};

TEST(CommandTree, RefusesWhatTheParserShould) {
  // Each case pairs the words typed with the exact message expected. They cover unknown flags and
  // commands, argument counts, a flag without its value, the root-only version flag and a bad
  // duration.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"group", "leaf", "--bogus"}, "unknown flag: --bogus"},
      {{"group", "leaf", "--bogus=1"}, "unknown flag: --bogus"},
      {{"group", "leaf", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"group", "leaf", "extra"}, "unknown command \"extra\" for \"tool group leaf\""},
      {{"group", "nothing"}, "unknown command \"nothing\" for \"tool group\""},
      {{"nothing"}, "unknown command \"nothing\" for \"tool\""},
      {{"group", "one"}, "accepts 1 arg(s), received 0"},
      {{"group", "one", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"group", "leaf", "--name"}, "flag needs an argument: --name"},
      {{"group", "leaf", "--version"}, "unknown flag: --version"},
      {{"--timeout", "soon", "group", "leaf"},
       "invalid argument \"soon\" for \"--timeout\" flag: time: invalid duration \"soon\""},
  };
  for (const auto& c : cases) {
    // A new tool per case keeps values and parse state from carrying over.
    Tool tool;
    auto inv = tool.Parse(c.args);
    ASSERT_FALSE(inv.has_value()) << c.error;
    EXPECT_EQ(inv.error().message(), c.error);
  }
}

TEST(CommandTree, FlagsKeepValuesWholeAndLastWins) {
  Tool tool;
  auto inv = tool.Parse({"group", "leaf", "-p", "a,b", "--param=", "--param", "c", "-n", "x", "--name=y", "--flag"});
  ASSERT_TRUE(inv.has_value()) << inv.error().message();
  EXPECT_EQ(inv->kind, CommandTree::Invocation::Kind::kRun);
  // "a,b" stays one value, and "--param=" yields an empty string instead of taking the next word,
  // "--param", as its value.
  EXPECT_EQ(tool.params, (std::vector<std::string>{"a,b", "", "c"}));
  // The short and long forms are one option, so the later --name=y replaces the x given with -n.
  EXPECT_EQ(tool.name, "y");
  EXPECT_TRUE(tool.flag);
  std::ostringstream out;
  ASSERT_TRUE(tool.tree.Execute(*inv, out).has_value());
  // Parsing alone does not run the command; the callback's entry appears only after Execute.
  EXPECT_EQ(tool.ran, std::vector<std::string>{"leaf"});
}

TEST(CommandTree, PersistentFlagsAfterTheSubcommand) {
  Tool tool;
  auto inv = tool.Parse({"group", "one", "svc", "--endpoint", ":1234", "--timeout", "1m30s"});
  ASSERT_TRUE(inv.has_value()) << inv.error().message();
  EXPECT_EQ(tool.endpoint, ":1234");
  EXPECT_EQ(tool.timeout, std::chrono::seconds(90));
  EXPECT_TRUE(tool.tree.Changed(inv->command, "endpoint"));
  // "name" belongs to the sibling command leaf, so it is neither on the chain of "one" nor
  // inherited by it.
  EXPECT_FALSE(tool.tree.Changed(inv->command, "name"));
  std::ostringstream out;
  ASSERT_TRUE(tool.tree.Execute(*inv, out).has_value());
  EXPECT_EQ(tool.ran, std::vector<std::string>{"one svc"});

  // The same flag given ahead of the subcommand is counted on the root's option, so Changed has to
  // find it by walking up from "one".
  Tool before;
  auto early = before.Parse({"--endpoint", "x:1", "group", "one", "svc"});
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(before.endpoint, "x:1");
  EXPECT_TRUE(before.tree.Changed(early->command, "endpoint"));
  // No --timeout was given, so the conversion step leaves the default alone.
  EXPECT_EQ(before.timeout, std::chrono::seconds(30));
}

TEST(CommandTree, HelpAndVersion) {
  Tool tool;
  auto version = tool.Parse({"--version"});
  ASSERT_TRUE(version.has_value());
  std::ostringstream out;
  ASSERT_TRUE(tool.tree.Execute(*version, out).has_value());
  EXPECT_EQ(out.str(), "tool version v1\n");

  Tool helped;
  auto help = helped.Parse({"group", "leaf", "--help"});
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(help->kind, CommandTree::Invocation::Kind::kHelp);
  // The invocation names the leaf rather than the root, although help ends CLI11's parsing with an
  // exception.
  EXPECT_EQ(help->command, helped.leaf);
  // Pins the full layout: flags sorted by name, each table aligned on its own longest line, the
  // inherited flags in a separate table, and a default shown only for the timeout because the
  // endpoint's is empty.
  EXPECT_EQ(helped.tree.Help(helped.leaf),
            "A leaf\n"
            "\n"
            "Usage:\n"
            "  tool group leaf [flags]\n"
            "\n"
            "Examples:\n"
            "  tool group leaf -n x\n"
            "\n"
            "Flags:\n"
            "      --flag                a switch\n"
            "  -h, --help                help for leaf\n"
            "  -n, --name string         set the name\n"
            "  -p, --param stringArray   a param (repeatable)\n"
            "\n"
            "Global Flags:\n"
            "      --endpoint string    where to dial\n"
            "      --timeout duration   call timeout (default 30s)\n");
  EXPECT_TRUE(helped.ran.empty());

  // A group alone shows its help; the root's long help is trimmed.
  Tool root;
  // With no words argv holds just the program name, and the root has no callback, so the result is
  // help.
  auto group = root.Parse({});
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->kind, CommandTree::Invocation::Kind::kHelp);
  std::string text = root.tree.Help(root.tree.root());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The leading blanks and trailing newline of the long help must be gone for it to hold.
  EXPECT_EQ(text.rfind("Tool long help.\n\nUsage:\n  tool [command]\n\nAvailable Commands:\n  group       A group\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("Use \"tool [command] --help\" for more information about a command.\n"), std::string::npos);
}

}  // namespace
}  // namespace tev::cli
