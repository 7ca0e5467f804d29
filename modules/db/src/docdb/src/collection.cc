/*
 * Implements Collection<T>, the typed face of one open collection, on top of the provider's
 * collectionHandle in core_. Adds turn records into ordered JSON values and hand them on; finds
 * take the provider's texts and pass them through Decode, which rebuilds T. The single-record
 * calls first fetch the full set of matches and act on the count, so that none, one and several
 * end differently. Query texts go to the provider unread, and core_.timeout goes with every
 * provider call except decodeRawRecord, which works on bytes already fetched.
 */
#include <fmt/format.h>

#include <cstdint>

#include "tev/db/docdb/docdb.h"

namespace tev::db::docdb {
namespace {

// Paired with num 0 in this file it asks for the full result: a negative page turns paging off and
// num 0 sets no limit.
constexpr std::int64_t kNoPage = -1;

// Finds that only need to count matches read identities alone.
const FieldFilter& IdentityOnly() {
  static const FieldFilter filter{{"_id", true}};
  return filter;
}

template <class T>
RecordValue ToRecordValue(const T& record) {
  // An ordered record passes through with its member order. An nlohmann::json record keeps its
  // members in a key-sorted map, so {"b":1,"a":2} reaches the provider as a, then b.
  if constexpr (std::is_same_v<T, RecordValue>) {
    return record;
  } else {
    return RecordValue(record);
  }
}

}  // namespace

Result<RecordValue> collectionHandle::decodeRawRecord(std::string_view bytes) const {
  // from_bson throws on malformed bytes; the exception ends here so that callers see a Result, as
  // with other failures.
  try {
    return RecordValue::from_bson(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(JSONParseMessage(e));
  }
}

template <class T>
Result<void> Collection<T>::AddRecord(const T& record) const {
  return core_.handle->addRecord(ToRecordValue(record), core_.timeout);
}

template <class T>
Result<void> Collection<T>::AddRecords(const std::vector<T>& records) const {
  std::vector<RecordValue> values;
  values.reserve(records.size());
  for (const auto& r : records) values.push_back(ToRecordValue(r));
  return core_.handle->addRecords(values, core_.timeout);
}

template <class T>
Result<std::vector<T>> Collection<T>::Decode(Result<std::vector<std::string>> texts) const {
  if (!texts) return std::unexpected(texts.error());
  const bool filedb = core_.providerName == kFileDB;
  const bool mongodb = core_.providerName == kMongoDB;
  if (!filedb && !mongodb) return Fail(fmt::format("provider type {} not supported", core_.providerName));
  if (filedb && core_.useRawFormat) return Fail("filedb does not support raw format");
  std::vector<T> out;
  out.reserve(texts->size());
  // One unreadable record fails the whole call, so callers do not get a shortened list.
  for (const std::string& text : *texts) {
    try {
      if (core_.useRawFormat) {
        auto value = core_.handle->decodeRawRecord(text);
        if (!value) return std::unexpected(value.error());
        out.push_back(T(std::move(*value)));
      } else {
        out.push_back(T::parse(text));
      }
    } catch (const nlohmann::json::exception& e) {
      return Fail(JSONParseMessage(e));
    }
  }
  return out;
}

// Four outcomes: a failed find gives an error without found; no match leaves the defaults; one
// match gives found and the record; several give found with an error and no record.
template <class T>
FindOutcome<T> Collection<T>::FindUnique(std::string_view queryJson, const FieldFilter& fieldFilter, bool regex) const {
  auto found = regex ? FindRecordsWithRegex(queryJson, kNoPage, 0, "", fieldFilter)
                     : FindRecords(queryJson, kNoPage, 0, "", fieldFilter);
  FindOutcome<T> out;
  if (!found) {
    out.error = found.error();
    return out;
  }
  if (found->empty()) return out;
  out.found = true;
  if (found->size() > 1) {
    out.error = Err(fmt::format("record is not unique, len({})", found->size()));
    return out;
  }
  out.record = std::move(found->front());
  return out;
}

// Counts matches by identity before deleting: with two matches the error says len(2) and no delete
// is sent. The first value of the outcome tells whether a match existed, so {true, error} means
// found but not deleted, and {false, error} that the search itself failed.
template <class T>
MatchOutcome Collection<T>::DeleteRecord(std::string_view queryJson) const {
  auto texts = core_.handle->findRecords(queryJson, kNoPage, 0, "", IdentityOnly(), core_.timeout);
  if (!texts) return {false, texts.error()};
  if (texts->empty()) return {};
  if (texts->size() > 1) return {true, Err(fmt::format("record is not unique, len({})", texts->size()))};
  auto r = core_.handle->deleteRecord(queryJson, core_.timeout);
  if (!r) return {true, r.error()};
  return {true, std::nullopt};
}

template <class T>
Result<void> Collection<T>::DeleteRecords(std::string_view queryJson) const {
  return core_.handle->deleteRecords(queryJson, core_.timeout);
}

template <class T>
FindOutcome<T> Collection<T>::FindRecord(std::string_view queryJson, const FieldFilter& fieldFilter) const {
  return FindUnique(queryJson, fieldFilter, false);
}

template <class T>
Result<std::vector<T>> Collection<T>::FindRecords(std::string_view queryJson, std::int64_t page, std::int64_t num,
                                                  std::string_view sorting, const FieldFilter& fieldFilter) const {
  return Decode(core_.handle->findRecords(queryJson, page, num, sorting, fieldFilter, core_.timeout));
}

template <class T>
FindOutcome<T> Collection<T>::FindRecordWithRegex(std::string_view queryJson, const FieldFilter& fieldFilter) const {
  return FindUnique(queryJson, fieldFilter, true);
}

template <class T>
Result<std::vector<T>> Collection<T>::FindRecordsWithRegex(std::string_view queryJson, std::int64_t page,
                                                           std::int64_t num, std::string_view sorting,
                                                           const FieldFilter& fieldFilter) const {
  return Decode(core_.handle->findRecordsWithRegex(queryJson, page, num, sorting, fieldFilter, core_.timeout));
}

// Same count first as in DeleteRecord; the update document is not sent unless exactly one record
// was found.
template <class T>
MatchOutcome Collection<T>::UpdateRecord(std::string_view queryJson, std::string_view newRecord) const {
  auto texts = core_.handle->findRecords(queryJson, kNoPage, 0, "", IdentityOnly(), core_.timeout);
  if (!texts) return {false, texts.error()};
  if (texts->empty()) return {};
  if (texts->size() > 1) return {true, Err(fmt::format("record is not unique, len({})", texts->size()))};
  auto r = core_.handle->updateRecord(queryJson, newRecord, core_.timeout);
  if (!r) return {true, r.error()};
  return {true, std::nullopt};
}

template <class T>
Result<void> Collection<T>::UpdateRecords(std::string_view queryJson, std::string_view newRecord) const {
  return core_.handle->updateRecords(queryJson, newRecord, core_.timeout);
}

template <class T>
Result<void> Collection<T>::ArrayAppend(std::string_view queryJson, std::string_view newRecord,
                                        bool ignoreDuplicate) const {
  return core_.handle->arrayAppend(queryJson, newRecord, ignoreDuplicate, core_.timeout);
}

template <class T>
Result<void> Collection<T>::ArrayDelete(std::string_view queryJson, std::string_view newRecord) const {
  return core_.handle->arrayDelete(queryJson, newRecord, core_.timeout);
}

template <class T>
Result<std::vector<T>> Collection<T>::ListAllRecord() const {
  return Decode(core_.handle->findRecords("{}", kNoPage, 0, "", FieldFilter{}, core_.timeout));
}

// The member templates are defined in this source file, so code elsewhere can link only against
// the record types instantiated here; a further T needs its own line, and one for
// FindOrCreateCollection too.
template class Collection<nlohmann::json>;
template class Collection<nlohmann::ordered_json>;

}  // namespace tev::db::docdb
