/*
 * Stores each collection as one file, root/database/collection.db, holding a JSON array of strings
 * in which each string is one record's text. An opened collection keeps its records in memory:
 * finds read them under a shared lock, changes take the lock exclusively, edit the memory and then
 * write the whole file anew through Rewrite. The way in leads from InitFileDB through ConnectDB
 * and createCollection to OpenFiles, which hands out one live handle per path for the whole
 * process. On a subscribed signal a task per collection marks it closed, and its operations then
 * fail as not open.
 */
#include "tev/db/docdb/filedb.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

#include "jsontext.h"
#include "match.h"
#include "tev/db/docdb/query.h"
#include "tev/util/atomic_file.h"
#include "tev/util/gojson.h"
#include "tev/util/gotext.h"
#include "tev/util/signals.h"

namespace tev::db::docdb {
namespace filedb {
namespace {

constexpr mode_t kDirMode = 0775;
constexpr mode_t kFileMode = 0664;

// "open /x: permission denied": the system's message in the lower-case form of other tools.
std::string SysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  // "Permission denied" becomes "permission denied", while a text that starts with two capitals,
  // as an acronym does, is left as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return fmt::format("{} {}: {}", op, path, text);
}

// Names become path components below the store's root; none may climb out of it.
Result<void> CheckName(std::string_view what, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Fail(fmt::format("invalid {} name {}: must not be empty, \".\" or \"..\", nor contain \"/\" or NUL", what,
                            util::Quote(name)));
  }
  return {};
}

// Creates path with its parents (0775 before the umask) when it does not exist.
Result<void> EnsureDir(const std::string& dir) {
  // Made absolute and normalised first, so that "a/../b" does not create a on the way to b.
  std::error_code ec;
  const std::string path = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec) return Fail(fmt::format("failed to create dir {}: {}", dir, ec.message()));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return Fail(SysError("stat", path, errno));
  std::string prefix;
  // Walks down from the root and tries each prefix: "/data/app" means mkdir "/data", then
  // "/data/app". EEXIST is the normal answer for parents already there and also covers another
  // process creating one in between.
  for (const auto& part : std::filesystem::path(path)) {
    if (part == "/") {
      prefix = "/";
      continue;
    }
    if (part.empty()) continue;
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    prefix += part.string();
    if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return Fail(fmt::format("failed to create dir {}: {}", path, SysError("mkdir", prefix, errno)));
    }
  }
  return {};
}

std::string WrongQuery(std::string_view op, std::string_view query) {
  return fmt::format("[{}]wrong query filter format <{}>! It must be JSON ", op, query);
}

// Compares the exact text: "{ }" with a space is treated as an ordinary query. Callers ask this
// before ValidJSON, which would refuse the empty text.
bool MatchesAll(std::string_view query) { return query.empty() || query == "{}"; }

// One record in the three forms its uses need: text for results, sorting, regex matching and the
// duplicate test; encoded for the file; value for plain matching and field filters without parsing
// again. Append and Replace derive the other two from text, so no form may be changed alone.
struct StoredRecord {
  std::string text;
  std::string encoded;  // text as the JSON string the file holds, quotes included
  Json value;           // parsed text; null when the text is not JSON
};

std::string Encoded(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  util::AppendJSONString(out, text);
  return out;
}

Json ParseRecord(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception&) {
    // Records loaded from a file need not be JSON; such a text is kept and returned, with a null
    // value for matching.
    return Json();
  }
}

// The value at one path of every record, in collection order (nullptr: none): a find by that path
// reads these instead of walking each record's tree. The pointers stay valid while their records
// are unchanged, whatever the record list does.
using Column = std::vector<const Json*>;
struct KeptColumn {
  Path path;
  Column values;
};

// One member of a query, ready to test against records.
struct QueryMember {
  Path path;
  Json value;
  std::unique_ptr<RE2> regex;      // regex variant only
  const Column* column = nullptr;  // the values at path, when kept
};

// One result record with its sort keys: a record's own text (valid under the collection's lock)
// or a filtered copy.
struct ResultItem {
  // When set, points into records_ and avoids copying the texts of matches that fall outside the
  // page; when null, filtered holds the text.
  const std::string* record = nullptr;
  std::string filtered;
  const std::string& text() const { return record ? *record : filtered; }
  struct Key {
    enum Kind { kOther, kNumber, kString } kind = kOther;
    double number = 0;
    std::string text;
    Json value;
  };
  std::vector<Key> keys;
};

// Fills number and text whatever the kind, because SortsBefore picks the comparison by the first
// record's kind and reads the second in that form. The kind comes from the first character: "10"
// in quotes is a string and -3 a number, while true, null, objects, arrays and missing values stay
// kOther.
ResultItem::Key SortKey(std::string_view text, const Path& path) {
  ResultItem::Key key;
  const auto raw = RawAt(text, path);
  key.number = ValueNumber(raw);
  key.text = ValueText(raw);
  if (raw && !raw->empty()) {
    const char c = raw->front();
    if (c == '"') key.kind = ResultItem::Key::kString;
    if (c == '-' || (c >= '0' && c <= '9')) key.kind = ResultItem::Key::kNumber;
    try {
      key.value = Json::parse(*raw);
    } catch (const nlohmann::json::exception&) {
    }
  }
  return key;
}

// a before b. Decided by the first value's kind: numbers compare with the second read as a number,
// strings with the second's text; anything else leaves the two unordered. Equal values of all but
// the last field hand over to the next field.
bool SortsBefore(const ResultItem& a, const ResultItem& b, const std::vector<bool>& asc) {
  // Reads keys[i] for every entry of asc, so each item needs as many keys as asc has entries. With
  // asc for age and name, ages 3 and 3 pass on to name, while 3 and 5 are decided by age.
  for (std::size_t i = 0; i < asc.size(); ++i) {
    const auto& ka = a.keys[i];
    const auto& kb = b.keys[i];
    // The last field skips this test: with nothing left to hand over to, its comparison gives
    // false for equal values.
    if (i + 1 < asc.size() && JSONEqual(ka.value, kb.value)) continue;
    switch (ka.kind) {
      case ResultItem::Key::kNumber:
        return asc[i] ? ka.number < kb.number : ka.number > kb.number;
      case ResultItem::Key::kString:
        return asc[i] ? ka.text < kb.text : ka.text > kb.text;
      default:
        return false;
    }
  }
  return false;
}

// A stable merge sort that stays within bounds whatever the comparison says: the order above is
// not a strict weak order when kinds are mixed, which std::sort does not tolerate.
void MergeSort(std::vector<ResultItem>& items, const std::vector<bool>& asc) {
  // Merges runs of doubling width from items into buf. Five items: width 1 gives runs of 2, 2 and
  // 1, width 2 gives 4 and 1, width 4 gives 5. The std::min calls cut the last run short, so a
  // lone tail is copied across unchanged.
  std::vector<ResultItem> buf(items.size());
  for (std::size_t width = 1; width < items.size(); width *= 2) {
    for (std::size_t lo = 0; lo < items.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, items.size());
      const std::size_t hi = std::min(lo + 2 * width, items.size());
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // The right one goes first only when it is strictly before the left one; on a tie, or
        // between unordered values, the left one stays ahead.
        if (SortsBefore(items[j], items[i], asc)) {
          buf[k++] = std::move(items[j++]);
        } else {
          buf[k++] = std::move(items[i++]);
        }
      }
      while (i < mid) buf[k++] = std::move(items[i++]);
      while (j < hi) buf[k++] = std::move(items[j++]);
    }
    // Each pass fills buf completely before the swap; what remains in buf is moved-from and gets
    // overwritten in the next pass.
    items.swap(buf);
  }
}

Result<std::vector<std::string>> SortAndPage(std::vector<ResultItem> items, std::int64_t page, std::int64_t num,
                                             std::string_view sorting) {
  if (!sorting.empty()) {
    auto s = ParseSorting(sorting);
    if (!s) return std::unexpected(s.error());
    if (s->Fields && !s->Fields->empty()) {
      std::vector<Path> paths;
      for (const auto& f : *s->Fields) paths.push_back(SplitPath(f));
      for (auto& item : items) {
        item.keys.reserve(paths.size());
        for (const auto& p : paths) item.keys.push_back(SortKey(item.text(), p));
      }
      // Asc can be dereferenced because ParseSorting refuses lists of unequal length, and Fields
      // is not empty here.
      MergeSort(items, *s->Asc);
    }
  }
  auto window = SelectPage(page, num, items.size());
  if (!window) return std::unexpected(window.error());
  std::vector<std::string> out;
  out.reserve(window->count);
  for (std::size_t i = window->begin; i < window->begin + window->count; ++i) {
    // Stored texts are copied because the collection still owns them; filtered ones belong to
    // items and can be moved.
    out.push_back(items[i].record ? *items[i].record : std::move(items[i].filtered));
  }
  return out;
}

// ---- collection ----

class FileDBCollectionHandle final : public collectionHandle {
 public:
  // Opens the collection file, creating it (holding "[]") when it is missing or empty.
  static Result<std::shared_ptr<FileDBCollectionHandle>> Open(const std::string& path);
  ~FileDBCollectionHandle() override;

  // Turns false when the closing task has run and does not turn true again; OpenFiles then opens
  // the path anew.
  bool Valid() const {
    std::shared_lock lock(lock_);
    return valid_;
  }
  // Empties the collection (the file stays, holding "[]").
  Result<void> Clear();

  Result<void> addRecord(const RecordValue& record, bool useTimeout) override;
  Result<void> addRecords(const std::vector<RecordValue>& records, bool useTimeout) override;
  Result<void> arrayAppend(std::string_view queryJson, std::string_view newRecord, bool ignoreDuplicate,
                           bool useTimeout) override;
  Result<void> arrayDelete(std::string_view queryJson, std::string_view newRecord, bool useTimeout) override;
  Result<void> deleteRecord(std::string_view queryJson, bool useTimeout) override;
  Result<void> deleteRecords(std::string_view queryJson, bool useTimeout) override;
  Result<std::vector<std::string>> findRecords(std::string_view queryJson, std::int64_t page, std::int64_t num,
                                               std::string_view sorting, const FieldFilter& fieldFilter,
                                               bool useTimeout) override;
  Result<std::vector<std::string>> findRecordsWithRegex(std::string_view queryJson, std::int64_t page,
                                                        std::int64_t num, std::string_view sorting,
                                                        const FieldFilter& fieldFilter, bool useTimeout) override;
  Result<void> updateRecord(std::string_view queryJson, std::string_view newRecord, bool useTimeout) override;
  Result<void> updateRecords(std::string_view queryJson, std::string_view newRecord, bool useTimeout) override;

 private:
  explicit FileDBCollectionHandle(std::string path) : name_(std::move(path)) {}
  void StartClosingTask();
  void ClosingTask();

  std::unexpected<Err> NotOpen(std::string_view op) const {
    return Fail(fmt::format("[{}] collection {} not opend yet", op, name_));
  }
  // The caller holds lock_ exclusively, or is Open, where no other caller has the handle yet.
  Result<void> Rewrite();
  const Column* ColumnFor(const std::string& key, const Path& path) const;
  // The four changes below keep records_, recordsSet_, columns_ and the image state in step but
  // leave the file alone: their callers hold lock_ exclusively and follow up with Rewrite. Open,
  // while loading from the file, needs neither.
  void Append(std::string text);
  void Replace(std::size_t index, std::string text);
  void RemoveIf(const std::vector<bool>& remove);
  void RemoveAll();

  Result<std::vector<QueryMember>> ParseQuery(std::string_view op, std::string_view query, bool regex) const;
  bool Matches(std::size_t index, const std::vector<QueryMember>& members) const;
  Result<std::vector<std::size_t>> MatchingPositions(std::string_view op, std::string_view query, bool regex) const;
  Result<std::vector<std::string>> Find(std::string_view op, std::string_view queryJson, std::int64_t page,
                                        std::int64_t num, std::string_view sorting, const FieldFilter& fieldFilter,
                                        bool regex);
  // The record at index updated by the document, or an error; the collection is changed only
  // on success.
  Result<void> UpdateOne(std::size_t index, std::string_view newRecord);
  Result<void> AppendOne(std::size_t index, std::string_view newRecord, bool ignoreDuplicate);
  Result<void> DeleteFromOne(std::size_t index, std::string_view newRecord);
  Result<void> StoreChanged(std::size_t index, std::string text);
  // Selected positions for the bulk changes: every record for "{}", else the matches.
  Result<std::vector<std::size_t>> Selection(std::string_view op, std::string_view queryJson) const;
  template <class Change>
  Result<void> ChangeEach(const std::vector<std::size_t>& positions, Change&& change);

  const std::string name_;  // the file's path, used in messages
  mutable std::shared_mutex lock_;
  bool valid_ = true;
  // In collection order; query results, the "first match" and column entries are all positions in
  // this list.
  std::vector<StoredRecord> records_;
  std::unordered_set<std::string> recordsSet_;
  // The file's content for records_ while imageCurrent_: appends extend it, other changes make
  // the next rewrite join the records' encoded texts again.
  std::string image_;
  bool imageCurrent_ = false;

  // Columns of the paths finds asked for, at most kMaxColumns. Made by finds under columnsMu_
  // (with lock_ shared); kept up to date by every change, under lock_ exclusive.
  static constexpr std::size_t kMaxColumns = 16;
  mutable std::mutex columnsMu_;
  // Each column has one entry per record at the same index, which Matches relies on. Held by
  // pointer so that a column's address survives later insertions.
  mutable std::map<std::string, std::unique_ptr<KeptColumn>> columns_;

  // Closing task: the signal callback fills the one slot, the task closes the collection.
  std::mutex close_mu_;
  std::condition_variable close_cv_;
  // This flag and the next are guarded by close_mu_ and form the closing task's wait condition.
  bool close_requested_ = false;
  bool stopping_ = false;
  std::thread closer_;
  util::SignalHub::Subscription subscription_;
};

Result<std::shared_ptr<FileDBCollectionHandle>> FileDBCollectionHandle::Open(const std::string& path) {
  // Plain new because the constructor is private and std::make_shared could not reach it.
  std::shared_ptr<FileDBCollectionHandle> handle(new FileDBCollectionHandle(path));
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return Fail(SysError("open", path, errno));
  if (fd >= 0) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return Fail(SysError("read", path, err));
      }
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  bool write_empty = content.empty();
  if (!content.empty()) {
    // Loads the text after the last newline and ignores what stands before it. Files written by
    // Rewrite hold a single line, since newlines inside records are escaped in their JSON strings.
    const std::size_t nl = content.rfind('\n');
    const std::string_view last = nl == std::string::npos ? std::string_view(content)
                                                          : std::string_view(content).substr(nl + 1);
    nlohmann::json texts;
    try {
      texts = nlohmann::json::parse(last);
    } catch (const nlohmann::json::exception& e) {
      return Fail(JSONParseMessage(e));
    }
    if (!texts.is_array()) return Fail(fmt::format("collection file {} does not hold a JSON array of strings", path));
    for (const auto& t : texts) {
      if (!t.is_string()) return Fail(fmt::format("collection file {} does not hold a JSON array of strings", path));
      // imageCurrent_ is still false here, so loading does not build the image; the first Rewrite
      // joins it once.
      handle->Append(t.get<std::string>());
    }
  }
  handle->StartClosingTask();
  // Written at once, so that collectionExists, which looks for the file, finds a collection that
  // has no records yet.
  if (write_empty) {
    if (auto r = handle->Rewrite(); !r) return std::unexpected(r.error());
  }
  return handle;
}

void FileDBCollectionHandle::StartClosingTask() {
  // Captures this, not a shared_ptr: the task must not keep the handle alive, and the destructor
  // joins it before the members go away.
  closer_ = std::thread([this] { ClosingTask(); });
  // The callback takes close_mu_ alone and leaves lock_ to the task, so it does not wait for a
  // find or rewrite in progress.
  subscription_ = util::SignalHub::Instance().Subscribe({SIGHUP, SIGINT, SIGTERM, SIGQUIT}, [this](int) {
    {
      std::lock_guard lock(close_mu_);
      close_requested_ = true;  // one slot: later signals find it full
    }
    close_cv_.notify_one();
  });
}

void FileDBCollectionHandle::ClosingTask() {
  {
    // Its own scope releases close_mu_ before lock_ is waited for; otherwise a signal callback
    // would block behind a long operation.
    std::unique_lock lock(close_mu_);
    // The condition is tested before sleeping, so a flag set before the task got here is not
    // missed.
    close_cv_.wait(lock, [this] { return close_requested_ || stopping_; });
    // Woken by the destructor: there is nobody left to refuse operations to.
    if (!close_requested_) return;
  }
  // Every change is already on disk (each rewrite is flushed before it replaces the file), so
  // closing only has to stop further operations, after any one in progress.
  std::unique_lock lock(lock_);
  valid_ = false;
}

FileDBCollectionHandle::~FileDBCollectionHandle() {
  // Unsubscribed first, so that signals stop reaching the object before the task is told to end.
  subscription_.Reset();
  {
    std::lock_guard lock(close_mu_);
    // Set under close_mu_ so the change cannot fall between the task's test of the flags and its
    // going to sleep, which would lose the wake-up and leave join waiting.
    stopping_ = true;
  }
  close_cv_.notify_one();
  // Not joinable when Open failed before starting the task.
  if (closer_.joinable()) closer_.join();
}

// Writes the whole collection, so its cost grows with the collection and not with the change. A
// failed write leaves memory as it is, and the next successful Rewrite brings the file up to date.
Result<void> FileDBCollectionHandle::Rewrite() {
  if (!imageCurrent_) {
    std::size_t size = 2;
    for (const auto& r : records_) size += r.encoded.size() + 1;
    image_.clear();
    image_.reserve(size);
    image_.push_back('[');
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (i) image_.push_back(',');
      image_ += records_[i].encoded;
    }
    image_.push_back(']');
    imageCurrent_ = true;
  }
  return util::WriteFileAtomic(name_, image_, kFileMode);
}

void FileDBCollectionHandle::Append(std::string text) {
  recordsSet_.insert(text);
  Json value = ParseRecord(text);
  std::string encoded = Encoded(text);
  // Extends the image in place: "[X]" loses its bracket, gains ",Y" and "]" and becomes "[X,Y]";
  // an empty "[]" becomes "[Y]" with no comma. The emptiness test needs records_ as it was before
  // the new record is pushed.
  if (imageCurrent_) {
    image_.pop_back();  // "]"
    if (!records_.empty()) image_.push_back(',');
    image_ += encoded;
    image_.push_back(']');
  }
  records_.push_back(StoredRecord{std::move(text), std::move(encoded), std::move(value)});
  // Done after the push, because the columns must point into the stored value and not into the
  // local one.
  for (auto& entry : columns_) entry.second->values.push_back(ValueAt(records_.back().value, entry.second->path));
}

void FileDBCollectionHandle::Replace(std::size_t index, std::string text) {
  // The old text leaves the set first, otherwise it would go on counting as a duplicate.
  recordsSet_.erase(records_[index].text);
  recordsSet_.insert(text);
  auto& rec = records_[index];
  rec.value = ParseRecord(text);
  rec.encoded = Encoded(text);
  rec.text = std::move(text);
  // The changed bytes sit somewhere inside the image, so the next Rewrite has to join it again.
  imageCurrent_ = false;
  // The old value tree went away with the assignment above, and with it what this entry pointed
  // to.
  for (auto& entry : columns_) entry.second->values[index] = ValueAt(rec.value, entry.second->path);
}

// remove must have one flag per record. Survivors slide down in order: with flags 0, 1, 0 on A, B,
// C, A stays, B's text leaves the set, C moves to index 1 and the list shrinks to 2.
void FileDBCollectionHandle::RemoveIf(const std::vector<bool>& remove) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (remove[i]) {
      recordsSet_.erase(records_[i].text);
      continue;
    }
    if (out != i) {
      records_[out] = std::move(records_[i]);
      // The pointer goes along unchanged: moving the record hands over its tree without copying
      // the nodes.
      for (auto& entry : columns_) entry.second->values[out] = entry.second->values[i];
    }
    ++out;
  }
  records_.resize(out);
  for (auto& entry : columns_) entry.second->values.resize(out);
  imageCurrent_ = false;
}

void FileDBCollectionHandle::RemoveAll() {
  records_.clear();
  recordsSet_.clear();
  // Empties the columns but keeps their paths; they still count towards kMaxColumns and fill again
  // with Append.
  for (auto& entry : columns_) entry.second->values.clear();
  imageCurrent_ = false;
}

// Under lock_ (shared at least). nullptr when no more columns are kept.
const Column* FileDBCollectionHandle::ColumnFor(const std::string& key, const Path& path) const {
  // Finds hold lock_ only as shared, so two of them could add to the map at once. The returned
  // pointer may be used after this lock is released, because existing columns change only under
  // lock_ exclusive.
  std::lock_guard lock(columnsMu_);
  if (auto it = columns_.find(key); it != columns_.end()) return &it->second->values;
  // Columns are not dropped once made: a seventeenth path gets nullptr, and Matches walks each
  // record's tree for it.
  if (columns_.size() >= kMaxColumns) return nullptr;
  auto column = std::make_unique<KeptColumn>(KeptColumn{path, {}});
  column->values.reserve(records_.size());
  for (const auto& rec : records_) column->values.push_back(ValueAt(rec.value, path));
  return &columns_.emplace(key, std::move(column)).first->second->values;
}

Result<void> FileDBCollectionHandle::Clear() {
  std::unique_lock lock(lock_);
  RemoveAll();
  return Rewrite();
}

// ---- matching ----

Result<std::vector<QueryMember>> FileDBCollectionHandle::ParseQuery(std::string_view op, std::string_view query,
                                                                    bool regex) const {
  std::vector<QueryMember> members;
  std::optional<Err> error;
  // The callback does not stop the walk, so after the first error the remaining members are
  // skipped here.
  const bool is_object = ForEachMember(query, [&](std::string key, std::string_view raw) {
    if (error) return;
    QueryMember m;
    m.path = SplitPath(key);
    if (regex) {
      RE2::Options options;
      options.set_log_errors(false);
      m.regex = std::make_unique<RE2>(ValueText(raw), options);
      if (!m.regex->ok()) {
        error = Err(fmt::format("invalid regex pattern for key {}: {}", key, m.regex->error()));
        return;
      }
    } else {
      // Would throw on bad JSON; callers have checked the query with ValidJSON.
      m.value = Json::parse(raw);
      m.column = ColumnFor(key, m.path);
    }
    members.push_back(std::move(m));
  });
  if (!is_object) return Fail(fmt::format("[{}]wrong query filter format <{}>! It must be JSON ", op, query));
  if (error) return std::unexpected(*error);
  return members;
}

bool FileDBCollectionHandle::Matches(std::size_t index, const std::vector<QueryMember>& members) const {
  // Members are joined by AND, and a query without members matches every record.
  for (const auto& m : members) {
    if (m.regex) {
      // PartialMatch accepts the pattern anywhere in the value: "an" matches "banana", "^an" does
      // not.
      if (!RE2::PartialMatch(ValueText(RawAt(records_[index].text, m.path)), *m.regex)) return false;
    } else if (!MemberMatches(m.value, m.column ? (*m.column)[index] : ValueAt(records_[index].value, m.path))) {
      return false;
    }
  }
  return true;
}

// The query must already be known to be valid JSON.
Result<std::vector<std::size_t>> FileDBCollectionHandle::MatchingPositions(std::string_view op, std::string_view query,
                                                                          bool regex) const {
  auto members = ParseQuery(op, query, regex);
  if (!members) return std::unexpected(members.error());
  std::vector<std::size_t> positions;
  // Positions come out ascending, so front() is the first match in collection order.
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (Matches(i, *members)) positions.push_back(i);
  }
  return positions;
}

// Checks without throwing. It runs before queries and update documents are taken apart, because
// the Json::parse calls on their members stand outside any try block.
bool ValidJSON(std::string_view text) { return nlohmann::json::accept(text); }

// ---- finds ----

Result<std::vector<std::string>> FileDBCollectionHandle::Find(std::string_view op, std::string_view queryJson,
                                                              std::int64_t page, std::int64_t num,
                                                              std::string_view sorting,
                                                              const FieldFilter& fieldFilter, bool regex) {
  std::shared_lock lock(lock_);
  if (!valid_) return NotOpen(op);
  if (records_.empty()) return std::vector<std::string>{};
  std::vector<ResultItem> items;
  if (MatchesAll(queryJson)) {
    items.reserve(records_.size());
    for (const auto& r : records_) items.push_back(ResultItem{&r.text, {}, {}});
  } else {
    if (!ValidJSON(queryJson)) return Fail(WrongQuery(op, queryJson));
    auto positions = MatchingPositions(regex ? "getMatchRecordsWithRegex" : "getMatchRecords", queryJson, regex);
    if (!positions) return std::unexpected(positions.error());
    items.reserve(positions->size());
    for (std::size_t i : *positions) {
      const auto& r = records_[i];
      if (fieldFilter.empty()) {
        items.push_back(ResultItem{&r.text, {}, {}});
      } else {
        items.push_back(ResultItem{nullptr, ApplyFieldFilter(r.value, fieldFilter), {}});
      }
    }
  }
  // Under the lock still: only the records of the page are copied out.
  return SortAndPage(std::move(items), page, num, sorting);
}

Result<std::vector<std::string>> FileDBCollectionHandle::findRecords(std::string_view queryJson, std::int64_t page,
                                                                     std::int64_t num, std::string_view sorting,
                                                                     const FieldFilter& fieldFilter, bool) {
  return Find("findRecords", queryJson, page, num, sorting, fieldFilter, false);
}

Result<std::vector<std::string>> FileDBCollectionHandle::findRecordsWithRegex(std::string_view queryJson,
                                                                              std::int64_t page, std::int64_t num,
                                                                              std::string_view sorting,
                                                                              const FieldFilter& fieldFilter, bool) {
  return Find("findRecordsWithRegex", queryJson, page, num, sorting, fieldFilter, true);
}

// ---- adds ----

Result<void> FileDBCollectionHandle::addRecord(const RecordValue& record, bool) {
  std::unique_lock lock(lock_);
  if (!valid_) return NotOpen("addRecord");
  // NaN and infinities have no JSON form, so such a record is refused before it is turned into
  // text.
  if (!record.is_object() || HasNonFinite(record)) return Fail("[addRecord] wrong record format! It must be JSON ");
  // Sorted keys give equal records equal texts: {"b":1,"a":2} and {"a":2,"b":1} count as
  // duplicates, whichever order the caller used.
  std::string text = util::GoJSON(KeySorted(record));
  if (recordsSet_.contains(text)) {
    return Fail(fmt::format("[addRecord] add duplicate record in {}, record({})", name_, text));
  }
  Append(std::move(text));
  return Rewrite();
}

Result<void> FileDBCollectionHandle::addRecords(const std::vector<RecordValue>& records, bool) {
  std::unique_lock lock(lock_);
  if (!valid_) return NotOpen("addRecords");
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const auto& r : records) {
    // Texts are made for the whole batch first, so a non-finite number in any record refuses the
    // batch before one is added. Non-objects and duplicates are found in the loop below, after
    // earlier records went in.
    if (HasNonFinite(r)) return Fail("[addRecord] wrong record format! It must be JSON ");
    texts.push_back(util::GoJSON(KeySorted(r)));
  }
  std::optional<Err> error;
  std::size_t added = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!records[i].is_object()) {
      error = Err(fmt::format("[addRecords] add wrong record format <{}>! It must be JSON ", texts[i]));
      break;
    }
    // Also catches repeats inside the batch, because Append has already put the earlier texts in
    // the set: A, B, A adds two and fails on the third.
    if (recordsSet_.contains(texts[i])) {
      error = Err(fmt::format("[addRecords] add duplicate record in {}, record({})", name_, texts[i]));
      break;
    }
    Append(std::move(texts[i]));
    ++added;
  }
  if (!error) return Rewrite();
  // The records before the failing one stay; the file keeps up with them.
  if (added > 0) (void)Rewrite();
  return std::unexpected(*error);
}

// ---- deletes ----

Result<void> FileDBCollectionHandle::deleteRecord(std::string_view queryJson, bool) {
  std::unique_lock lock(lock_);
  if (!valid_) return NotOpen("deleteRecord");
  if (records_.empty()) return {};
  if (MatchesAll(queryJson)) {
    RemoveAll();
    return Rewrite();
  }
  if (!ValidJSON(queryJson)) return Fail(WrongQuery("getMatchRecords", queryJson));
  auto positions = MatchingPositions("getMatchRecords", queryJson, false);
  if (!positions) return std::unexpected(positions.error());
  if (positions->empty()) return {};
  std::vector<bool> remove(records_.size(), false);
  // Of several matches, the first in collection order goes.
  remove[positions->front()] = true;
  RemoveIf(remove);
  return Rewrite();
}

Result<void> FileDBCollectionHandle::deleteRecords(std::string_view queryJson, bool) {
  std::unique_lock lock(lock_);
  if (!valid_) return NotOpen("deleteRecords");
  if (records_.empty()) return {};
  if (MatchesAll(queryJson)) {
    RemoveAll();
    return Rewrite();
  }
  if (!ValidJSON(queryJson)) {
    return Fail(fmt::format("[deleteRecords] wrong query filter format <{}>! It must be JSON ", queryJson));
  }
  auto positions = MatchingPositions("getMatchRecords", queryJson, false);
  if (!positions) return std::unexpected(positions.error());
  if (positions->empty()) return {};
  std::vector<bool> remove(records_.size(), false);
  for (std::size_t i : *positions) remove[i] = true;
  // One pass removes them together; taking them out one by one would shift the later positions.
  RemoveIf(remove);
  return Rewrite();
}

// ---- updates ----

std::string UpdateFormatError(std::string_view newRecord) {
  return fmt::format("[updateRecord] update wrong record format <{}>! It must be JSON ", newRecord);
}

// Members of an update document in document order, or the format error.
Result<std::vector<std::pair<std::string, std::string_view>>> UpdateMembers(std::string_view newRecord) {
  // The string views point into newRecord, which must outlive the returned list.
  std::vector<std::pair<std::string, std::string_view>> members;
  if (!ValidJSON(newRecord) ||
      !ForEachMember(newRecord, [&](std::string key, std::string_view raw) { members.emplace_back(std::move(key), raw); })) {
    return Fail(UpdateFormatError(newRecord));
  }
  return members;
}

Result<void> FileDBCollectionHandle::StoreChanged(std::size_t index, std::string text) {
  // Checked before Replace, so a refused change leaves the record, its columns and the image
  // untouched.
  if (recordsSet_.contains(text)) {
    return Fail(fmt::format("[updateRecord] update duplicate record in {}, record({})", name_, text));
  }
  Replace(index, std::move(text));
  return {};
}

Result<void> FileDBCollectionHandle::UpdateOne(std::size_t index, std::string_view newRecord) {
  auto members = UpdateMembers(newRecord);
  if (!members) return std::unexpected(members.error());
  // Members are applied to a copy, so an error halfway leaves the record as it was.
  std::string text = records_[index].text;
  for (const auto& [key, raw] : *members) {
    const Json v = Json::parse(raw);
    std::string value;
    // SetRaw is given JSON text, so the value is written out by type first; a string x goes in as
    // "x" with its quotes.
    switch (v.type()) {
      case Json::value_t::boolean:
        value = v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        value = SingleNumberText(v);
        break;
      case Json::value_t::string:
        util::AppendJSONString(value, v.get_ref<const std::string&>());
        break;
      case Json::value_t::object:
      case Json::value_t::array:
        value = util::GoJSON(Decoded(v));
        break;
      default:
        // Reached by null. It fails the whole update, including members already applied to the
        // copy.
        return Fail(fmt::format("[updateRecord] cannot set key {} to null", key));
    }
    auto next = SetRaw(text, SplitPath(key), value);
    if (!next) return std::unexpected(next.error());
    text = std::move(*next);
  }
  return StoreChanged(index, std::move(text));
}

Result<void> FileDBCollectionHandle::AppendOne(std::size_t index, std::string_view newRecord, bool ignoreDuplicate) {
  auto members = UpdateMembers(newRecord);
  if (!members) return std::unexpected(members.error());
  std::string text = records_[index].text;
  bool wrote = false;
  for (const auto& [key, raw] : *members) {
    const Path path = SplitPath(key);
    // A missing field counts as an empty array, so appending 3 to it gives [3].
    Json array = Json::array();
    if (auto existing = RawAt(text, path)) {
      array = Json::parse(*existing);
      if (!array.is_array()) return Fail("only array can use this function");
    }
    const Json v = Json::parse(raw);
    // An array value gives its elements one by one, any other value counts as a single element:
    // both 4 and [4] append 4.
    const Json values = v.is_array() ? v : Json::array({v});
    bool appended = false;
    for (const auto& e : values) {
      // Compares with the growing array, so repeats within the new values drop out too: [1] with
      // [2,2] becomes [1,2].
      if (ignoreDuplicate && std::any_of(array.begin(), array.end(), [&](const Json& a) { return JSONEqual(a, e); })) {
        continue;
      }
      array.push_back(e);
      appended = true;
    }
    if (ignoreDuplicate && !appended) continue;
    auto next = SetRaw(text, path, util::GoJSON(Decoded(array)));
    if (!next) return std::unexpected(next.error());
    text = std::move(*next);
    wrote = true;
  }
  // An unchanged text is still in recordsSet_, so StoreChanged would refuse it as a duplicate of
  // itself.
  if (!wrote) return {};
  return StoreChanged(index, std::move(text));
}

Result<void> FileDBCollectionHandle::DeleteFromOne(std::size_t index, std::string_view newRecord) {
  auto members = UpdateMembers(newRecord);
  if (!members) return std::unexpected(members.error());
  std::string text = records_[index].text;
  for (const auto& [key, raw] : *members) {
    const Path path = SplitPath(key);
    auto existing = RawAt(text, path);
    // There is nothing to delete from in a missing field; the other members still run.
    if (!existing) continue;
    const Json array = Json::parse(*existing);
    if (!array.is_array()) return Fail("only array can use this function");
    const Json v = Json::parse(raw);
    const Json values = v.is_array() ? v : Json::array({v});
    Json kept = Json::array();
    for (const auto& e : array) {
      // Every equal element goes, not just the first: [1,2,1] without 1 leaves [2], and the rest
      // keep their order.
      if (std::none_of(values.begin(), values.end(), [&](const Json& x) { return JSONEqual(x, e); })) kept.push_back(e);
    }
    auto next = SetRaw(text, path, util::GoJSON(Decoded(kept)));
    if (!next) return std::unexpected(next.error());
    text = std::move(*next);
  }
  return StoreChanged(index, std::move(text));
}

Result<std::vector<std::size_t>> FileDBCollectionHandle::Selection(std::string_view op,
                                                                   std::string_view queryJson) const {
  if (MatchesAll(queryJson)) {
    std::vector<std::size_t> all(records_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  }
  if (!ValidJSON(queryJson)) return Fail(WrongQuery(op, queryJson));
  return MatchingPositions("getMatchRecords", queryJson, false);
}

// Applies change at each position and writes the file once at the end. The positions stay right
// throughout, because change replaces records in place and must neither add nor remove any.
template <class Change>
Result<void> FileDBCollectionHandle::ChangeEach(const std::vector<std::size_t>& positions, Change&& change) {
  if (positions.empty()) return {};
  bool changed = false;
  for (std::size_t i : positions) {
    // A copy, since change may replace the text it is compared with; changed then tells whether a
    // later failure still has something to write.
    const std::string before = records_[i].text;
    if (auto r = change(i); !r) {
      // Records changed before the failing one stay changed; the file keeps up with them.
      if (changed) (void)Rewrite();
      return r;
    }
    changed = changed || records_[i].text != before;
  }
  return Rewrite();
}

Result<void> FileDBCollectionHandle::updateRecord(std::string_view queryJson, std::string_view newRecord, bool) {
  std::unique_lock lock(lock_);
  if (!valid_) return NotOpen("updateRecord");
  if (records_.empty()) return {};
  std::size_t index = 0;
  if (!MatchesAll(queryJson)) {
    if (!ValidJSON(queryJson)) return Fail(WrongQuery("getMatchRecords", queryJson));
    auto positions = MatchingPositions("getMatchRecords", queryJson, false);
    if (!positions) return std::unexpected(positions.error());
    if (positions->empty()) return {};
    index = positions->front();
  }
  // UpdateOne leaves the record alone when it fails, so there is nothing to write then.
  if (auto r = UpdateOne(index, newRecord); !r) return r;
  return Rewrite();
}

Result<void> FileDBCollectionHandle::updateRecords(std::string_view queryJson, std::string_view newRecord, bool) {
  std::unique_lock lock(lock_);
  if (!valid_) return NotOpen("updateRecords");
  if (records_.empty()) return {};
  // Checked before the selection, so a malformed document is reported even when no record matches.
  if (!ValidJSON(newRecord)) {
    return Fail(fmt::format("[updateRecords] wrong update record format <{}>! It must be JSON ", newRecord));
  }
  auto positions = Selection("updateRecords", queryJson);
  if (!positions) return std::unexpected(positions.error());
  return ChangeEach(*positions, [&](std::size_t i) { return UpdateOne(i, newRecord); });
}

Result<void> FileDBCollectionHandle::arrayAppend(std::string_view queryJson, std::string_view newRecord,
                                                 bool ignoreDuplicate, bool) {
  std::unique_lock lock(lock_);
  if (!valid_) return NotOpen("arrayAppend");
  if (records_.empty()) return {};
  if (!ValidJSON(newRecord)) {
    return Fail(fmt::format("[arrayAppend] wrong update record format <{}>! It must be JSON ", newRecord));
  }
  auto positions = Selection("arrayAppend", queryJson);
  if (!positions) return std::unexpected(positions.error());
  return ChangeEach(*positions, [&](std::size_t i) { return AppendOne(i, newRecord, ignoreDuplicate); });
}

Result<void> FileDBCollectionHandle::arrayDelete(std::string_view queryJson, std::string_view newRecord, bool) {
  std::unique_lock lock(lock_);
  if (!valid_) return NotOpen("arrayDelete");
  if (records_.empty()) return {};
  if (!ValidJSON(newRecord)) {
    return Fail(fmt::format("[arrayDelete] wrong update record format <{}>! It must be JSON ", newRecord));
  }
  auto positions = Selection("arrayDelete", queryJson);
  if (!positions) return std::unexpected(positions.error());
  return ChangeEach(*positions, [&](std::size_t i) { return DeleteFromOne(i, newRecord); });
}

// ---- process-wide table of open collection files ----

// One handle per file: two handles on one file would each rewrite it from their own records.
class OpenFiles {
 public:
  static OpenFiles& Instance() {
    static OpenFiles* files = new OpenFiles();  // never destroyed: handles may outlive statics
    return *files;
  }

  Result<std::shared_ptr<FileDBCollectionHandle>> Open(const std::string& path) {
    // Held while the file is read, so two callers cannot both load the same path.
    std::lock_guard lock(mu_);
    if (auto it = files_.find(path); it != files_.end()) {
      // An entry may have expired or been closed by a signal; in both cases the file is opened
      // again.
      if (auto live = it->second.lock(); live && live->Valid()) return live;
    }
    auto handle = FileDBCollectionHandle::Open(path);
    if (!handle) return handle;
    // Weak, so the table does not keep collections open; the databases and the callers' own
    // pointers do that.
    files_[path] = *handle;
    std::erase_if(files_, [](const auto& e) { return e.second.expired(); });
    return handle;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<FileDBCollectionHandle>> files_;
};

// ---- database ----

class FileDBHandle final : public dbHandle {
 public:
  explicit FileDBHandle(std::string db) : db_(std::move(db)) {}

  Result<bool> collectionExists(const std::string& name, bool) override {
    if (auto r = CheckName("collection", name); !r) return std::unexpected(r.error());
    const std::string path = PathOf(name);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return Fail(SysError("stat", path, errno));
  }

  Result<collectionHandlePtr> createCollection(const std::string& name, const std::optional<CollOptions>& options,
                                               bool) override {
    if (options && options->UseRawFormat) return Fail("filedb does not support raw format");
    if (auto r = CheckName("collection", name); !r) return std::unexpected(r.error());
    auto handle = OpenFiles::Instance().Open(PathOf(name));
    if (!handle) return std::unexpected(handle.error());
    std::lock_guard lock(mu_);
    // Keeps the collection open as long as this database handle lives, and replaces a handle that
    // was closed.
    collHandles_[name] = *handle;
    return collectionHandlePtr(*handle);
  }

  Result<void> createFile(const std::string&, std::string_view, std::string_view, bool) override {
    return Fail("filedb does not support createFile API");
  }

  Result<void> deleteCollection(const std::string& name, bool) override {
    std::shared_ptr<FileDBCollectionHandle> handle;
    {
      std::lock_guard lock(mu_);
      auto it = collHandles_.find(name);
      // Knows the collections created through this handle, not files that merely exist on disk.
      if (it == collHandles_.end()) return Fail(fmt::format("coll({}) not exist", name));
      handle = it->second;
    }
    // Clear leaves the file in place, so collectionExists still answers true afterwards.
    return handle->Clear();
  }

  Result<FoundFiles> findFiles(std::string_view, bool) override { return Fail("filedb does not support findFiles API"); }

 private:
  // Database directory /data/app and name users give /data/app/users.db. Callers pass the name
  // through CheckName first.
  std::string PathOf(const std::string& name) const { return db_ + "/" + name + ".db"; }

  const std::string db_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FileDBCollectionHandle>> collHandles_;  // guarded by mu_
};

// ---- provider ----

class FileDBProviderHandle final : public dbProviderHandle {
 public:
  explicit FileDBProviderHandle(std::string root) : client_(std::move(root)) {}

  Result<dbHandlePtr> ConnectDB(const std::string& dbName, bool) override {
    if (auto r = CheckName("database", dbName); !r) return std::unexpected(r.error());
    std::string root;
    {
      std::lock_guard lock(mu_);
      root = client_;
    }
    if (root.empty()) return Fail("filedb provider is disconnected");
    // Avoids a double slash below the root directory: "/" and app give /app.
    const std::string db = root == "/" ? "/" + dbName : root + "/" + dbName;
    if (auto r = EnsureDir(db); !r) return Fail(fmt::format("failed to connect dir: {}", r.error().message()));
    return dbHandlePtr(std::make_shared<FileDBHandle>(db));
  }

  Result<void> DisConnectDB(bool) override {
    std::lock_guard lock(mu_);
    // Blocks new ConnectDB calls; databases already connected hold their own path and go on
    // working.
    client_.clear();
    return {};
  }

  Result<void> DropDB(const std::string&, bool) override { return Fail("unimplemented"); }

 private:
  std::mutex mu_;
  std::string client_;  // the root directory; empty once disconnected
};

}  // namespace
}  // namespace filedb

Result<dbProviderHandlePtr> InitFileDB(const DBConf& conf) {
  if (conf.Url.empty()) return Fail("failed to connect dir: database config must specify <Url>");
  if (auto r = filedb::EnsureDir(conf.Url); !r) return Fail(fmt::format("failed to connect dir: {}", r.error().message()));
  std::error_code ec;
  std::string root = std::filesystem::absolute(conf.Url, ec).lexically_normal().string();
  // /data/ becomes /data, while / alone stays. One spelling per directory matters because
  // OpenFiles tells files apart by their path text.
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  return dbProviderHandlePtr(std::make_shared<filedb::FileDBProviderHandle>(std::move(root)));
}

}  // namespace tev::db::docdb
