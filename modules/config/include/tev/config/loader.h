// The configuration loader: finds a file in an ordered list of directories, reads it as YAML,
// JSON or TOML into a key tree, fills in per-field defaults and converts the tree into a typed
// record (see fields.h for how a record declares its fields).
//
//   auto loader = config::Init<MyConf>("my.conf", config::FileType::YAML, {"/etc/my", "config"});
//   if (!loader) return Fail(loader.error());
//   MyConf conf = (*loader)->Get();
//
// Thread safety: a Loader may be shared between threads. Get and GetConfigPathUsed take the
// reader side of the loader's reader/writer lock; every operation that changes the key tree, the
// record or the directory used takes the writer side. Callers only ever receive copies.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tev/config/errors.h"
#include "tev/config/fields.h"
#include "tev/config/format.h"
#include "tev/config/value.h"
#include "tev/util/err.h"

namespace tev::config {

// Converts `input` (a section, or null for an empty one) into *target: fills in the defaults of
// T (creating absent optional sections) on a copy of the input, then decodes with weak typing.
// The input is never changed.
template <class T>
Result<void> Decode(const Value& input, T* target) {
  if constexpr (!Record<T>) {
    return Fail(Err("target must be a pointer to a struct"));
  } else {
    if (target == nullptr) return Fail(Err("target must be a pointer to a struct"));
    Map tree;
    if (const Map* m = input.AsMap()) {
      tree = *m;
    } else if (!input.IsNull()) {
      return Fail(Err("input data is not a compatible map"));
    }
    if (auto r = FillDefaults<T>(tree, 1, true); !r) return r;
    return DecodeRecord(tree, *target, "");
  }
}

// A file found and parsed, before decoding.
struct FoundFile {
  Map tree;
  int path_index = -1;  // index of the directory the file was read from
};

// Steps shared by every record type: checks the arguments, searches the directories in order (the
// first readable file wins; unreadable candidates are skipped silently) and parses the content.
Result<FoundFile> FindAndParse(const std::string& name, FileType type,
                               const std::vector<std::string>& paths);

template <Record T>
class Loader {
 public:
  // Use Init; public only so that Init can build it in place.
  Loader(std::string name, FileType type, std::vector<std::string> paths, FoundFile found, T model)
      : configName_(std::move(name)),
        configType_(type),
        configPath_(std::move(paths)),
        configPathUsed_(found.path_index),
        rawMap_(std::move(found.tree)),
        model_(std::move(model)) {}

  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // A copy of the current record.
  T Get() const {
    std::shared_lock lock(mu_);
    return model_;
  }

  // The directory (an element of the list given to Init) the file was read from.
  std::string GetConfigPathUsed() const {
    std::shared_lock lock(mu_);
    return configPath_.at(static_cast<std::size_t>(configPathUsed_));
  }

  // A copy of the key tree as read from the file (defaults are not part of it).
  Map RawMap() const {
    std::shared_lock lock(mu_);
    return rawMap_;
  }

  const std::string& configName() const { return configName_; }
  FileType configType() const { return configType_; }
  const std::vector<std::string>& configPath() const { return configPath_; }

 private:
  const std::string configName_;
  const FileType configType_;
  const std::vector<std::string> configPath_;

  mutable std::shared_mutex mu_;  // guards configPathUsed_, rawMap_ and model_
  int configPathUsed_;
  Map rawMap_;
  T model_;
};

template <Record T>
using LoaderPtr = std::unique_ptr<Loader<T>>;

// Finds, reads, parses and decodes the file `name` from the first directory of `paths` that holds
// a readable one. Every failure returns no loader.
template <Record T>
Result<LoaderPtr<T>> Init(std::string name, FileType type, std::vector<std::string> paths) {
  auto found = FindAndParse(name, type, paths);
  if (!found) return Fail(found.error());
  T model{};
  if (auto r = Decode(Value(found->tree), &model); !r) return Fail(r.error());
  return std::make_unique<Loader<T>>(std::move(name), type, std::move(paths), std::move(*found),
                                     std::move(model));
}

}  // namespace tev::config
