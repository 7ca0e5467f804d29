/*
 * Renders a command tree as a roff manual page, a bash completion script or a zsh completion
 * script, each returned as one string. Generate picks the builder, and each builder first flattens
 * the tree with Visible, which leaves out hidden subcommands and all below them. The two shell
 * builders then let CommandPathLoop write the part they share; the shell code they add after it
 * depends on the variables it sets: cmdpath, valued and files. The flattened lists hold pointers
 * into the caller's tree, so the tree must stay in place and unchanged until a builder returns.
 */
#include "tev/cli/docs.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string_view>

#include "tev/util/roff.h"

namespace tev::cli::docs {
namespace {

using util::RoffText;

// The words a flag is written as: "--name" and "-n".
std::vector<std::string> FlagWords(const FlagDoc& flag) {
  std::vector<std::string> words{"--" + flag.name};
  if (flag.shorthand != 0) words.push_back(std::string("-") + flag.shorthand);
  return words;
}

// The name alone decides: "conf-file" gets file names offered as its value, "name" does not. A new
// flag whose value is a path needs a name with one of these endings.
bool TakesFile(const FlagDoc& flag) {
  return flag.name.ends_with("file") || flag.name.ends_with("path");
}

// Every visible command, depth first, the root first.
void Visible(const CommandDoc& cmd, std::vector<const CommandDoc*>& out) {
  // The hidden mark is tested on children only, so the command passed in is listed even if it is
  // hidden itself.
  out.push_back(&cmd);
  for (const CommandDoc& child : cmd.children) {
    if (!child.hidden) Visible(child, out);
  }
}

// Own flags come before inherited ones, and the completion scripts offer them in that order. The
// pointers refer to the vectors inside cmd.
std::vector<const FlagDoc*> AllFlags(const CommandDoc& cmd) {
  std::vector<const FlagDoc*> flags;
  for (const auto& f : cmd.flags) flags.push_back(&f);
  for (const auto& f : cmd.inherited) flags.push_back(&f);
  return flags;
}

// Words of flags that take a value, anywhere in the tree (their value is no command word).
std::string ValuedFlags(const std::vector<const CommandDoc*>& cmds) {
  // An inherited flag turns up once for each command that has it; the set keeps one copy and sorts
  // the words, so the same tree gives the same text.
  std::set<std::string> words;
  for (const CommandDoc* cmd : cmds) {
    for (const FlagDoc* flag : AllFlags(*cmd)) {
      if (flag->varname.empty()) continue;
      for (const auto& w : FlagWords(*flag)) words.insert(w);
    }
  }
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Works like ValuedFlags but keeps only flags that pass TakesFile, so its words are a subset of
// that list. The scripts rely on this: they look into files only after a match in valued.
std::string FileFlags(const std::vector<const CommandDoc*>& cmds) {
  std::set<std::string> words;
  for (const CommandDoc* cmd : cmds) {
    for (const FlagDoc* flag : AllFlags(*cmd)) {
      if (flag->varname.empty() || !TakesFile(*flag)) continue;
      for (const auto& w : FlagWords(*flag)) words.insert(w);
    }
  }
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string FunctionName(const std::string& program) {
  std::string name = "_";
  // A character that is not a letter or digit becomes an underscore, so "my-tool" gives
  // "_my_tool". The cast is needed because isalnum is undefined for negative char values.
  for (char c : program) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// A text inside single quotes of a shell script.
std::string SingleQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A shell has no escape inside single quotes, so the quote is closed, an escaped one is
      // added and a new quote is opened: don't becomes 'don'\''t'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A text of paragraphs: an empty line starts a new paragraph.
std::string RoffParagraphs(const std::string& text) {
  // Escaping comes first. Done after the loop, it would also escape the .PP requests inserted
  // there, and they would print as text.
  std::string out = RoffText(text);
  // The search goes on 5 characters later because that is the length of the inserted "\n.PP\n".
  for (std::size_t at = out.find("\n\n"); at != std::string::npos; at = out.find("\n\n", at + 5)) {
    out.replace(at, 2, "\n.PP\n");
  }
  return out;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Writes one .TP entry per flag: the tag line with shorthand, name and value name, then the usage
// text. For 'n' and "name" the tag starts "\fB\-n\fR, \fB\-\-name\fR"; the escaped hyphens print
// as real minus signs that can be copied into a shell.
void ManFlags(std::ostringstream& out, const std::vector<FlagDoc>& flags) {
  for (const FlagDoc& flag : flags) {
    out << ".TP\n";
    if (flag.shorthand != 0) out << "\\fB\\-" << flag.shorthand << "\\fR, ";
    out << "\\fB\\-\\-" << RoffText(flag.name) << "\\fR";
    if (!flag.varname.empty()) out << " \\fI" << RoffText(flag.varname) << "\\fR";
    out << "\n" << RoffText(flag.usage);
    if (!flag.default_text.empty()) out << " (default " << RoffText(flag.default_text) << ")";
    out << "\n";
  }
}

}  // namespace

std::string ManPage(const CommandDoc& root, const ManInfo& info) {
  std::ostringstream out;
  // The title request has to come before the sections. Its date argument stays empty, so the page
  // depends on the tree and info alone.
  out << ".TH " << Upper(root.name) << " " << info.section << " \"\" \"" << root.name << " " << info.version
      << "\" \"TEV Service Node\"\n";
  out << ".SH NAME\n" << RoffText(root.name) << " \\- " << RoffText(root.short_help) << "\n";
  out << ".SH SYNOPSIS\n.B " << RoffText(root.name) << "\n[\\fIcommand\\fR] [\\fIflags\\fR]\n";
  out << ".SH DESCRIPTION\n" << RoffParagraphs(root.long_help.empty() ? root.short_help : root.long_help) << "\n";
  std::vector<const CommandDoc*> cmds;
  Visible(root, cmds);
  out << ".SH COMMANDS\n";
  for (const CommandDoc* cmd : cmds) {
    // The root is already covered by NAME, SYNOPSIS and DESCRIPTION. Commands that only group
    // others are not runnable and get no section, but their children are separate entries in cmds
    // and still do.
    if (cmd == &root || !cmd->runnable) continue;
    out << ".SS \"" << RoffText(cmd->use) << "\"\n"
        << RoffParagraphs(cmd->long_help.empty() ? cmd->short_help : cmd->long_help) << "\n";
    std::vector<FlagDoc> own;
    for (const FlagDoc& flag : cmd->flags) {
      // Without this the help flag would be repeated under every command; the root's flags further
      // down are written unfiltered.
      if (flag.name != "help") own.push_back(flag);
    }
    if (!own.empty()) {
      out << ".PP\nFlags:\n.RS\n";
      ManFlags(out, own);
      out << ".RE\n";
    }
    // Between .nf and .fi roff keeps line breaks as they are, which example command lines need.
    if (!cmd->example.empty()) out << ".PP\nExamples:\n.PP\n.nf\n" << RoffText(cmd->example) << "\n.fi\n";
  }
  out << ".SH GLOBAL FLAGS\n";
  ManFlags(out, root.flags);
  if (!root.exit_statuses.empty()) {
    out << ".SH EXIT STATUS\n";
    for (const auto& [status, meaning] : root.exit_statuses) {
      out << ".TP\n.B " << status << "\n" << RoffText(meaning) << "\n";
    }
  }
  if (!info.environment.empty()) {
    out << ".SH ENVIRONMENT\n";
    for (const auto& [name, meaning] : info.environment) {
      out << ".TP\n.B " << RoffText(name) << "\n" << RoffText(meaning) << "\n";
    }
  }
  if (!info.files.empty()) {
    out << ".SH FILES\n";
    for (const auto& [path, meaning] : info.files) {
      out << ".TP\n.I " << RoffText(path) << "\n" << RoffText(meaning) << "\n";
    }
  }
  if (!info.see_also.empty()) {
    out << ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < info.see_also.size(); ++i) {
      const std::string& ref = info.see_also[i];
      // Splits a reference into name and section: "other(1)" becomes ".BR other (1)", with the
      // name in bold and the rest in roman. Each entry therefore needs a '('. The comma is a
      // separate argument, left out after the last entry.
      const auto open = ref.find('(');
      out << ".BR " << RoffText(ref.substr(0, open)) << " " << ref.substr(open)
          << (i + 1 < info.see_also.size() ? " ," : "") << "\n";
    }
  }
  return out.str();
}

namespace {

// The shell loop both completions share: walks the words typed so far, skipping flags and their
// values, and extends cmdpath with each word that names a subcommand. Bash and zsh differ only in
// how the loop reads the words.
void CommandPathLoop(std::ostringstream& out, const CommandDoc& root, const std::vector<const CommandDoc*>& cmds,
                     std::string_view loopHead, std::string_view wordAt) {
  // The path starts as the root's name and grows by one word per level, so it can be compared with
  // the path of each command.
  out << "  local cmdpath=" << SingleQuoted(root.name) << " word i skip=0\n";
  // The blanks around the list let the script match " $word " as a whole word; without them
  // "--name" would also match inside "--name-x".
  out << "  local valued=" << SingleQuoted(" " + ValuedFlags(cmds) + " ") << "\n";
  out << "  local files=" << SingleQuoted(" " + FileFlags(cmds) + " ") << "\n";
  out << "  " << loopHead << "; do\n";
  out << "    word=" << wordAt << "\n";
  // Comes before the other tests, so a flag's value is dropped even if it looks like a flag or a
  // subcommand. In "tool --endpoint x svc", x is passed over and svc then extends the path.
  out << "    if ((skip)); then skip=0; continue; fi\n";
  out << "    case $word in\n";
  // In the form --flag=value the value is part of the same word, so the next word must not be
  // skipped.
  out << "      --*=*) continue ;;\n";
  out << "      -*) [[ $valued == *\" $word \"* ]] && skip=1; continue ;;\n";
  out << "    esac\n";
  out << "    case \"$cmdpath $word\" in\n";
  for (const CommandDoc* cmd : cmds) {
    // The quoted pattern is compared literally with the path plus the word. A word that names no
    // subcommand here, such as the argument of "tool svc start a", matches nothing and leaves the
    // path alone.
    if (cmd != &root) out << "      " << SingleQuoted(cmd->path) << ") cmdpath+=\" $word\" ;;\n";
  }
  out << "    esac\n";
  out << "  done\n";
}

}  // namespace

std::string BashCompletion(const CommandDoc& root) {
  std::vector<const CommandDoc*> cmds;
  Visible(root, cmds);
  const std::string fn = FunctionName(root.name);
  std::ostringstream out;
  out << "# bash completion for " << root.name << ", generated from its command tree\n";
  out << fn << "() {\n";
  out << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  CommandPathLoop(out, root, cmds, "for ((i = 1; i < COMP_CWORD; i++))", "${COMP_WORDS[i]}");
  // A flag still waiting for its value settles the offer: file names if it takes a file, otherwise
  // nothing. Returning here keeps commands and flags from being offered as the value.
  out << "  if [[ $valued == *\" $prev \"* ]]; then\n";
  out << "    if [[ $files == *\" $prev \"* ]]; then COMPREPLY=($(compgen -f -- \"$cur\")); else COMPREPLY=(); fi\n";
  out << "    return\n";
  out << "  fi\n";
  out << "  local commands='' flags=''\n";
  out << "  case $cmdpath in\n";
  for (const CommandDoc* cmd : cmds) {
    std::string commands, flags;
    // Visible filtered the list of commands, not their children vectors, so hidden children have
    // to be left out again here.
    for (const CommandDoc& child : cmd->children) {
      if (!child.hidden) commands += (commands.empty() ? "" : " ") + child.name;
    }
    for (const FlagDoc* flag : AllFlags(*cmd)) {
      for (const auto& w : FlagWords(*flag)) flags += (flags.empty() ? "" : " ") + w;
    }
    out << "    " << SingleQuoted(cmd->path) << ") commands=" << SingleQuoted(commands) << " flags=" << SingleQuoted(flags)
        << " ;;\n";
  }
  out << "  esac\n";
  out << "  if [[ $cur == -* ]]; then\n";
  out << "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n";
  out << "  else\n";
  out << "    COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n";
  out << "  fi\n";
  out << "}\n";
  out << "complete -F " << fn << " " << root.name << "\n";
  return out.str();
}

std::string ZshCompletion(const CommandDoc& root) {
  std::vector<const CommandDoc*> cmds;
  Visible(root, cmds);
  const std::string fn = FunctionName(root.name);
  // _describe splits each entry at the first unescaped colon, so colons in the word get a
  // backslash while those in the help text can stay.
  auto describe = [](const std::string& word, const std::string& help) {
    std::string escaped;
    for (char c : word) {
      if (c == ':') escaped += '\\';
      escaped += c;
    }
    return SingleQuoted(escaped + ":" + help);
  };
  std::ostringstream out;
  out << "#compdef " << root.name << "\n";
  out << "# zsh completion for " << root.name << ", generated from its command tree\n";
  out << fn << "() {\n";
  // In zsh the words array starts at 1 and holds the program name there, so the first word to look
  // at is number 2; bash counts from 0 and starts at 1. Both loops stop before the word being
  // completed.
  CommandPathLoop(out, root, cmds, "for ((i = 2; i < CURRENT; i++))", "${words[i]}");
  out << "  local prev=${words[CURRENT-1]}\n";
  out << "  if [[ $valued == *\" $prev \"* ]]; then\n";
  out << "    if [[ $files == *\" $prev \"* ]]; then _files; else _message value; fi\n";
  out << "    return\n";
  out << "  fi\n";
  out << "  local -a commands flags\n";
  out << "  case $cmdpath in\n";
  for (const CommandDoc* cmd : cmds) {
    out << "    " << SingleQuoted(cmd->path) << ")\n      commands=(";
    for (const CommandDoc& child : cmd->children) {
      if (!child.hidden) out << " " << describe(child.name, child.short_help);
    }
    out << " )\n      flags=(";
    for (const FlagDoc* flag : AllFlags(*cmd)) {
      for (const auto& w : FlagWords(*flag)) out << " " << describe(w, flag->usage);
    }
    out << " ) ;;\n";
  }
  out << "  esac\n";
  out << "  if [[ $PREFIX == -* ]]; then\n";
  out << "    _describe -t flags flag flags\n";
  out << "  else\n";
  out << "    _describe -t commands command commands\n";
  out << "  fi\n";
  out << "}\n";
  // A #compdef file is loaded as the body of the completion function, so the first request runs
  // these lines. Defining the function alone would offer nothing that time; this call answers it.
  out << fn << " \"$@\"\n";
  return out.str();
}

std::string Generate(Kind kind, const CommandDoc& root, const ManInfo& info) {
  switch (kind) {
    case Kind::kMan:
      return ManPage(root, info);
    case Kind::kBash:
      return BashCompletion(root);
    case Kind::kZsh:
      return ZshCompletion(root);
  }
  // Reached only for a value outside the listed kinds; the result is then an empty string.
  return {};
}

}  // namespace tev::cli::docs
