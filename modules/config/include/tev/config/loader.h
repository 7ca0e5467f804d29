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
// record or the directory used takes the writer side. Callers only ever receive copies. Set,
// Update and Save may run concurrently with watched reloads; change callbacks run on a watch's
// own thread, with no loader lock held.
//
// Changes and watching:
//
//   loader->OnConfigChange([](const config::ChangeEvent& e) { ... });
//   auto watch = loader->WatchConfig();  // the watch runs until `watch` is stopped or dropped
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
#include "tev/config/watch.h"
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
// A file larger than kMaxConfigFileBytes fails with ErrConfigFileTooLarge.
Result<FoundFile> FindAndParse(const std::string& name, FileType type,
                               const std::vector<std::string>& paths);

namespace detail {
std::string JoinFile(const std::string& dir, const std::string& name);
// Stores `value` under the dotted `key`, creating the sections on the way.
Result<void> SetDeepValue(Map& tree, std::string_view key, Value value);
// Replaces the file at `path` (through its symbolic links) atomically with `bytes`.
Result<void> WriteConfigFile(const std::string& path, const std::string& bytes);
}  // namespace detail

template <Record T>
struct Loaded {
  FoundFile found;
  T model{};
};

// Finds, parses and decodes; used by Init and Update.
template <Record T>
Result<Loaded<T>> LoadFile(const std::string& name, FileType type, const std::vector<std::string>& paths) {
  auto found = FindAndParse(name, type, paths);
  if (!found) return Fail(found.error());
  Loaded<T> loaded{std::move(*found), T{}};
  if (auto r = Decode(Value(loaded.found.tree), &loaded.model); !r) return Fail(r.error());
  return loaded;
}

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

  // Every watch of this loader ends (and its threads are joined) before the loader goes. A loader
  // must not be destroyed from inside its own change callback.
  ~Loader() { StopWatches(); }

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

  // Sets the dotted `key` ("a.b.c") in the key tree, creating missing sections, and rebuilds the
  // record. A part that holds something other than a section fails with
  // "cannot traverse key '<part>': value is not a map" (sections made before it stay). When the
  // record cannot be rebuilt ("failed to sync model after set: ..."), the tree keeps the change and
  // the record stays as it was.
  Result<void> Set(std::string_view key, Value value) {
    std::unique_lock lock(mu_);
    if (auto r = detail::SetDeepValue(rawMap_, key, std::move(value)); !r) return r;
    T model{};
    if (auto r = Decode(Value(rawMap_), &model); !r) {
      return Fail(Err::Wrap("failed to sync model after set: " + r.error().message(), r.error()));
    }
    model_ = std::move(model);
    return {};
  }

  // Loads the file again from scratch (searching from the first directory); on failure nothing
  // changes.
  Result<void> Update() {
    auto loaded = LoadFile<T>(configName_, configType_, configPath_);
    if (!loaded) return Fail(loaded.error());
    std::unique_lock lock(mu_);
    rawMap_ = std::move(loaded->found.tree);
    model_ = std::move(loaded->model);
    configPathUsed_ = loaded->found.path_index;
    return {};
  }

  // Writes the key tree (not the record: defaults stay out) back to the file it came from, in the
  // loader's format, replacing the file atomically. A new file gets mode 0644 (less the umask),
  // an existing one keeps its mode; a symbolic link is written through to its target.
  Result<void> Save() const {
    std::string path;
    Result<std::string> bytes;
    {
      std::shared_lock lock(mu_);
      path = detail::JoinFile(configPath_.at(static_cast<std::size_t>(configPathUsed_)), configName_);
      bytes = FormatDocument(configType_, rawMap_);
    }
    if (!bytes) {
      if (bytes.error().Is(ErrConfigFileTypeNotSupported)) return Fail(bytes.error());
      return Fail(Err::Wrap("failed to marshal config: " + bytes.error().message(), bytes.error()));
    }
    return detail::WriteConfigFile(path, *bytes);
  }

  // The callback run after a watched reload changed the record.
  void OnConfigChange(ChangeCallback callback) {
    std::lock_guard lock(callbackMu_);
    onConfigChange_ = std::move(callback);
  }

  // Starts watching the file; returns once the watch is established or has failed. The watch
  // reloads the file after each burst of changes (debounced) and calls the change callback when
  // the record differs; it ends when the file is removed, when the handle is stopped or dropped,
  // or when the loader is destroyed. Several watches may run at once; they share one debounce.
  Result<WatchHandle> WatchConfig(WatchTimings timings = {}) {
    std::string file;
    {
      std::shared_lock lock(mu_);
      file = detail::JoinFile(configPath_.at(static_cast<std::size_t>(configPathUsed_)), configName_);
    }
    auto watch = FileWatch::Start(file, debounce_, [this](const std::string& path) { reloadAndNotify(path); },
                                  timings);
    if (!watch) return Fail(watch.error());
    std::lock_guard lock(watchMu_);
    std::erase_if(watches_, [](const auto& w) { return !w->Running(); });
    watches_.push_back(*watch);
    return WatchHandle(*watch);
  }

 private:
  void reloadAndNotify(const std::string& path) {
    const T before = Get();
    if (!Update()) return;  // the previous record stays in force
    const T after = Get();
    if (RecordsEqual(before, after)) return;
    ChangeCallback callback;
    {
      std::lock_guard lock(callbackMu_);
      callback = onConfigChange_;
    }
    if (callback) callback(ChangeEvent{path, Op::Write});
  }

  void StopWatches() {
    std::vector<std::shared_ptr<FileWatch>> watches;
    {
      std::lock_guard lock(watchMu_);
      watches.swap(watches_);
    }
    for (auto& w : watches) w->Stop();
  }

  const std::string configName_;
  const FileType configType_;
  const std::vector<std::string> configPath_;

  mutable std::shared_mutex mu_;  // guards configPathUsed_, rawMap_ and model_
  int configPathUsed_;
  Map rawMap_;
  T model_;

  std::mutex callbackMu_;  // guards onConfigChange_
  ChangeCallback onConfigChange_;
  const std::shared_ptr<Debounce> debounce_ = std::make_shared<Debounce>();
  std::mutex watchMu_;  // guards watches_
  std::vector<std::shared_ptr<FileWatch>> watches_;
};

template <Record T>
using LoaderPtr = std::unique_ptr<Loader<T>>;

// Finds, reads, parses and decodes the file `name` from the first directory of `paths` that holds
// a readable one. Every failure returns no loader.
template <Record T>
Result<LoaderPtr<T>> Init(std::string name, FileType type, std::vector<std::string> paths) {
  auto loaded = LoadFile<T>(name, type, paths);
  if (!loaded) return Fail(loaded.error());
  return std::make_unique<Loader<T>>(std::move(name), type, std::move(paths), std::move(loaded->found),
                                     std::move(loaded->model));
}

}  // namespace tev::config
