// The manual page and the bash and zsh completion scripts of an operator tool, generated from the
// tool's own command tree (CommandTree::Describe), so they never say other than its --help.
// One generator for both tools. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tev/cli/command.h"

namespace tev::cli::docs {

enum class Kind { kMan, kBash, kZsh };

// What a manual page says beyond the command tree.
struct ManInfo {
  std::string section = "1";
  std::string version;                                            // "v26.9.143"
  std::vector<std::pair<std::string, std::string>> environment;  // variable, meaning
  std::vector<std::pair<std::string, std::string>> files;        // path, meaning
  std::vector<std::string> see_also;                             // "tevsnd(8)"
};

// roff (man(7) macros): NAME, SYNOPSIS, DESCRIPTION, COMMANDS (every visible command with its
// flags and examples), GLOBAL FLAGS, EXIT STATUS, ENVIRONMENT, FILES, SEE ALSO.
std::string ManPage(const CommandDoc& root, const ManInfo& info);
// Completes visible commands and flags at every level, and file names after flags whose name
// ends in "file" or "path"; `complete -F` for the root's name.
std::string BashCompletion(const CommandDoc& root);
// The same for zsh, with the short help of each command and flag ("#compdef" script).
std::string ZshCompletion(const CommandDoc& root);

std::string Generate(Kind kind, const CommandDoc& root, const ManInfo& info);

}  // namespace tev::cli::docs
