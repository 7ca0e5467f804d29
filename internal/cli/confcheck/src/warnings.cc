/*
 * Finds settings that do not stop the daemon but deserve a warning, and returns them as texts.
 * Warnings reads the file again and has UnknownKeys parse it; Walk then compares the parsed tree
 * with the field descriptions, section by section. The address and the secrets are judged from the
 * loaded configuration instead, and the file's mode and group from stat. No state is kept between
 * calls, and a step that cannot read its input adds no warning.
 */
#include "tev/cli/confwarnings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "tev/config/fields.h"
#include "tev/config/format.h"
#include "tev/util/gotext.h"
#include "tev/util/hostport.h"

namespace tev::cli::confcheck {
namespace {

using config::FieldInfo;
using config::Kind;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Edits (insert, delete, replace) between a and b, letter case ignored.
std::size_t Distance(const std::string& a, const std::string& b) {
  const std::string x = Lower(a), y = Lower(b);
  // One row is enough: before step i, row[j] is the distance between the first i - 1 letters of x
  // and the first j of y. diagonal saves the value to the upper left before it is overwritten.
  // "grpcc" and "grpc" give 1; two swapped letters count as 2.
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[y.size()];
}

std::string Join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// The loader inserts the exact key of a section and of a key with a default before it matches keys,
// so a spelling that differs in letter case is read only for the other fields, and only the first.
bool ReadsCaseVariant(const FieldInfo& field, const config::Map& section, const std::string& key) {
  // Sections are among the keys inserted exactly, so "CLI" is not read as "cli".
  if (field.kind() == Kind::Record || field.kind() == Kind::OptionalRecord) return false;
  if (!field.default_text().empty() || section.contains(field.key())) return false;
  // The first key in the map's order that matches apart from case is the one read; a second
  // variant of the same name gets false and is reported.
  for (const auto& [other, value] : section) {
    if (Lower(other) == Lower(field.key())) return other == key;
  }
  return false;
}

// Adds a warning for each unknown key of this section, then descends into the known ones. path is
// the dotted way to the section and is empty at the top.
void Walk(const config::Map& section, const std::vector<const FieldInfo*>& fields, const std::string& path,
          std::vector<std::string>& out) {
  for (const auto& [key, value] : section) {
    const FieldInfo* field = nullptr;
    for (const FieldInfo* f : fields) {
      if (f->key() == key) field = f;
    }
    // The exact spelling is tried first; only without one may a variant in letter case count as
    // the field.
    if (field == nullptr) {
      for (const FieldInfo* f : fields) {
        if (Lower(f->key()) == Lower(key) && ReadsCaseVariant(*f, section, key)) field = f;
      }
    }
    const std::string at = Join(path, key);
    if (field == nullptr) {
      const FieldInfo* nearest = nullptr;
      std::size_t best = std::numeric_limits<std::size_t>::max();
      for (const FieldInfo* f : fields) {
        const std::size_t d = Distance(key, f->key());
        // Only a smaller distance replaces the best so far, so on a tie the earlier field is
        // suggested.
        if (d < best) {
          best = d;
          nearest = f;
        }
      }
      // Close enough to be a slip of the keyboard rather than another word.
      const std::size_t limit = std::max<std::size_t>(2, key.size() / 3);
      // Two edits are always allowed, and one per three letters for long keys: "colour" has 6
      // letters and a limit of 2, "config_file_mod" has 15 and a limit of 5.
      if (nearest != nullptr && best <= limit) {
        out.push_back(fmt::format("{}: unknown key; did you mean {}?", at, Join(path, nearest->key())));
      } else {
        out.push_back(at + ": unknown key");
      }
      // Nothing below an unknown key is examined, so a misspelled section gives one warning rather
      // than one for each key in it.
      continue;
    }
    // A value whose shape does not fit its field, such as plain text in place of a section, is
    // passed over without a warning.
    if (const config::Map* nested = value.AsMap();
        nested != nullptr && (field->kind() == Kind::Record || field->kind() == Kind::OptionalRecord)) {
      Walk(*nested, field->children(), at, out);
    } else if (const config::List* items = value.AsList(); items != nullptr && field->kind() == Kind::RecordList) {
      // The index counts from 0 and becomes part of the path, as in "general.interfaces[0].tag".
      for (std::size_t i = 0; i < items->size(); ++i) {
        if (const config::Map* element = (*items)[i].AsMap()) {
          Walk(*element, field->children(), fmt::format("{}[{}]", at, i), out);
        }
      }
    }
  }
}

// The secrets the file holds, by key.
std::vector<std::string> Secrets(const nodeconfig::Conf& conf) {
  std::vector<std::string> keys;
  if (!conf.DBs.DocDB.Password.empty()) keys.push_back("dbs.doc.password");
  if (!conf.DBs.TSDB.Password.empty()) keys.push_back("dbs.ts.password");
  if (!conf.DBs.TSDB.Token.empty()) keys.push_back("dbs.ts.token");
  return keys;
}

}  // namespace

std::vector<std::string> UnknownKeys(const std::string& yaml, const std::vector<const FieldInfo*>& fields) {
  std::vector<std::string> out;
  auto tree = config::ParseDocument(config::FileType::YAML, yaml);
  // Text that does not parse gives an empty list, not an error.
  if (tree) Walk(*tree, fields, "", out);
  return out;
}

std::vector<std::string> Warnings(const std::filesystem::path& file, const nodeconfig::Conf& conf) {
  std::vector<std::string> out;
  std::ifstream in(file, std::ios::binary);
  // The text is needed because conf has a place only for known fields; an unknown key can be seen
  // only in the file.
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    out = UnknownKeys(text.str(), config::FieldInfosOf<nodeconfig::Conf>());
  }
  // A Unix socket is local by nature (its mode and group decide who may connect).
  if (!util::IsLoopbackAddress(conf.Cli.Grpc) && !conf.Cli.Grpc.starts_with("unix:")) {
    out.push_back(fmt::format("cli.grpc {} is not a loopback address: the local stream has no transport security "
                              "and no login, so anyone who reaches it controls this node's services",
                              util::Quote(conf.Cli.Grpc)));
  }
  const auto secrets = Secrets(conf);
  struct stat st{};
  // stat follows symbolic links, so the target's mode and group are judged. Without a secret in
  // the file its mode does not matter.
  if (!secrets.empty() && ::stat(file.c_str(), &st) == 0) {
    // Root's own group may read it (the packaged file is 0640 root:root).
    const bool others = (st.st_mode & S_IROTH) != 0;
    const bool group = (st.st_mode & S_IRGRP) != 0 && st.st_gid != 0;
    if (others || group) {
      std::string keys;
      // Only the names of the keys go into the warning, not the secrets themselves.
      for (const auto& key : secrets) keys += (keys.empty() ? "" : ", ") + key;
      // The mask removes the file type bits from st_mode, leaving the permissions to be printed,
      // for example 0644.
      out.push_back(fmt::format("{} holds {} and is readable by {} (mode {:04o}, group {}): make it 0600, or 0640 "
                                "with group root",
                                file.string(), keys, others ? "every local user" : "its group", st.st_mode & 07777,
                                st.st_gid));
    }
  }
  return out;
}

}  // namespace tev::cli::confcheck
