/*
 * Turns the body of an HTTP query answer into an Answer by two routes that must agree.
 * ReadQueryAnswer first tries ReadPlain on a 2xx body, where AnswerReader takes parser events and
 * tracks its place in the document with a stack of roles. When that returns false, Decode builds
 * the whole document and FromData walks it. A rule changed in one route, such as how an odd cell
 * reads or which pairs are dropped, has to change in the other too.
 */
#include "prometheus_answer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "answerjson.h"
#include "jsonscan.h"
#include "tev/util/gotext.h"

namespace tev::db::tsdb::promanswer {

// Tries the readers in turn and accepts from_chars only when it used up the whole text. "+Inf"
// gets past it because from_chars takes no leading plus, and so does a number out of its range;
// strtod then decides. Empty text ends there too and reads as 0.
double TextFloat(std::string_view text) {
  double v = 0;
  if (jsonscan::ShortDecimal(text, v)) return v;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty()) return v;
  return std::strtod(std::string(text).c_str(), nullptr);
}

namespace {

// Null, booleans and nested values become NaN, so the sample stays in the series instead of
// vanishing.
double SampleFloat(const nlohmann::json& v) {
  if (v.is_string()) return TextFloat(v.get_ref<const std::string&>());
  return v.is_number() ? v.get<double>() : std::nan("");
}

// Seconds to milliseconds, rounded to the nearest: 1.5 gives 1500. A time that is not a number,
// even one written as text, is 0.
Time SampleTime(const nlohmann::json& v) { return v.is_number() ? std::llround(v.get<double>() * 1000.0) : 0; }

}  // namespace

// The type is read before the series because it decides below whether "value" or "values" is used.
Answer FromData(const nlohmann::json& data) {
  Answer out{answerjson::Text(data, "resultType"), {}};
  static const nlohmann::json kNone = nlohmann::json::array();
  auto it = data.is_object() ? data.find("result") : data.end();
  // A text or number where the series should be holds none (nlohmann would iterate it as one).
  const auto& result = it != data.end() && it->is_structured() ? *it : kNone;
  for (const auto& r : result) {
    Series s;
    // An element that is not an object contains no keys, so it still adds a series, one without
    // name, tags or samples.
    if (r.contains("metric") && r["metric"].is_object()) {
      for (const auto& [k, v] : r["metric"].items()) {
        // A label whose value is not text is dropped, just as the Metric case of
        // AnswerReader::scalar does.
        if (!v.is_string()) continue;
        if (k == "__name__") {
          s.name = v.get<std::string>();
        } else {
          s.tags[k] = v.get<std::string>();
        }
      }
    }
    // Only arrays of exactly two cells count; [1] or [1,"2",3] adds no sample. AnswerReader::close
    // keeps the same rule with pairCount_.
    auto add = [&](const nlohmann::json& pair) {
      if (pair.is_array() && pair.size() == 2) s.samples.emplace_back(SampleTime(pair[0]), SampleFloat(pair[1]));
    };
    if (out.type == "vector") {
      if (r.contains("value")) add(r["value"]);
    } else if (r.contains("values") && r["values"].is_array()) {
      for (const auto& pair : r["values"]) add(pair);
    }
    out.series.push_back(std::move(s));
  }
  return out;
}

namespace {

// Not thread-safe: one reader per answer.
class AnswerReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // True when the answer was a plain success and `answer` holds its data.
  bool Read(const std::string& body) {
    // The parse has to run first: it fills status_ and unusual_, and "status" may stand after
    // "data" in the text.
    return jsonscan::SaxParse(body, *this) && status_ == "success" && !unusual_;
  }
  Answer answer;

  // The null text pointer marks a value that is not a string, so scalar never stores it as status,
  // type or label. As a cell it reads as NaN or time 0, matching SampleFloat and SampleTime.
  bool null() override { return scalar(nullptr, std::nan(""), 0); }
  bool boolean(bool) override { return scalar(nullptr, std::nan(""), 0); }
  bool number_integer(number_integer_t v) override {
    return scalar(nullptr, static_cast<double>(v), std::llround(static_cast<double>(v) * 1000.0));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(nullptr, static_cast<double>(v), std::llround(static_cast<double>(v) * 1000.0));
  }
  bool number_float(number_float_t v, const string_t&) override { return scalar(nullptr, v, std::llround(v * 1000.0)); }
  // The number is worked out before the role is known; scalar uses it only for the second cell of
  // a pair. Time 0 is what SampleTime gives for text.
  bool string(string_t& v) override { return scalar(&v, TextFloat(v), 0); }
  // The comma expression sets the flag and returns false, which ends the parse.
  bool binary(binary_t&) override { return unusual_ = true, false; }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // A key arrives only inside an object that open has pushed, so the stack is not empty. The key
    // is kept for the value that follows, which childRole or scalar then places by it.
    Frame& top = stack_.back();
    top.key = k;
    // Nothing is read from inside these two, so their repeated keys cannot change the result.
    // Elsewhere a second "metric", for one, would merge its labels into those of the first.
    if (top.role != Role::Skip && top.role != Role::Warnings) {
      // The decoded document keeps a repeated key's last value only; it reads such answers.
      for (const auto& seen : top.seen) {
        if (seen == k) return unusual_ = true, false;
      }
      top.seen.push_back(k);
    }
    return true;
  }
  // Ends the parse without a message; Decode parses the body again and words the failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

  // The pairs of a series read straight from the text while they are [time, "value"] with a plain
  // time: an hour is thousands of them, and a call per token cost more than the request. The rest
  // (and anything unusual) goes through the calls above.
  std::size_t elements(std::string_view s) {
    // Returns how many characters of s were used, 0 outside a "values" array. The count ends right
    // after the last complete pair: for [1,"2"], [3,4] it is 7, and the comma and second pair are
    // left to the token calls.
    if (stack_.empty() || stack_.back().role != Role::Pairs) return 0;
    // The reference holds through the loop because no series is added here.
    auto& samples = answer.series.back().samples;
    std::size_t p = 0;
    std::size_t taken = 0;
    auto skip = [&] {
      while (p < s.size() && jsonscan::detail::IsSpace(s[p])) ++p;
    };
    auto at = [&](char c) { return p < s.size() && s[p] == c; };
    for (;;) {
      if (!at('[')) return taken;
      ++p;
      skip();
      Time time = 0;
      if (!plainTime(s, p, time)) return taken;
      skip();
      if (!at(',')) return taken;
      ++p;
      skip();
      if (!at('"')) return taken;
      ++p;
      std::string_view text;
      if (!jsonscan::detail::PlainText(s, p, text)) return taken;
      skip();
      if (!at(']')) return taken;
      ++p;
      // Stored only once the closing bracket is seen. A pair given up halfway leaves no sample
      // behind, so reading it again through the token calls does not double it.
      samples.emplace_back(time, TextFloat(text));
      taken = p;
      skip();
      if (!at(',')) return taken;
      ++p;
      skip();
    }
  }

 private:
  // A time without sign or exponent, in milliseconds as the calls above make it; false for others.
  static bool plainTime(std::string_view s, std::size_t& p, Time& out) {
    // On failure p may already have moved; elements returns taken instead of p, so that does no
    // harm.
    const std::size_t start = p;
    std::uint64_t whole = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') whole = whole * 10 + static_cast<unsigned>(s[p++] - '0');
    const std::size_t digits = p - start;
    // With 20 digits or more the unsigned sum may wrap, but the length test refuses it before use.
    // A leading zero as in 012 is not valid JSON and is left to the parser.
    if (digits == 0 || digits > 15 || (digits > 1 && s[start] == '0')) return false;
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) return false;
    if (p >= s.size() || s[p] != '.') {
      out = std::llround(static_cast<double>(whole) * 1000.0);
      return true;
    }
    const std::size_t fraction = ++p;
    // Seconds and up to three fraction digits run together as one integer: 12.34 becomes 1234,
    // then the padding below makes it 12340.
    std::uint64_t millis = whole;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (p - fraction < 3) millis = millis * 10 + static_cast<unsigned>(s[p] - '0');
      ++p;
    }
    // JSON wants a digit after the point, and an exponent would change the value already gathered.
    if (p == fraction || (p < s.size() && (s[p] == 'e' || s[p] == 'E'))) return false;
    if (const std::size_t places = p - fraction; places <= 3 && digits + places <= 15) {
      // Exact: seconds of at most 15 digits with whole milliseconds round to just these.
      for (std::size_t i = places; i < 3; ++i) millis *= 10;
      out = static_cast<Time>(millis);
      return true;
    }
    // Longer fractions are reread from the first digit and rounded as number_float does, so
    // 1700000000.1234 gives 1700000000123 on both paths.
    double v = 0;
    if (std::from_chars(s.data() + start, s.data() + p, v).ec != std::errc()) return false;
    out = std::llround(v * 1000.0);
    return true;
  }

  // The place of an open container in the answer. Whatever opens inside Metric, Pair, Warnings or
  // Skip is itself Skip.
  enum class Role { Root, Data, Result, Series, Metric, Pairs, Pair, Warnings, Skip };
  // One frame for each open container; key is the last one seen and stays empty in arrays.
  struct Frame {
    Role role;
    std::string key;
    std::vector<std::string> seen{};  // the keys so far, in the objects whose keys count
  };

  // Role of the container about to open, judged by its parent, so it must run before the push. The
  // first sample of a matrix goes Root, Data, Result, Series, Pairs, Pair.
  Role childRole() const {
    if (stack_.empty()) return Role::Root;
    const Frame& top = stack_.back();
    switch (top.role) {
      case Role::Root:
        if (top.key == "data") return Role::Data;
        if (top.key == "warnings") return Role::Warnings;
        return Role::Skip;
      case Role::Data: return top.key == "result" ? Role::Result : Role::Skip;
      case Role::Result: return Role::Series;
      case Role::Series:
        if (top.key == "metric") return Role::Metric;
        if (top.key == "value") return Role::Pair;
        if (top.key == "values") return Role::Pairs;
        return Role::Skip;
      case Role::Pairs: return Role::Pair;
      default: return Role::Skip;
    }
  }

  // True for the roles that must be arrays; Warnings and Skip may be either.
  static std::optional<bool> ArrayRole(Role role) {
    switch (role) {
      case Role::Root:
      case Role::Data:
      case Role::Series:
      case Role::Metric: return false;
      case Role::Result:
      case Role::Pairs:
      case Role::Pair: return true;
      default: return std::nullopt;
    }
  }

  bool open(bool array) {
    const Role role = childRole();
    if (role == Role::Warnings) unusual_ = true;  // the decoded document words them
    // A wrong shape stops the parse. FromData may still read it: a "result" that is an object has
    // its members taken as series.
    if (auto want = ArrayRole(role); want && *want != array) return unusual_ = true, false;
    // A nested container is one cell too: [1,[2]] counts two, and its value stays NaN.
    if (!stack_.empty() && stack_.back().role == Role::Pair) ++pairCount_;
    // Clears what the previous series left, so its "value" cannot show up in this one.
    if (role == Role::Series) {
      answer.series.emplace_back();
      single_.reset();
      inVector_.clear();
    }
    if (role == Role::Pair) {
      pairCount_ = 0;
      pair_ = {0, std::nan("")};  // what a cell that is not a time or a value reads as
    }
    stack_.push_back({role, {}});
    return true;
  }

  bool close() {
    const Role role = stack_.back().role;
    // Popped first, so that back() below is the parent: Series for a "value" pair, Pairs for one
    // out of "values".
    stack_.pop_back();
    if (role == Role::Pair && pairCount_ == 2) {
      if (stack_.back().role == Role::Series) {
        single_ = pair_;
      } else {
        answer.series.back().samples.push_back(pair_);
      }
    }
    if (role == Role::Series) {
      // "value" counts for vectors, "values" for everything else; the type may come last.
      if (single_) inVector_.push_back(*single_);
      // Pushed even when empty, so that index i here is the same series as answer.series[i] when
      // the root closes.
      vectorSamples_.push_back(std::move(inVector_));
    }
    if (role == Role::Root) {
      // Only now is the type certain. For a vector the samples gathered from "values" are
      // replaced, with an empty list where a series had no "value".
      if (answer.type == "vector") {
        for (std::size_t i = 0; i < answer.series.size(); ++i) answer.series[i].samples = std::move(vectorSamples_[i]);
      }
    }
    return true;
  }

  // A value: its text when it is one, as a sample value, and as a sample time.
  bool scalar(string_t* text, double value, Time time) {
    // A body that is a bare value, such as null, has no container to belong to.
    if (stack_.empty()) return unusual_ = true, false;
    Frame& top = stack_.back();
    switch (top.role) {
      case Role::Root:
        if (top.key == "status" && text) status_ = *text;
        break;
      case Role::Data:
        if (top.key == "resultType" && text) answer.type = *text;
        break;
      case Role::Metric:
        if (!text) break;
        if (top.key == "__name__") {
          answer.series.back().name = *text;
        } else {
          answer.series.back().tags[top.key] = *text;
        }
        break;
      case Role::Result:
        unusual_ = true;  // a series that is not an object
        break;
      case Role::Pair:
        // Cells past the second are still counted, so close sees that the size is not two and
        // drops the pair.
        if (pairCount_ == 0) pair_.first = text ? 0 : time;
        if (pairCount_ == 1) pair_.second = value;
        ++pairCount_;
        break;
      default: break;
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::string status_;
  bool unusual_ = false;
  std::pair<Time, double> pair_{};
  int pairCount_ = 0;
  std::optional<std::pair<Time, double>> single_;
  std::vector<std::pair<Time, double>> inVector_;
  std::vector<std::vector<std::pair<Time, double>>> vectorSamples_;
};

}  // namespace

// The server's own error is looked for before the HTTP status, so an error answer sent with status
// 400 reads like "bad_data: message". A body that does not parse gives a discarded value instead
// of an exception; it is no object and ends in the HTTP status message.
Result<nlohmann::json> Decode(const http::Response& r) {
  if (r.status == 204) return nlohmann::json::object();
  auto answer = nlohmann::json::parse(r.body, nullptr, false);
  if (answerjson::Text(answer, "status") == "error") {
    return Fail(fmt::format("{}: {}", answerjson::Text(answer, "errorType"), answerjson::Text(answer, "error")));
  }
  if (r.status / 100 != 2 || !answer.is_object()) {
    return Fail(fmt::format("server returned HTTP status {}: {}", r.status, util::TrimSpace(r.body)));
  }
  return answer;
}

bool ReadPlain(const std::string& body, Answer& out) {
  // A new reader each time, since nothing resets its stack, status or flags.
  AnswerReader reader;
  if (!reader.Read(body)) return false;
  out = std::move(reader.answer);
  return true;
}

Result<Answer> ReadQueryAnswer(const http::Response& r, const std::string& selector) {
  // A 204 without a body fails here, then Decode turns it into an empty object and the result has
  // no series.
  if (r.status / 100 == 2) {
    Answer plain;
    if (ReadPlain(r.body, plain)) return plain;
  }
  auto answer = Decode(r);
  if (!answer) return Fail(answer.error());
  // An empty warnings array also comes this way, because open flags any it meets; it is no error.
  if (auto w = answer->find("warnings"); w != answer->end() && w->is_array() && !w->empty()) {
    std::vector<std::string> texts;
    for (const auto& t : *w) texts.push_back(t.is_string() ? t.get<std::string>() : t.dump());
    return Fail(fmt::format("instant query occur warnings, promql: {}, warnings: [{}]", selector,
                            fmt::join(texts, " ")));
  }
  return FromData(answer->contains("data") ? (*answer)["data"] : nlohmann::json::object());
}

}  // namespace tev::db::tsdb::promanswer
