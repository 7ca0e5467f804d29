// The manual page and completion scripts say what the command tree says.
#include "tev/cli/docs.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace tev::cli::docs {
namespace {

namespace fs = std::filesystem;

// A small tool: "tool svc start SERVICE --conf-file F --name N", "tool svc list", a hidden command.
class DocsTest : public testing::Test {
 protected:
  void SetUp() override {
    CommandDef root;
    root.use = "tool";
    root.short_help = "A tool";
    // The text holds what the page builder must treat with care: an empty line, a backslash and a
    // line that starts with a dot.
    root.long_help = "The tool.\n\nSecond paragraph with a \\ and\n.a line that looks like a request.";
    root.exit_statuses = {{"0", "done"}, {"1", "not done"}};
    tree_ = std::make_unique<CommandTree>(root);
    // Defined on the root, yet the cases below expect it among the offers for "svc start", after
    // that command's own flags.
    tree_->StringFlag(tree_->root(), "endpoint", 0, &endpoint_, "where to go", true);
    tree_->VersionFlag("tool version v1");
    CommandDef svc;
    svc.use = "svc";
    svc.short_help = "Services";
    CLI::App* group = tree_->Add(tree_->root(), svc);
    CommandDef start;
    start.use = "start SERVICE";
    start.short_help = "Start one";
    start.exact_args = 1;
    start.example = "  tool svc start a --conf-file x";
    start.run = [](const std::vector<std::string>&) { return Result<void>{}; };
    CLI::App* started = tree_->Add(group, start);
    tree_->StringFlag(started, "conf-file", 0, &file_, "the file");
    tree_->StringFlag(started, "name", 'n', &name_, "the name");
    CommandDef list;
    list.use = "list";
    list.short_help = "List them";
    list.run = start.run;
    tree_->Add(group, list);
    // A copy of list with another name and the hidden mark, so its absence from the outputs cannot
    // come from a lacking help text or run function.
    CommandDef secret = list;
    secret.use = "secret";
    secret.hidden = true;
    tree_->Add(tree_->root(), secret);
  }

  // What bash offers for the words typed so far (the last one being completed).
  std::string BashOffers(const std::vector<std::string>& words) {
    // Runs the generated script in a real bash: the script is sourced, the completion variables
    // are set by hand as the shell would do on Tab, the function is called and COMPREPLY is
    // printed, joined by blanks.
    const fs::path script = fs::path(testing::TempDir()) / "tool.bash";
    // The unnamed stream is closed at the end of this statement, so the script is completely
    // written before bash reads it.
    std::ofstream(script) << BashCompletion(tree_->Describe(tree_->root()));
    // compgen -f lists the current directory, so the command changes to the temporary one and
    // creates the file that the "conf-o" case expects.
    std::string cmd = "cd " + testing::TempDir() + " && touch conf-one.yaml && bash -c 'source " + script.string() +
                      "; COMP_WORDS=(";
    // The double quotes keep an empty word as a word, which stands for a cursor after a blank. The
    // whole command sits in single quotes, so a test word must not hold a single quote.
    for (const auto& w : words) cmd += "\"" + w + "\" ";
    // The index is that of the last word: {"tool", "svc", ""} gives 2. _tool is what FunctionName
    // makes of "tool". Shell errors are sent to the same output, so they make the comparison fail.
    cmd += "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; _tool; echo \"${COMPREPLY[*]}\"' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    std::string out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe.get()) != nullptr) out += buf.data();
    // echo ends its output with a newline even if COMPREPLY is empty; dropping it turns "no
    // offers" into an empty string.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The tree is given the addresses of these strings. They are declared before tree_ and so are
  // destroyed after it.
  std::string endpoint_, file_, name_;
  std::unique_ptr<CommandTree> tree_;
};

// Each case lists the typed words, with the one to complete last, and the exact offers in order.
// "list start" shows that this order comes from the described tree, since the fixture adds start
// first.
TEST_F(DocsTest, BashCompletesCommandsFlagsAndFilesAtEveryLevel) {
  struct Case {
    std::vector<std::string> words;
    std::string offers;
  } cases[] = {
      {{"tool", ""}, "svc"},  // the hidden command is not offered
      {{"tool", "s"}, "svc"},
      {{"tool", "svc", ""}, "list start"},
      {{"tool", "--endpoint", "x", "svc", "st"}, "start"},  // a flag's value is no command word
      {{"tool", "svc", "start", "--"}, "--conf-file --help --name --endpoint"},  // its own flags, then the global ones
      {{"tool", "svc", "start", "-"}, "--conf-file --help -h --name -n --endpoint"},
      {{"tool", "svc", "start", "--conf-file", "conf-o"}, "conf-one.yaml"},
      {{"tool", "svc", "start", "--name", ""}, ""},  // a value that is not a file: nothing to offer
      {{"tool", "-"}, "--endpoint --help -h --version -v"},
  };
  for (const auto& c : cases) {
    std::string typed;
    for (const auto& w : c.words) typed += w + " ";
    EXPECT_EQ(BashOffers(c.words), c.offers) << typed;
  }
}

// Checks pieces of the script's text and does not run zsh.
TEST_F(DocsTest, ZshScriptDescribesEveryVisibleCommandAndFlag) {
  const std::string zsh = ZshCompletion(tree_->Describe(tree_->root()));
  // rfind with position 0 can match only at the start, so this demands that #compdef is the very
  // first line, where zsh looks for it.
  EXPECT_EQ(zsh.rfind("#compdef tool\n", 0), 0u);
  EXPECT_NE(zsh.find("'tool svc')\n      commands=( 'list:List them' 'start:Start one' )"), std::string::npos) << zsh;
  EXPECT_NE(zsh.find("'--conf-file:the file'"), std::string::npos);
  EXPECT_NE(zsh.find("'-n:the name'"), std::string::npos);
  EXPECT_EQ(zsh.find("secret"), std::string::npos);
  // Of the flags that take a value, only conf-file has a name that marks a file; endpoint and name
  // must not appear between the two blanks.
  EXPECT_NE(zsh.find("local files=' --conf-file '"), std::string::npos);
}

TEST_F(DocsTest, ManualPageHoldsTheHelpOfEveryCommand) {
  ManInfo info;
  info.version = "v1";
  info.environment = {{"TOOL_ENDPOINT", "the endpoint"}};
  info.files = {{"/etc/tool.conf", "settings"}};
  // Two entries are needed to see that the comma follows the first and not the last.
  info.see_also = {"other(1)", "daemon(8)"};
  const std::string man = ManPage(tree_->Describe(tree_->root()), info);
  // Each text must appear as one unbroken piece, which fixes the order inside a section but not
  // between sections. The piece for "svc start" also shows that --help is left out of a command's
  // own flags.
  for (const std::string& want : {
           std::string(".TH TOOL 1 \"\" \"tool v1\" \"TEV Service Node\"\n.SH NAME\ntool \\- A tool\n"),
           // Paragraphs, an escaped backslash, and no line read as a request.
           std::string(".SH DESCRIPTION\nThe tool.\n.PP\nSecond paragraph with a \\e and\n\\&.a line that looks like a "
                       "request.\n"),
           std::string(".SS \"tool svc start SERVICE [flags]\"\nStart one\n.PP\nFlags:\n.RS\n.TP\n"
                       "\\fB\\-\\-conf\\-file\\fR \\fIstring\\fR\nthe file\n.TP\n\\fB\\-n\\fR, \\fB\\-\\-name\\fR "
                       "\\fIstring\\fR\nthe name\n.RE\n.PP\nExamples:\n.PP\n.nf\n  tool svc start a \\-\\-conf\\-file x\n.fi\n"),
           std::string(".SH GLOBAL FLAGS\n.TP\n\\fB\\-\\-endpoint\\fR \\fIstring\\fR\nwhere to go\n"),
           std::string(".SH EXIT STATUS\n.TP\n.B 0\ndone\n.TP\n.B 1\nnot done\n"),
           std::string(".SH ENVIRONMENT\n.TP\n.B TOOL_ENDPOINT\nthe endpoint\n"),
           std::string(".SH FILES\n.TP\n.I /etc/tool.conf\nsettings\n"),
           std::string(".SH SEE ALSO\n.BR other (1) ,\n.BR daemon (8)\n"),
       }) {
    EXPECT_NE(man.find(want), std::string::npos) << want << "\n---\n" << man;
  }
  EXPECT_EQ(man.find("secret"), std::string::npos);
  // The help shows the exit statuses after the usage.
  EXPECT_NE(tree_->Help(tree_->root()).find("\nExit Status:\n  0   done\n  1   not done\n"), std::string::npos);
}

}  // namespace
}  // namespace tev::cli::docs
