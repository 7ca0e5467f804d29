/*
 * Stores time series as plain files, with one directory per combination of tag values and field
 * and one .db file per minute, holding a JSON record per line. A write checks the point, buffers
 * its records, flushes them and then saves the two caches: the newest file per field path and the
 * index from tags to paths. A read narrows the range to file names, picks paths through the index
 * and parses the files between. Writing, reading, retention and closing take turns under the
 * collection's mutex_, and a closed collection refuses writes.
 */
#include "tev/db/tsdb/tsfiledb.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <set>

#include "fsutil.h"
#include "tev/util/atomic_file.h"
#include "tev/util/gojson.h"

namespace tev::db::tsdb {
namespace {

constexpr char kLastWriteCache[] = "lastwrite.cache";
constexpr char kTagsTableCache[] = "tagstable.cache";
constexpr std::size_t kFlushThreshold = 1 << 20;

// Tag values and field names become directory names.
bool ValidPathElem(std::string_view s) {
  // The explicit length 3 puts the NUL byte into the set; a plain literal would end before it.
  // Spaces are refused here but accepted by CheckName.
  return !(s.starts_with('.') || s.find_first_of(std::string_view("/ \0", 3)) != std::string_view::npos);
}

// Database and collection names become directories directly under the root or the database.
Result<void> CheckName(const char* kind, const std::string& name) {
  // Refusing a leading '.' also covers "." and "..", which would lead out of the intended
  // directory.
  if (name.empty() || name.starts_with('.') || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return Fail(fmt::format("invalid {} name \"{}\": it must not be empty, begin with '.' or contain '/'", kind, name));
  }
  return {};
}

std::string_view LastElem(std::string_view path) {
  auto pos = path.rfind('/');
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// The tag directory name of a field path: the last element of its parent, trailing slashes
// dropped (the collection's directory name for a point without tags).
std::string_view SeriesKeyOf(std::string_view fieldPath) {
  // For "db/coll/a_b/temp" the result is "a_b". Without tags the path is "db/coll//temp", whose
  // parent "db/coll/" loses its slash and gives "coll".
  auto pos = fieldPath.rfind('/');
  std::string_view parent = pos == std::string_view::npos ? std::string_view() : fieldPath.substr(0, pos);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return LastElem(parent);
}

Result<void> AppendValue(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return {};
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return {};
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no spelling for NaN or infinity, so writing one would leave a line the reader
      // can't parse.
      if (!std::isfinite(d)) {
        return Fail(fmt::format("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
      }
      util::AppendJSONFloat(out, d);
      return {};
    }
    case nlohmann::json::value_t::string: util::AppendJSONString(out, v.get_ref<const std::string&>()); return {};
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    default: util::AppendGoJSON(out, v); return {};
  }
}

// A record as written: {"Timestamp":<int>,"Value":<number|string|bool>}. Anything else goes
// through the full JSON parser.
bool FastRecord(std::string_view line, SamplePoint& out) {
  // These literals must match the record that writePoint formats, byte for byte; otherwise lines
  // fall to SlowRecord and just take longer.
  constexpr std::string_view kHead = "{\"Timestamp\":";
  constexpr std::string_view kMid = ",\"Value\":";
  if (!line.starts_with(kHead) || !line.ends_with('}')) return false;
  line.remove_prefix(kHead.size());
  line.remove_suffix(1);
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), out.Timestamp);
  if (ec != std::errc()) return false;
  std::string_view rest(p, static_cast<std::size_t>(line.data() + line.size() - p));
  if (!rest.starts_with(kMid)) return false;
  rest.remove_prefix(kMid.size());
  if (rest.empty()) return false;
  if (rest == "true" || rest == "false") {
    out.Value = rest == "true";
    return true;
  }
  if (rest.front() == '"') {
    if (rest.size() < 2 || rest.back() != '"') return false;
    std::string_view body = rest.substr(1, rest.size() - 2);
    for (char c : body) {
      // A quote or backslash means escapes, which need decoding; such strings are left to the full
      // parser.
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    out.Value = std::string(body);
    return true;
  }
  // from_chars would also take "inf" and "nan", which are not JSON; the character checks keep them
  // out.
  if (rest.front() != '-' && (rest.front() < '0' || rest.front() > '9')) return false;
  for (char c : rest) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) return false;
  }
  double d = 0;
  auto [q, ec2] = std::from_chars(rest.data(), rest.data() + rest.size(), d);
  // The whole text must be used up: "1.5-2" has allowed characters, but parsing stops after 1.5.
  // Numbers become double in both parsers, so a stored 42 is read as 42.0.
  if (ec2 != std::errc() || q != rest.data() + rest.size()) return false;
  out.Value = d;
  return true;
}

Result<SamplePoint> SlowRecord(std::string_view line) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(line);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type tsdb.record");
  SamplePoint sp;
  // Keys match in any letter case and unknown ones are skipped. A missing or null Timestamp leaves
  // the default of SamplePoint.
  for (auto& [k, v] : j.items()) {
    std::string key = k;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key == "timestamp") {
      if (v.is_null()) continue;
      if (!v.is_number_integer()) {
        return Fail("json: cannot unmarshal " + v.dump() + " into Go struct field record.Timestamp of type int64");
      }
      sp.Timestamp = v.get<std::int64_t>();
    } else if (key == "value") {
      sp.Value = v.is_number() ? nlohmann::json(v.get<double>()) : v;
    }
  }
  return sp;
}

Result<std::vector<SamplePoint>> ParseRecords(const std::string& content, const std::string& file) {
  std::vector<SamplePoint> out;
  std::string_view rest(content);
  // Only text ended by a newline counts as a record, so a last line cut short by an interrupted
  // write is ignored.
  for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    SamplePoint sp;
    if (!FastRecord(line, sp)) {
      auto slow = SlowRecord(line);
      if (!slow) return Fail(fmt::format("unmarshal db file ({}) failed, err={}", file, slow.error().message()));
      sp = std::move(*slow);
    }
    out.push_back(std::move(sp));
  }
  return out;
}

void KeepFromStart(std::vector<SamplePoint>& pts, std::int64_t start) {
  // Cuts the front up to the first point at or after start and looks no further: 10, 20, 30 with
  // start 20 leaves 20, 30.
  auto it = std::find_if(pts.begin(), pts.end(), [&](const SamplePoint& p) { return p.Timestamp >= start; });
  pts.erase(pts.begin(), it);
}

void KeepToStop(std::vector<SamplePoint>& pts, std::int64_t stop) {
  auto it = std::find_if(pts.begin(), pts.end(), [&](const SamplePoint& p) { return p.Timestamp > stop; });
  pts.erase(it, pts.end());
}

}  // namespace

// ---- RetentionTask ----

RetentionTask::RetentionTask(std::chrono::milliseconds interval, std::function<bool()> pass) {
  thread_ = std::thread([this, interval, pass = std::move(pass)] {
    std::unique_lock l(mu_);
    // wait_for returns false on a timeout, which is when a pass is due, and true once stop_ is
    // set. The first pass therefore comes one interval after the start.
    while (!cv_.wait_for(l, interval, [this] { return stop_; })) {
      // mu_ is released during the pass, so Signal does not have to wait for file work.
      l.unlock();
      const bool go_on = pass();
      l.lock();
      if (!go_on) break;
    }
  });
}

RetentionTask::~RetentionTask() { Stop(); }

// Asks the thread to end without waiting for it, so it can be called while holding a lock that the
// pass needs.
void RetentionTask::Signal() {
  std::lock_guard l(mu_);
  stop_ = true;
  cv_.notify_all();
}

void RetentionTask::Stop() {
  Signal();
  // A thread can't join itself, so a call from within the pass leaves the joining to a later call
  // from another thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// ---- data files ----

// One open data file with the records appended during the current call, written out at its end.
class TsFileDBCollectionHandle::DataFile {
 public:
  DataFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~DataFile() { ::close(fd_); }
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  static Result<std::unique_ptr<DataFile>> Open(const std::string& path) {
    auto fd = fs::OpenAppend(path);
    if (!fd) return Fail(fd.error());
    return std::make_unique<DataFile>(*fd, path);
  }

  std::string& pending() { return pending_; }
  Result<void> Flush() {
    if (pending_.empty()) return {};
    auto r = fs::WriteAll(fd_, path_, pending_);
    // Cleared after a failure too, so a record is not written a second time by a later flush.
    pending_.clear();
    return r;
  }
  Result<void> Sync() {
    if (auto r = Flush(); !r) return r;
    if (::fsync(fd_) != 0) return Fail(fs::PathError("sync", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
  std::string pending_;
};

// What one write call changed, settled once at its end.
struct TsFileDBCollectionHandle::WriteState {
  // These are bare pointers, and a file replaced in the middle of a call may be among them.
  // retired keeps such files open until finishWrite has flushed them.
  std::vector<DataFile*> dirty;                  // files with pending records
  std::vector<std::unique_ptr<DataFile>> retired;  // replaced files, closed after their last flush
  bool latestChanged = false;
  bool tagsChanged = false;
};

// First and last data file name, both inclusive. They compare as text in time order because the
// name runs from year to minute at fixed width. empty means that the range can't match anything.
struct TsFileDBCollectionHandle::Window {
  std::string startFile, stopFile;
  bool empty = false;
};

// ---- collection ----

TsFileDBCollectionHandle::TsFileDBCollectionHandle(std::string collName, std::int64_t retention, ClockPtr clock)
    : CollName_(std::move(collName)), retention_(retention), clock_(std::move(clock)) {}

TsFileDBCollectionHandle::~TsFileDBCollectionHandle() {
  // Closing comes first. If the collection was closed before, this returns early and reset() joins
  // the thread, which uses this object and so must end before it.
  FlushAndClose();
  task_.reset();
}

bool TsFileDBCollectionHandle::closed() const {
  std::lock_guard l(mutex_);
  return closed_;
}

void TsFileDBCollectionHandle::startRetention(std::chrono::milliseconds interval) {
  task_ = std::make_unique<RetentionTask>(interval, [this] { return RunRetentionPass().has_value(); });
}

Result<void> TsFileDBCollectionHandle::load() {
  const std::string name(LastElem(CollName_));
  auto latest = fs::ReadFile(CollName_ + "/" + kLastWriteCache);
  if (!latest) return Fail(fmt::format("collection ({}) data corruption(err={})", name, latest.error().message()));
  // An empty cache file is what createCollection leaves for a new collection, so it means no
  // series yet, not bad data.
  if (!latest->empty()) {
    auto bad = [&](const std::string& why) {
      return Fail(fmt::format("collection ({}) data recovery failure(err={})", name, why));
    };
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(*latest);
    } catch (const std::exception& e) {
      return bad(e.what());
    }
    if (!j.is_object()) return bad("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value");
    for (auto& [path, detail] : j.items()) {
      if (!detail.is_object()) return bad("json: cannot unmarshal " + std::string(detail.type_name()) + " into Go value");
      LatestFileDetail d;
      for (auto& [k, v] : detail.items()) {
        std::string key = k;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        if (key == "filename" && v.is_string()) {
          d.FileName = v.get<std::string>();
        } else if (key == "latesttime" && v.is_string()) {
          auto t = ParseRFC3339(v.get<std::string>());
          if (!t) return bad(t.error().message());
          d.LatestTime = *t;
        } else if ((key == "filename" || key == "latesttime") && !v.is_null()) {
          return bad("json: cannot unmarshal " + std::string(v.type_name()) + " into Go struct field");
        }
      }
      LatestWriteFile[path] = std::move(d);
    }
  }
  auto tags = fs::ReadFile(CollName_ + "/" + kTagsTableCache);
  if (!tags) return Fail(fmt::format("collection ({}) reload tags cache failed(err={})", name, tags.error().message()));
  if (!tags->empty()) {
    try {
      TagsTable = nlohmann::json::parse(*tags).get<std::map<std::string, std::vector<std::string>>>();
    } catch (const std::exception& e) {
      return Fail(fmt::format("collection ({}) reload tags cache failed!(err={})", name, e.what()));
    }
  }
  for (const auto& [path, detail] : LatestWriteFile) {
    // The newest file of each field path is reopened for appending, so writing within the same
    // minute goes on in the same file. LatestWriteFile must be filled before this loop.
    auto f = DataFile::Open(path + "/" + detail.FileName);
    if (!f) return Fail(fmt::format("collection ({}) create failed(err={})", name, f.error().message()));
    LatestWriteHandle[path] = std::move(*f);
  }
  return {};
}

const std::string& TsFileDBCollectionHandle::fileNameFor(const TimePoint& t) {
  const std::int64_t ns = t.UnixNano();
  const std::int64_t s = ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0);
  // The cached name serves a whole minute in one zone. At second 125 with c.second 5 it covers 120
  // up to, but not including, 180. A different zone can give a different name for the same
  // instant, so the zone must match too.
  if (!(s >= nameCache_.begin && s < nameCache_.end && nameCache_.zone == t.zone())) {
    Civil c = t.ToCivil();
    nameCache_.name = fmt::format("{:04d}_{:02d}{:02d}_{:02d}{:02d}.db", c.year, c.month, c.day, c.hour, c.minute);
    nameCache_.begin = s - c.second;
    nameCache_.end = nameCache_.begin + 60;
    nameCache_.zone = t.zone();
  }
  // The reference points into the cache and changes with a later call, so a caller that keeps the
  // name must copy it.
  return nameCache_.name;
}

// Buffers one point, one record per field. The caller holds mutex_ and must call finishWrite
// afterwards even on failure, because records and cache changes may already be pending in st.
Result<void> TsFileDBCollectionHandle::writePoint(Point& point, WriteState& st) {
  if (closed_) return Fail(fmt::format("add data point failed, err=collection ({}) is closed", CollName_));
  std::string tagDir;
  bool first = true;
  for (const auto& [name, value] : point.Tags) {
    // Tag values, not tag names, form the directory, in the order of point.Tags: host=a and
    // region=b give "a_b". A point without tags leaves it empty.
    if (!ValidPathElem(value)) return Fail("the prefix '.' and < '/' |' ' > is not supported in tag value");
    if (!first) tagDir += '_';
    first = false;
    tagDir += value;
  }
  for (const auto& [name, value] : point.Fields) {
    // Checked in a loop of its own so that a bad name stops the point before any field is
    // buffered.
    if (!ValidPathElem(name)) return Fail("the prefix '.' and < '/' |' ' > is not supported in field name");
  }
  const TimePoint now = clock_->Now();
  if (point.Timestamp.IsZero()) {
    // The time goes back into the caller's point, and its fields share this one timestamp.
    point.Timestamp = now;
  } else if (point.Timestamp.After(now)) {
    return Fail(fmt::format("the timestamp cannot be a future time ({})", point.Timestamp.String()));
  }
  const TimePoint& ts = point.Timestamp;
  const std::string fileName = fileNameFor(ts);

  std::string record = fmt::format("{{\"Timestamp\":{},\"Value\":", ts.UnixMilli());
  const std::size_t recordHead = record.size();
  std::string fieldPath = CollName_ + "/" + tagDir + "/";
  const std::size_t fieldPathHead = fieldPath.size();

  for (const auto& [field, value] : point.Fields) {
    fieldPath.resize(fieldPathHead);
    fieldPath += field;
    DataFile* file = nullptr;
    bool newPath = false;
    if (auto known = LatestWriteFile.find(fieldPath); known != LatestWriteFile.end()) {
      LatestFileDetail& detail = known->second;
      // LatestTime is set when a file is begun, not with each record, so points are measured
      // against the time that opened the current file. An equal time is accepted.
      if (ts.Before(detail.LatestTime)) {
        return Fail(fmt::format("data insertion is not supported, latest timestamp is ({}), but data timestamp is ({})",
                                detail.LatestTime.String(), ts.String()));
      }
      auto& handle = LatestWriteHandle[fieldPath];
      // A file is opened when the minute changes, and also when the handle is null, as after
      // retention removed the file or an earlier open failed.
      if (detail.FileName != fileName || handle == nullptr) {
        // The old file may still have pending records and a pointer in st.dirty, so it is parked
        // rather than closed.
        if (handle != nullptr) st.retired.push_back(std::move(handle));
        const std::string path = fieldPath + "/" + fileName;
        auto opened = DataFile::Open(path);
        if (!opened) return Fail(fmt::format("failed to open data file {}: {}", path, opened.error().message()));
        handle = std::move(*opened);
        if (detail.FileName != fileName) {
          detail.FileName = fileName;
          detail.LatestTime = ts;
          st.latestChanged = true;
        }
      }
      file = handle.get();
    } else {
      // First write to this field path. The maps learn of it only after the directory and data
      // file exist, so a failure here leaves no entry without a file.
      if (auto r = fs::MkdirAll(fieldPath, 0775); !r) {
        return Fail(fmt::format("failed to add data to path {}: {}", fieldPath, r.error().message()));
      }
      const std::string path = fieldPath + "/" + fileName;
      auto opened = DataFile::Open(path);
      if (!opened) return Fail(fmt::format("failed to open data file {}: {}", path, opened.error().message()));
      (void)fs::WriteFile(fieldPath + "/tags", util::GoJSON(nlohmann::json(point.Tags)));
      file = opened->get();
      LatestWriteHandle[fieldPath] = std::move(*opened);
      LatestWriteFile[fieldPath] = LatestFileDetail{fileName, ts};
      st.latestChanged = true;
      newPath = true;
    }

    record.resize(recordHead);
    if (auto r = AppendValue(record, value); !r) return Fail(fmt::format("add data point failed, err={}", r.error().message()));
    record += "}\n";
    // An empty buffer means that the file is not waiting for a flush. After a flush in mid-call it
    // is listed again, which costs nothing as Flush returns at once on an empty buffer.
    if (file->pending().empty()) st.dirty.push_back(file);
    file->pending() += record;
    if (file->pending().size() >= kFlushThreshold) {
      if (auto r = file->Flush(); !r) return Fail(fmt::format("add data point failed, err={}", r.error().message()));
    }

    if (newPath) {
      // Each tag gets the path under its name and value joined by '_', as in "host_a", which is
      // the key candidates() looks up.
      for (const auto& [name, v] : point.Tags) TagsTable[name + "_" + v].push_back(fieldPath);
      st.tagsChanged = true;
    }
  }
  return {};
}

// Writes out the records of the call and the caches it changed; the first error wins.
Result<void> TsFileDBCollectionHandle::finishWrite(WriteState& st, Result<void> result) {
  // Runs after a failed point as well, so the records accepted before it still reach their files.
  for (DataFile* f : st.dirty) {
    if (auto r = f->Flush(); !r && result) result = Fail(fmt::format("add data point failed, err={}", r.error().message()));
  }
  // Closing must follow the loop above, whose pointers may lead to these files.
  st.retired.clear();
  if (st.latestChanged) {
    // The caches are written after the data and only if their content changed; both are tried even
    // after an earlier error.
    if (auto r = saveLatestFiles(); !r && result) result = Fail(fmt::format("update cache failed(err={})", r.error().message()));
  }
  if (st.tagsChanged) {
    if (auto r = saveTagsTable(); !r && result) {
      result = Fail(fmt::format("update tags cache failed(err={})", r.error().message()));
    }
  }
  return result;
}

Result<void> TsFileDBCollectionHandle::saveLatestFiles() const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [path, d] : LatestWriteFile) {
    j[path] = {{"FileName", d.FileName}, {"LatestTime", d.LatestTime.RFC3339Nano()}};
  }
  return util::WriteFileAtomic(CollName_ + "/" + kLastWriteCache, util::GoJSON(j), 0664);
}

Result<void> TsFileDBCollectionHandle::saveTagsTable() const {
  return util::WriteFileAtomic(CollName_ + "/" + kTagsTableCache, util::GoJSON(nlohmann::json(TagsTable)), 0664);
}

Result<void> TsFileDBCollectionHandle::addDataPoint(Point& point, bool) {
  std::lock_guard l(mutex_);
  WriteState st;
  auto r = writePoint(point, st);
  return finishWrite(st, std::move(r));
}

Result<void> TsFileDBCollectionHandle::addDataPoints(std::vector<Point>& points, bool) {
  std::lock_guard l(mutex_);
  // One state for the batch: files are flushed together and each cache is saved at most once,
  // however many points there are. The first bad point stops the batch, but those before it stay
  // written.
  WriteState st;
  Result<void> r;
  for (Point& p : points) {
    r = writePoint(p, st);
    if (!r) break;
  }
  return finishWrite(st, std::move(r));
}

Result<TsFileDBCollectionHandle::Window> TsFileDBCollectionHandle::window(const TimeRange& range) const {
  const QueryType bits = range.bitmap & QueryRangeWithStep;
  if (bits & kStepBit) return Fail("tsfiledb do not support set step option in query");
  if (bits == QueryRange && range.start.After(range.stop)) return Fail("wrong time range setting");
  const TimePoint now = clock_->Now();
  const bool keep = retention_ > 0;
  // retention_ counts minutes, and oldest is the earliest moment still kept. At 12:30 with
  // retention 60 it is 11:30, and a start of 10:00 is moved up to it.
  const TimePoint oldest = now.Add(-std::chrono::minutes(retention_));
  Window w;
  if (bits & kStartBit) {
    // A start in the future, like a stop before the oldest kept moment, can't match, and the
    // caller returns without touching files.
    if (range.start.After(now)) w.empty = true;
    w.startFile = (keep && range.start.Before(oldest) ? oldest : range.start).DataFileName();
  } else {
    w.startFile = keep ? oldest.DataFileName() : TimePoint::FromUnixNano(0, clock_->LocalZone()).DataFileName();
  }
  if (bits & kStopBit) {
    if (keep && range.stop.Before(oldest)) w.empty = true;
    w.stopFile = (range.stop.After(now) ? now : range.stop).DataFileName();
  } else {
    w.stopFile = now.DataFileName();
  }
  return w;
}

// Values given for one tag widen the choice and different tags narrow it: host in [a, b] with
// region eu yields paths indexed under region_eu and also under host_a or host_b. When empty is
// set, the list is empty as well, so countDataPoints can do without the flag.
Result<std::vector<std::string>> TsFileDBCollectionHandle::candidates(const Query& query, bool& empty) const {
  empty = false;
  std::vector<std::string> out;
  if (query.tagNames.empty()) {
    for (const auto& [path, d] : LatestWriteFile) out.push_back(path);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<std::set<std::string>> acc;
  const std::size_t pairs = std::min(query.tagNames.size(), query.tagValues.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string& name = query.tagNames[i];
    std::set<std::string> set;
    if (const auto* one = std::get_if<std::string>(&query.tagValues[i])) {
      auto it = TagsTable.find(name + "_" + *one);
      // A single unknown value rules out any match, while unknown values in a list are passed
      // over.
      if (it == TagsTable.end()) {
        empty = true;
        return out;
      }
      set.insert(it->second.begin(), it->second.end());
    } else {
      for (const auto& v : std::get<std::vector<std::string>>(query.tagValues[i])) {
        if (auto it = TagsTable.find(name + "_" + v); it != TagsTable.end()) set.insert(it->second.begin(), it->second.end());
      }
    }
    if (acc) {
      std::set<std::string> both;
      std::set_intersection(acc->begin(), acc->end(), set.begin(), set.end(), std::inserter(both, both.end()));
      acc = std::move(both);
    } else {
      acc = std::move(set);
    }
    if (acc->empty()) {
      empty = true;
      return out;
    }
  }
  if (acc) out.assign(acc->begin(), acc->end());
  return out;
}

Result<std::vector<SamplePoint>> TsFileDBCollectionHandle::readFieldPath(const std::string& fieldPath, const Window& w,
                                                                        const TimeRange& range) const {
  const QueryType bits = range.bitmap & QueryRangeWithStep;
  const std::int64_t start = range.start.IsZero() ? 0 : range.start.UnixMilli();
  const std::int64_t stop = range.stop.IsZero() ? 0 : range.stop.UnixMilli();
  // When the window lies within one minute, the file is opened by name without listing the
  // directory. It need not exist, since a series may have no data for that minute.
  if (w.startFile == w.stopFile) {
    const std::string path = fieldPath + "/" + w.startFile;
    bool missing = false;
    auto content = fs::ReadFile(path, &missing);
    if (!content) return Fail(fmt::format("failed to read data from file(err={})", content.error().message()));
    if (missing) return std::vector<SamplePoint>();
    auto pts = ParseRecords(*content, path);
    if (!pts) return pts;
    switch (bits) {
      case QueryFromStart: KeepFromStart(*pts, start); break;
      case QueryToEnd: KeepToStop(*pts, stop); break;
      case QueryRange: {
        std::vector<SamplePoint> kept;
        for (auto& p : *pts) {
          if (p.Timestamp > stop) break;
          if (p.Timestamp >= start) kept.push_back(std::move(p));
        }
        return kept;
      }
      default: break;
    }
    return pts;
  }
  auto entries = fs::ListDir(fieldPath);
  if (!entries) return Fail(fmt::format("list files of dir ({}) failed, err={}", fieldPath, entries.error().message()));
  std::vector<SamplePoint> out;
  for (const auto& e : *entries) {
    if (e.name < w.startFile) continue;
    // This break relies on entries sorted by name. The file "tags" sorts after names that begin
    // with a digit.
    if (e.name > w.stopFile) break;
    if (!e.regular || !e.name.ends_with(".db")) continue;
    const std::string path = fieldPath + "/" + e.name;
    auto content = fs::ReadFile(path);
    if (!content) return Fail(fmt::format("failed to read data from file({}) (err={})", path, content.error().message()));
    auto pts = ParseRecords(*content, path);
    if (!pts) return pts;
    // Only the files at the edges of the window can hold points outside the range; those between
    // them are taken whole. If retention moved the start, the original start is earlier and trims
    // nothing.
    if (e.name == w.startFile && (bits & (kStartBit | kStepBit)) == kStartBit) KeepFromStart(*pts, start);
    if (e.name == w.stopFile && (bits & (kStopBit | kStepBit)) == kStopBit) KeepToStop(*pts, stop);
    if (out.empty()) {
      out = std::move(*pts);
    } else {
      out.insert(out.end(), std::make_move_iterator(pts->begin()), std::make_move_iterator(pts->end()));
    }
  }
  return out;
}

Result<QueryResult> TsFileDBCollectionHandle::findDataPoints(const Query& query, bool) {
  if (query.page >= 0) return Fail("tsfileDB does not support data paging at this time");
  // Held for the whole query, so retention can't delete a file between listing and reading it.
  std::lock_guard l(mutex_);
  QueryResult result;
  auto w = window(query.timeRange);
  if (!w) return Fail(w.error());
  if (w->empty) return result;
  bool empty = false;
  auto cands = candidates(query, empty);
  if (!cands) return Fail(cands.error());
  if (empty) return result;
  for (const auto& fieldPath : *cands) {
    const std::string field(LastElem(fieldPath));
    if (!query.field.empty() && field != query.field) continue;
    auto pts = readFieldPath(fieldPath, *w, query.timeRange);
    if (!pts) return Fail(pts.error());
    if (pts->empty()) continue;
    auto tagsText = fs::ReadFile(fieldPath + "/tags");
    if (!tagsText) return Fail(fmt::format("tags file has been wrong(err={})", tagsText.error().message()));
    Samples samples;
    try {
      samples.Tags = nlohmann::json::parse(*tagsText).get<std::map<std::string, std::string>>();
    } catch (const std::exception& e) {
      return Fail(fmt::format("failed to unmarshal tags(err={})", e.what()));
    }
    samples.Values = std::move(*pts);
    result.Results[field][std::string(SeriesKeyOf(fieldPath))] = std::move(samples);
  }
  // Reversing first makes a limited descending query return the points stored last: 1, 2, 3 with
  // limit 2 gives 3, 2.
  if (query.desc) result.reverse();
  // 0 means no limit here; passing it on would empty the series.
  if (query.limit != 0) result.limit(query.limit);
  return result;
}

Result<std::uint64_t> TsFileDBCollectionHandle::countDataPoints(const Query& query, bool) {
  if (query.field.empty()) return Fail("must specify a field");
  std::lock_guard l(mutex_);
  auto w = window(query.timeRange);
  if (!w) return Fail(w.error());
  if (w->empty) return 0;
  bool empty = false;
  auto cands = candidates(query, empty);
  if (!cands) return Fail(cands.error());
  std::uint64_t n = 0;
  for (const auto& fieldPath : *cands) {
    if (LastElem(fieldPath) != query.field) continue;
    auto pts = readFieldPath(fieldPath, *w, query.timeRange);
    if (!pts) return Fail(pts.error());
    // The points are read and parsed just to be counted, so counting costs as much reading as
    // fetching; limit and desc play no part.
    n += pts->size();
  }
  return n;
}

Result<nlohmann::json> TsFileDBCollectionHandle::findDataPointsBySyntax(std::string_view, bool) {
  return Fail("unsupported api");
}

Result<QueryResult> TsFileDBCollectionHandle::findDataPointsWithRegex(const Query&, bool) {
  return Fail("tsfiledb does not support fuzzy query");
}

// Refused before the text is looked at. The default in collectionHandle would parse the JSON first
// and could report a syntax error instead.
Result<QueryResult> TsFileDBCollectionHandle::findDataPointsWithRegexFromJson(std::string_view, bool) {
  return Fail("tsfiledb does not support fuzzy query");
}

Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPoints(const Query&, bool) {
  return Fail("data pivot is not supported");
}

Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPointsFromJson(std::string_view, bool) {
  return Fail("data pivot is not supported");
}

Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPointsWithRegex(const Query&, bool) {
  return Fail("data pivot is not supported");
}

Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPointsWithRegexFromJson(std::string_view, bool) {
  return Fail("data pivot is not supported");
}

Result<PivotQueryResult> TsFileDBCollectionHandle::findPivotDataPointsWithSyntax(std::string_view, bool) {
  return Fail("unsupported");
}

Result<void> TsFileDBCollectionHandle::RunRetentionPass() {
  std::lock_guard l(mutex_);
  if (closed_) return Fail("collection closed");
  if (retention_ <= 0) return {};
  // A file is judged by the minute in its name, not by its records. At 12:30:20 with retention 60
  // the cutoff is 11:30:20, so the file for 11:30 goes and the one for 11:31 stays.
  const std::int64_t cutoff = clock_->Now().Add(-std::chrono::minutes(retention_)).UnixNano() / 1'000'000'000;
  const Zone local = clock_->LocalZone();
  for (const auto& [fieldPath, detail] : LatestWriteFile) {
    auto entries = fs::ListDir(fieldPath);
    if (!entries) return Fail(fmt::format("list files of dir ({}) failed, err={}", fieldPath, entries.error().message()));
    for (const auto& e : *entries) {
      // Only data files count; "tags" and anything foreign stay.
      if (!e.regular || !e.name.ends_with(".db")) continue;
      auto t = ParseDataFileName(std::string_view(e.name).substr(0, e.name.size() - 3), local);
      if (!t) return Fail(t.error());
      // Entries are taken in name order, which is time order, so the files after this one are
      // newer still.
      if (t->UnixNano() / 1'000'000'000 >= cutoff) break;
      const std::string path = fieldPath + "/" + e.name;
      if (::unlink(path.c_str()) != 0) return Fail(fs::PathError("remove", path, errno));
      // The current file is gone: the next write of this minute opens a new one.
      if (detail.FileName == e.name) LatestWriteHandle.erase(fieldPath);
    }
  }
  return {};
}

void TsFileDBCollectionHandle::FlushAndClose() {
  {
    std::lock_guard l(mutex_);
    if (closed_) return;
    // The first round writes what is pending; the later ones repeat just the fsync, as Flush
    // clears the buffer even on failure. Errors do not stop the close.
    for (int i = 0; i < 3; ++i) {
      for (auto& [path, f] : LatestWriteHandle) {
        if (f != nullptr) (void)f->Sync();
      }
    }
    LatestWriteHandle.clear();
    if (task_ != nullptr) task_->Signal();
    closed_ = true;
  }
  // Joined outside mutex_: a pass in progress may be waiting for that mutex, and joining while
  // holding it would block both for good. The pass then finds closed_ set and ends.
  if (task_ != nullptr) task_->Stop();
}

// ---- database ----

TsFileDBHandle::TsFileDBHandle(std::string dbClient, std::string dbName, std::string url, ClockPtr clock,
                               std::chrono::milliseconds retentionInterval)
    : dbClient_(std::move(dbClient)),
      dbName_(std::move(dbName)),
      url_(std::move(url)),
      clock_(std::move(clock)),
      retentionInterval_(retentionInterval) {}

Result<collectionHandlePtr> TsFileDBHandle::createCollection(const std::string& name, const CollOptions* options,
                                                             bool) {
  // Missing options mean retention 0, which keeps data without end and starts no retention thread.
  const std::int64_t retention = options != nullptr ? options->TsFileDBOpts.Retention : 0;
  if (retention > kMaxRetentionMinutes) return Fail("the maximum duration of the retention policy is 1 hour");
  if (auto r = CheckName("collection", name); !r) return Fail(fmt::format("failed to create collection {}: {}", name, r.error().message()));
  const std::string collDir = dbClient_ + "/" + name;

  std::lock_guard l(collLock_);
  // A collection opened again replaces the earlier object, which must let go of its files first.
  if (auto old = collHandles_.find(collDir); old != collHandles_.end()) {
    old->second->FlushAndClose();
    collHandles_.erase(old);
  }
  auto exists = fs::Exists(collDir);
  if (!exists) return Fail(fmt::format("failed to create collection ({}): {}", name, exists.error().message()));
  std::shared_ptr<TsFileDBCollectionHandle> coll(new TsFileDBCollectionHandle(collDir, retention, clock_));
  // A new directory has no caches to load. For an existing one, load() must run before the caches
  // are opened below, since opening creates a file that is missing.
  if (*exists == fs::Stat::kMissing) {
    if (auto r = fs::MkdirAll(collDir, 0775); !r) {
      return Fail(fmt::format("failed to create collection {}: {}", name, r.error().message()));
    }
  } else if (auto r = coll->load(); !r) {
    return Fail(r.error());
  }
  // Both caches exist from the start, so a reopened collection can tell a lost cache from a new one.
  if (auto fd = fs::OpenAppend(collDir + "/" + kLastWriteCache); !fd) {
    return Fail(fmt::format("collection ({}) reload cache failed(err={})", name, fd.error().message()));
  } else {
    ::close(*fd);
  }
  if (auto fd = fs::OpenAppend(collDir + "/" + kTagsTableCache); !fd) {
    return Fail(fmt::format("collection ({}) new tags cache failed(err={})", name, fd.error().message()));
  } else {
    ::close(*fd);
  }
  // Registered after loading has succeeded, and retention starts last so that its thread meets
  // complete tables.
  collHandles_[collDir] = coll;
  if (retention > 0) coll->startRetention(retentionInterval_);
  return collectionHandlePtr(coll);
}

Result<void> TsFileDBHandle::deleteCollection(const std::string& name, bool) {
  // An empty name or ".." would turn the recursive delete below onto the database directory or its
  // parent.
  if (auto r = CheckName("collection", name); !r) {
    return Fail(fmt::format("delete collection ({}) failed, err={}", name, r.error().message()));
  }
  const std::string collDir = dbClient_ + "/" + name;
  std::lock_guard l(collLock_);
  if (auto it = collHandles_.find(collDir); it != collHandles_.end()) {
    // Closed before the removal, so that the retention thread is stopped and the files are let go;
    // whoever still holds the object gets an error on writing.
    it->second->FlushAndClose();
    collHandles_.erase(it);
  }
  std::error_code ec;
  // A directory that does not exist is no error for remove_all, so deleting an unknown collection
  // succeeds.
  std::filesystem::remove_all(collDir, ec);
  if (ec) return Fail(fmt::format("delete collection ({}) failed, err={}", name, ec.message()));
  return {};
}

Result<void> TsFileDBHandle::addDataPoint(Point& point, bool useTimeout) {
  std::shared_ptr<TsFileDBCollectionHandle> coll;
  {
    std::lock_guard l(collLock_);
    auto it = collHandles_.find(dbClient_ + "/" + point.Measurement);
    if (it == collHandles_.end()) return Fail(fmt::format("please init collection <{}> at first", point.Measurement));
    // The copy keeps the collection alive after collLock_ is released, so slow file work does not
    // hold up other collections. If it is closed in between, the write fails with an error.
    coll = it->second;
  }
  return coll->addDataPoint(point, useTimeout);
}

Result<void> TsFileDBHandle::addDataPoints(std::vector<Point>& points, bool useTimeout) {
  for (Point& p : points) {
    // Points go one by one, as they may name different measurements. The first failure stops the
    // loop and earlier points stay written; changed caches are saved per point.
    if (auto r = addDataPoint(p, useTimeout); !r) return r;
  }
  return {};
}

Result<void> TsFileDBHandle::addRetentionPolicies(const std::vector<RetentionPolicy>&, bool) { return {}; }

Result<void> TsFileDBHandle::deleteRetentionPolicies(const std::vector<RetentionPolicy>&, bool) { return {}; }

Result<std::vector<RetentionPolicy>> TsFileDBHandle::getRetentionPolicies(const std::string&, bool) {
  return std::vector<RetentionPolicy>();
}

Result<PivotQueryResult> TsFileDBHandle::findPivotDataPointsWithSyntax(std::string_view, bool) {
  return Fail("unsupported");
}

void TsFileDBHandle::CloseAll() {
  std::vector<std::shared_ptr<TsFileDBCollectionHandle>> colls;
  {
    // The list is copied so that collLock_ is not held while the files are forced to disk.
    std::lock_guard l(collLock_);
    for (auto& [dir, c] : collHandles_) colls.push_back(c);
  }
  // All at once: each close forces its files to disk, which is what takes the time.
  std::vector<std::thread> closers;
  for (auto& c : colls) closers.emplace_back([c] { c->FlushAndClose(); });
  for (auto& t : closers) t.join();
}

// ---- provider ----

TsFileDBProvider::TsFileDBProvider(std::string root, ClockPtr clock, std::chrono::milliseconds retentionInterval)
    : client_(std::move(root)), clock_(std::move(clock)), retentionInterval_(retentionInterval) {}

Result<dbHandlePtr> TsFileDBProvider::ConnectDB(const std::string& name, bool) {
  auto fail = [&](const Err& e) { return Fail(fmt::format("connect database <{}> failed, err={}", name, e.message())); };
  if (auto r = CheckName("database", name); !r) return fail(r.error());
  auto dir = fs::CheckDir(client_ + "/" + name);
  if (!dir) return fail(dir.error());
  std::lock_guard l(mu_);
  // One object per database directory, so two openings never write the same files apart.
  for (const auto& db : dbs_) {
    if (db->dbClient() == client_ + "/" + name) return dbHandlePtr(db);
  }
  auto db = std::make_shared<TsFileDBHandle>(client_ + "/" + name, name, client_, clock_, retentionInterval_);
  dbs_.push_back(db);
  return dbHandlePtr(db);
}

Result<void> TsFileDBProvider::DisConnectDB(bool) {
  std::vector<std::shared_ptr<TsFileDBHandle>> dbs;
  {
    std::lock_guard l(mu_);
    // Taken out under the lock and closed outside it. A later ConnectDB finds the list empty and
    // builds new objects.
    dbs.swap(dbs_);
  }
  for (auto& db : dbs) db->CloseAll();
  return {};
}

Result<void> TsFileDBProvider::DropDB(const std::string&, bool) { return Fail("unimplemented"); }

Result<std::shared_ptr<TsFileDBProvider>> NewTsFileDBProvider(const DBConf& conf, ClockPtr clock,
                                                              std::chrono::milliseconds retentionInterval) {
  auto root = fs::CheckDir(conf.Url);
  if (!root) return Fail(fmt::format("init tsfileDB url({}) failed, err={}", conf.Url, root.error().message()));
  return std::make_shared<TsFileDBProvider>(conf.Url, std::move(clock), retentionInterval);
}

}  // namespace tev::db::tsdb
