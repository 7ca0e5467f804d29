// The InfluxDB 1.x provider's one-pass reader of a find's answer. A find's hour of one series is
// thousands of rows, and a decoded document of them cost several times the request; this reader takes
// plain results only and leaves everything else (errors, partial results, messages, grouped series,
// cells that are not scalars, rows that do not fit) to the decoded document (influxv1_answer.h), so
// results and error texts are the same either way.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tev/db/tsdb/result.h"

namespace tev::db::tsdb::influxv1 {

// An answer of plain results ({"results":[{"statement_id":..,"series":[{"name":..,"columns":[..],
// "values":[[..]]}]}]}) read in one pass. Not thread-safe: one reader per answer.
class FastAnswer final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // True when the body was plain results and they were read.
  bool Read(const std::string& body);
  std::size_t size() const { return results_.size(); }
  // Result i as the decoded document holds it.
  nlohmann::json Document(std::size_t i) const;
  // What AppendSeries makes of result i, when every row reads plainly; false (with `out` holding
  // some of the rows) for anything else, errors included, which the decoded document words.
  bool AppendSeries(std::size_t i, std::size_t tagCount, QueryResult& out) const;

  bool null() override;
  bool boolean(bool v) override;
  bool number_integer(number_integer_t v) override;
  bool number_unsigned(number_unsigned_t v) override;
  bool number_float(number_float_t v, const string_t&) override;
  bool string(string_t& v) override;
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override;
  bool start_array(std::size_t) override;
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

 private:
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, Text };
  // 16 bytes: an hour of one series is some 15,000 cells.
  struct Cell {
    union {
      bool b;
      std::int64_t i;
      std::uint64_t u;
      double d;
      struct {
        std::uint32_t off, len;  // in text_
      } text;
    };
    Kind kind = Kind::Null;
    Cell() : i(0) {}
  };
  struct Row {
    std::size_t first = 0, count = 0;  // in cells_
  };
  struct Series {
    bool hasName = false, hasColumns = false, hasValues = false;
    std::string name;
    std::vector<std::string> columns;
    std::vector<Row> rows;
  };
  struct ResultData {
    bool hasId = false, hasSeries = false;
    Cell id;
    std::vector<Series> series;
  };
  enum class Role : std::uint8_t { Root, Results, Result, SeriesList, Series, Columns, Values, Row };

  bool scalar(Cell c);
  bool close();
  nlohmann::json Json(const Cell& c) const;
  std::string_view Text(const Cell& c) const { return std::string_view(text_).substr(c.text.off, c.text.len); }
  static bool IsTagCell(const Cell& c) { return c.kind == Kind::Null || c.kind == Kind::Text; }

  std::vector<Role> stack_;
  std::string key_;
  bool hasResults_ = false;
  std::vector<ResultData> results_;
  std::vector<Cell> cells_;
  std::string text_;
};

}  // namespace tev::db::tsdb::influxv1
