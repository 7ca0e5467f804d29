/*
 * Edits a point's tags and fields in bulk, overwriting names already present and ignoring unknown
 * ones on delete, and renders the point as JSON with a fixed key order.
 */
#include "tev/db/tsdb/point.h"

namespace tev::db::tsdb {

void Point::AddTags(const tsdb::Tags& tags) {
  for (const auto& [k, v] : tags) Tags[k] = v;
}

void Point::DeleteTags(const std::vector<std::string>& names) {
  for (const auto& n : names) Tags.erase(n);
}

void Point::AddFields(const tsdb::Fields& fields) {
  for (const auto& [k, v] : fields) Fields[k] = v;
}

void Point::DeleteFields(const std::vector<std::string>& names) {
  for (const auto& n : names) Fields.erase(n);
}

nlohmann::ordered_json Point::ToJSON() const {
  nlohmann::ordered_json j;
  j["measurement"] = Measurement;
  j["tags"] = nlohmann::ordered_json(Tags);
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  // Goes through text to turn the stored JSON value into the ordered type.
  for (const auto& [k, v] : Fields) fields[k] = nlohmann::ordered_json::parse(v.dump());
  j["fields"] = std::move(fields);
  // An unset time is written as a fixed year-one timestamp, not as the current time.
  j["timestamp"] = Timestamp.IsZero() ? std::string("0001-01-01T00:00:00Z") : Timestamp.RFC3339Nano();
  j["rpname"] = RPName;
  return j;
}

}  // namespace tev::db::tsdb
