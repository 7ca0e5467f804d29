// Point: one measurement to write, with its tags, fields and time. A plain value for one user at a
// time; copy it to share it.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tev/db/tsdb/time.h"

namespace tev::db::tsdb {

using Tags = std::map<std::string, std::string>;
// Field values are integers, floats, strings or booleans.
using Fields = std::map<std::string, nlohmann::json>;

struct Point {
  std::string Measurement;  // used by database-level writes; collections use their own name
  tsdb::Tags Tags;
  tsdb::Fields Fields;
  TimePoint Timestamp;  // zero: stamped by the store when written
  std::string RPName;   // retention policy (InfluxDB v1 only)

  void SetMeasurement(std::string name) { Measurement = std::move(name); }
  void ResetMeasurement() { Measurement.clear(); }
  void AddTag(const std::string& name, std::string value) { Tags[name] = std::move(value); }
  void DeleteTag(const std::string& name) { Tags.erase(name); }
  void AddTags(const tsdb::Tags& tags);
  void DeleteTags(const std::vector<std::string>& names);
  void AddField(const std::string& name, nlohmann::json value) { Fields[name] = std::move(value); }
  void DeleteField(const std::string& name) { Fields.erase(name); }
  void AddFields(const tsdb::Fields& fields);
  void DeleteFields(const std::vector<std::string>& names);
  void SetTime(TimePoint t) { Timestamp = std::move(t); }
  void ResetTime() { Timestamp = TimePoint(); }
  void SetRPName(std::string name) { RPName = std::move(name); }
  void ResetRPName() { RPName.clear(); }

  // {"measurement":..,"tags":{..},"fields":{..},"timestamp":RFC 3339,"rpname":..}
  nlohmann::ordered_json ToJSON() const;
};

inline Point NewPoint() { return Point{}; }

}  // namespace tev::db::tsdb
