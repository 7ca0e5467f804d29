// The records every time-series provider answers with: samples grouped by field and series,
// pivot rows, retention policies and collection options, with their text forms. Plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tev::db::tsdb {

inline constexpr std::int64_t second = 1000;  // milliseconds per second
inline constexpr std::chrono::milliseconds minimumTick{1};

// Milliseconds since the Unix epoch.
using Time = std::int64_t;
// "1700000000.5, 2023-11-14 22:13:20.5 +0000 UTC" (the instant in the process's local zone).
std::string TimeString(Time t);

// A 64-bit integer, 64-bit float, string or boolean as the backend delivers it.
using SampleValue = nlohmann::json;
// %v of a value: numbers in shortest form, strings as they are, true/false.
std::string ValueString(const SampleValue& v);

struct SamplePoint {
  Time Timestamp = 0;
  SampleValue Value;
  std::string String() const;  // "%v @[%s]"
  bool operator==(const SamplePoint&) const = default;
};

struct Samples {
  std::map<std::string, std::string> Tags;
  std::vector<SamplePoint> Values;
  void reverse();
  void limit(std::uint64_t n);
  std::string String() const;  // "\nTags[%s] =>\n%s"
};

// Series key to series.
using Matrix = std::map<std::string, Samples>;

struct QueryResult {
  std::map<std::string, Matrix> Results;  // field name to its series
  void reverse();
  void limit(std::uint64_t n);
  std::string String() const;
};

using PivotRow = std::map<std::string, nlohmann::json>;
struct PivotQueryResult {
  std::vector<PivotRow> Rows;
  void reverse();
  void limit(std::uint64_t n);
};

inline QueryResult NewQueryResult() { return {}; }
inline Matrix NewMatrix() { return {}; }
inline Samples NewSamples() { return {}; }
inline PivotQueryResult NewPivotQueryResult() { return {}; }

// The series key of a tag set: its JSON text with keys in ascending order, no spaces.
std::string SeriesKey(const std::map<std::string, std::string>& tags);

// Appends points to a QueryResult series by series, for providers that read answers row by row.
// Rows of one series mostly come one after another, so the series key is made again only when
// the tag set changes. Holds pointers into `out`, which must outlive it and not change meanwhile.
class SeriesAppender {
 public:
  explicit SeriesAppender(QueryResult& out) : out_(out) {}
  // The tags of the points added next.
  void SetTags(std::map<std::string, std::string> tags);
  // Appends to the field's series under the current tags (a new series takes them); a field the
  // result holds no matrix for is skipped.
  void Add(const std::string& field, Time t, SampleValue value);

 private:
  QueryResult& out_;
  bool started_ = false;
  std::map<std::string, std::string> tags_;
  std::string key_;
  std::map<std::string, Samples*, std::less<>> series_;  // of the current tags, by field
};

struct RetentionPolicy {
  std::string Duration;  // e.g. "7d"
  std::string ShardGroupDuration;
  std::string Name;
  std::int64_t Replicas = 0;
  std::string CollName;  // the collection it applies to (MongoDB)
  std::string String() const;  // "rp%s config data last %s on %d replica"
};

struct MongoTSOptions {
  std::string TimeField;
  std::vector<std::string> Indexes;
  std::string MetaField;
  std::string Granularity;
  std::string Expired;
};

struct TsFileDBOptions {
  std::int64_t Retention = 0;  // minutes, at most 60; 0 keeps data for ever
};

struct CollOptions {
  MongoTSOptions MongoTsOpts;
  TsFileDBOptions TsFileDBOpts;
};

}  // namespace tev::db::tsdb
