// TsFileDB: the time-series provider that keeps data in plain files under a local directory.
//
// Layout under the root: database/collection/ holds "lastwrite.cache" (field path -> current data
// file and the time of its first point), "tagstable.cache" ("name_value" -> field paths) and one
// directory per tag set and field (tag values joined with "_" / field name) with a "tags" file and
// one data file per minute ("2006_0102_1504.db") of JSON lines {"Timestamp":ms,"Value":v}.
// Database, collection, tag and field names never leave the root: "/", a leading "." and (for
// tags and fields) spaces are refused.
//
// Thread safety: each collection has one lock held by writes, queries, counts, the retention pass
// and flush-and-close, so all operations on a collection are serialised. The database's collection
// table and the provider's database list have locks of their own. Every object may be used from
// any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tev/db/dbconfig/dbconfig.h"
#include "tev/db/tsdb/provider.h"
#include "tev/db/tsdb/time.h"

namespace tev::db::tsdb {

inline constexpr std::int64_t kMaxRetentionMinutes = 60;

// Runs `pass` every `interval` on a thread of its own until stopped or until `pass` returns
// false. The destructor stops and joins, so an owner never outlives its task.
class RetentionTask {
 public:
  RetentionTask(std::chrono::milliseconds interval, std::function<bool()> pass);
  ~RetentionTask();
  RetentionTask(const RetentionTask&) = delete;
  RetentionTask& operator=(const RetentionTask&) = delete;
  // Asks the task to stop without waiting (safe while holding locks the pass takes).
  void Signal();
  // Signals and waits for the thread to end; not from the task's own thread.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

class TsFileDBCollectionHandle : public collectionHandle {
 public:
  ~TsFileDBCollectionHandle() override;

  Result<void> addDataPoint(Point& point, bool useTimeout) override;
  Result<void> addDataPoints(std::vector<Point>& points, bool useTimeout) override;
  Result<std::uint64_t> countDataPoints(const Query& query, bool useTimeout) override;
  Result<QueryResult> findDataPoints(const Query& query, bool useTimeout) override;
  Result<nlohmann::json> findDataPointsBySyntax(std::string_view statement, bool useTimeout) override;
  Result<QueryResult> findDataPointsWithRegex(const Query& query, bool useTimeout) override;
  Result<QueryResult> findDataPointsWithRegexFromJson(std::string_view json, bool useTimeout) override;
  Result<PivotQueryResult> findPivotDataPoints(const Query& query, bool useTimeout) override;
  Result<PivotQueryResult> findPivotDataPointsFromJson(std::string_view json, bool useTimeout) override;
  Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query& query, bool useTimeout) override;
  Result<PivotQueryResult> findPivotDataPointsWithRegexFromJson(std::string_view json, bool useTimeout) override;
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view statement, bool useTimeout) override;

  // One retention pass (the task runs it every interval): deletes the data files whose minute
  // began more than `retention` minutes ago. An error ends the task.
  Result<void> RunRetentionPass();
  // Forces every open file to stable storage, closes them and stops the retention task; later
  // writes fail, queries still read. Idempotent.
  void FlushAndClose();

  const std::string& CollName() const { return CollName_; }
  std::int64_t retention() const { return retention_; }
  bool closed() const;
  bool retentionRunning() const { return task_ != nullptr; }

 private:
  friend class TsFileDBHandle;
  struct LatestFileDetail {
    std::string FileName;
    TimePoint LatestTime;
  };
  class DataFile;
  struct Window;
  struct WriteState;

  TsFileDBCollectionHandle(std::string collName, std::int64_t retention, ClockPtr clock);
  Result<void> load();  // reopens the caches and the current data files of an existing collection
  void startRetention(std::chrono::milliseconds interval);

  Result<void> writePoint(Point& point, WriteState& st);
  Result<void> finishWrite(WriteState& st, Result<void> result);
  const std::string& fileNameFor(const TimePoint& t);
  Result<Window> window(const TimeRange& range) const;
  Result<std::vector<std::string>> candidates(const Query& query, bool& empty) const;
  Result<std::vector<SamplePoint>> readFieldPath(const std::string& fieldPath, const Window& w,
                                                 const TimeRange& range) const;
  Result<void> saveLatestFiles() const;
  Result<void> saveTagsTable() const;

  const std::string CollName_;
  std::unordered_map<std::string, std::unique_ptr<DataFile>> LatestWriteHandle;
  std::unordered_map<std::string, LatestFileDetail> LatestWriteFile;
  std::map<std::string, std::vector<std::string>> TagsTable;
  const std::int64_t retention_;
  const ClockPtr clock_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  // The minute whose file name was formed last: [begin, end) in Unix seconds, in zone.
  struct {
    std::int64_t begin = 0, end = 0;
    Zone zone = Zone::UTC();
    std::string name;
  } nameCache_;
  std::unique_ptr<RetentionTask> task_;  // last: stopped before the state it reads goes away
};

class TsFileDBHandle : public dbHandle {
 public:
  TsFileDBHandle(std::string dbClient, std::string dbName, std::string url, ClockPtr clock,
                 std::chrono::milliseconds retentionInterval);

  Result<void> addDataPoint(Point& point, bool useTimeout) override;
  Result<void> addDataPoints(std::vector<Point>& points, bool useTimeout) override;
  Result<void> addRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool useTimeout) override;
  Result<collectionHandlePtr> createCollection(const std::string& name, const CollOptions* options,
                                               bool useTimeout) override;
  Result<void> deleteCollection(const std::string& name, bool useTimeout) override;
  Result<void> deleteRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool useTimeout) override;
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view statement, bool useTimeout) override;
  Result<std::vector<RetentionPolicy>> getRetentionPolicies(const std::string& name, bool useTimeout) override;

  // Flush-and-close of every collection opened through this database.
  void CloseAll();

  const std::string& dbClient() const { return dbClient_; }

 private:
  const std::string dbClient_;
  const std::string dbName_;
  const std::string url_;
  const ClockPtr clock_;
  const std::chrono::milliseconds retentionInterval_;
  std::mutex collLock_;
  std::map<std::string, std::shared_ptr<TsFileDBCollectionHandle>> collHandles_;  // by collection directory
};

class TsFileDBProvider : public dbProviderHandle {
 public:
  TsFileDBProvider(std::string root, ClockPtr clock, std::chrono::milliseconds retentionInterval);

  // A database connected before (and not disconnected since) is returned as it is.
  Result<dbHandlePtr> ConnectDB(const std::string& name, bool useTimeout) override;
  // Flushes and closes every collection of the databases connected through this provider.
  Result<void> DisConnectDB(bool useTimeout) override;
  Result<void> DropDB(const std::string& name, bool useTimeout) override;

  const std::string& client() const { return client_; }

 private:
  const std::string client_;  // the root directory
  const ClockPtr clock_;
  const std::chrono::milliseconds retentionInterval_;
  std::mutex mu_;
  std::vector<std::shared_ptr<TsFileDBHandle>> dbs_;  // connected databases, the latest last
};

// Provider start: makes sure the root directory (conf.Url) exists. The clock supplies "now" for
// time stamps, query windows and retention; the interval is that of the retention task.
Result<std::shared_ptr<TsFileDBProvider>> NewTsFileDBProvider(
    const DBConf& conf, ClockPtr clock, std::chrono::milliseconds retentionInterval = std::chrono::seconds(60));

}  // namespace tev::db::tsdb
