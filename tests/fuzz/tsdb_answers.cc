// The server providers' answer readers. A server's answer is outside input: the InfluxDB 1.x and
// Prometheus readers take plain answers in one pass and leave the rest to the decoded document.
// Whatever the one-pass readers take must come out exactly as the decoded document reads it, and
// no answer may bring a reader down.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_util.h"
#include "influxv1_answer.h"
#include "influxv1_fast_answer.h"
#include "prometheus_answer.h"

namespace {

namespace tsdb = tev::db::tsdb;

bool SameFloat(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// Order matters: series and samples are paired by index, which the size checks make valid for both
// sides. Timestamps must match exactly, with no tolerance.
bool SameAnswer(const tsdb::promanswer::Answer& a, const tsdb::promanswer::Answer& b) {
  if (a.type != b.type || a.series.size() != b.series.size()) return false;
  for (std::size_t i = 0; i < a.series.size(); ++i) {
    const auto& x = a.series[i];
    const auto& y = b.series[i];
    if (x.name != y.name || x.tags != y.tags || x.samples.size() != y.samples.size()) return false;
    for (std::size_t j = 0; j < x.samples.size(); ++j) {
      if (x.samples[j].first != y.samples[j].first || !SameFloat(x.samples[j].second, y.samples[j].second)) return false;
    }
  }
  return true;
}

void Prometheus(const std::string& body) {
  tsdb::promanswer::Answer plain;
  if (tsdb::promanswer::ReadPlain(body, plain)) {
    // With exceptions off, a parse failure yields a discarded value, which is not an object, so
    // the next check catches malformed text as well as other JSON types.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) tev::fuzz::Violated("prometheus: a plain answer is no JSON object");
    // The same body under status 500 must give an error, however well it reads.
    auto decoded = tsdb::promanswer::ReadQueryAnswer({500, body}, "q");
    if (decoded) tev::fuzz::Violated("prometheus: a plain answer is taken with an error status");
    auto data = doc.find("data");
    // A missing "data" is read as an empty object, so both readers must agree on that case too.
    const auto expected =
        tsdb::promanswer::FromData(data != doc.end() ? *data : nlohmann::json::object());
    if (!SameAnswer(plain, expected)) tev::fuzz::Violated("prometheus: a plain answer reads otherwise decoded");
  }
  // Runs for every body, including those ReadPlain refused; the results are dropped, since only a
  // crash or an escaping exception matters here.
  for (long status : {200L, 204L, 400L}) (void)tsdb::promanswer::ReadQueryAnswer({status, body}, "q");
}

// Values as JSON text, so that 1 and 1.0 differ.
std::string Dump(const tsdb::QueryResult& r) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [field, matrix] : r.Results) {
    for (const auto& [key, samples] : matrix) {
      nlohmann::json values = nlohmann::json::array();
      for (const auto& p : samples.Values) values.push_back({p.Timestamp, p.Value.dump()});
      // Entries appear only once a series is written, so a field with an empty matrix dumps the
      // same as an absent field.
      out[field][key] = {{"tags", samples.Tags}, {"values", values}};
    }
  }
  return out.dump();
}

void InfluxV1(const std::string& body) {
  tsdb::influxv1::FastAnswer fast;
  // One pass over the body serves all six index and tag combinations below.
  const bool plain = fast.Read(body);
  for (std::size_t index = 0; index < 2; ++index) {
    for (std::size_t tags = 0; tags < 3; ++tags) {
      // The null reader selects the decoded path, which runs even when the fast reader refused the
      // body.
      auto decoded = tsdb::influxv1::FindResult(body, nullptr, index, tags);
      if (!plain) continue;
      auto quick = tsdb::influxv1::FindResult(body, &fast, index, tags);
      // Once both agree on success, a failed quick means decoded holds an error too, and otherwise
      // both can be dereferenced.
      if (quick.has_value() != decoded.has_value()) tev::fuzz::Violated("influxdb 1.x: one reader fails alone");
      if (!quick) {
        if (quick.error().message() != decoded.error().message()) tev::fuzz::Violated("influxdb 1.x: errors differ");
      } else if (Dump(*quick) != Dump(*decoded)) {
        tev::fuzz::Violated("influxdb 1.x: a plain answer reads otherwise decoded");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  Prometheus(body);
  InfluxV1(body);
  return 0;
}
