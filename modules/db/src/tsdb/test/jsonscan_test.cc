// The quick answer reader against nlohmann's own: the same calls in the same order and the same
// outcome for every text, read quickly where the text is plain and left to nlohmann otherwise.
#include "jsonscan.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tev::db::tsdb {
namespace {

// Every call as a line; refuses the call numbered `stopAt` (from 1), if set.
class Recorder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // 0 means no stop: note() compares after adding a call, so the count it sees is at least 1.
  explicit Recorder(int stopAt = 0) : stopAt_(stopAt) {}
  std::vector<std::string> calls;

  bool null() override { return note("null"); }
  bool boolean(bool v) override { return note(v ? "true" : "false"); }
  // The prefixes int and uint record which callback was used, so a reader that picks the other
  // type for the same value is caught.
  bool number_integer(number_integer_t v) override { return note("int " + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return note("uint " + std::to_string(v)); }
  bool number_float(number_float_t v, const string_t& text) override {
    // to_chars writes the shortest text that reads back as the same double and keeps the sign of
    // -0.0, so equal lines mean equal values. 64 bytes are enough for that form.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return note("float " + std::string(buf, r.ptr) + " from " + text);
  }
  bool string(string_t& v) override { return note("string " + v); }
  bool binary(binary_t&) override { return note("binary"); }
  // For text the size is not known up front, so n is the largest size_t, 18446744073709551615 with
  // 64 bits. Both readers must pass the same.
  bool start_object(std::size_t n) override { return note("{ " + std::to_string(n)); }
  bool end_object() override { return note("}"); }
  bool start_array(std::size_t n) override { return note("[ " + std::to_string(n)); }
  bool end_array() override { return note("]"); }
  bool key(string_t& k) override { return note("key " + k); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    // This does not go through note(), since an error ends the parse in any case.
    calls.push_back(std::string("error ") + e.what());
    return false;
  }

 protected:
  bool note(std::string call) {
    // The refused call is recorded too: with stopAt_ 2 the list ends with two entries, and the
    // second returns false.
    calls.push_back(std::move(call));
    return static_cast<int>(calls.size()) != stopAt_;
  }
  int stopAt_;
};

TEST(JsonScanTest, SameCallsAsNlohmann) {
  struct Case {
    const char* name;
    std::string text;
    bool plain;  // read without nlohmann
  };
  // 18446744073709551615 is the largest integer read quickly; one more is left to nlohmann, which
  // reads it as a float. Escapes and UTF-8 text are valid JSON but not plain. The NUL case states
  // its length, 5, because a C string would end at the NUL.
  const std::vector<Case> cases = {
      {"prometheus answer",
       R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{"__name__":"cpu","host":"a"},"values":[[1700000000.123,"0.5"],[1700000001,"NaN"]]}]}})",
       true},
      {"influx answer", R"({"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","f","host"],"values":[["2024-01-01T00:00:00Z",1.5,"a"],["2024-01-01T00:00:01Z",null,"b"]]}]}]})",
       true},
      {"whitespace everywhere", " \t\r\n{ \"a\" :\n[ 1 , 2 ,\t{ } , [ ] ] , \"b\" : { \"c\" : true } } \n", true},
      {"empty containers", R"([{},[],{"":[]}])", true},
      {"literals", "[true,false,null]", true},
      {"bare scalars", "\"x\"", true},
      {"bare number", "42", true},
      {"integers", "[0,-0,7,-7,9223372036854775807,-9223372036854775808,18446744073709551615]", true},
      {"floats", "[0.5,-0.0,1e3,1E-3,2.5e+10,1.7976931348623157e308,4.9e-324,0.1,123456789012345678901234567890.0]",
       true},
      {"empty text", R"(["",{"":""}])", true},
      {"integer beyond 64 bits reads as a float", "[18446744073709551616]", false},
      {"negative beyond 64 bits", "[-9223372036854775809]", false},
      {"float overflow", "[1e400]", false},
      {"float underflow", "[1e-400]", false},
      {"escape", R"(["a\"b"])", false},
      {"escaped key", R"({"a\u0041":1})", false},
      {"non-ASCII", "[\"h\xc3\xa9\"]", false},
      {"invalid UTF-8", "[\"\xff\"]", false},
      {"control character", "[\"a\tb\"]", false},
      {"byte-order mark", "\xEF\xBB\xBF[1]", false},
      {"empty", "", false},
      {"only space", "  ", false},
      {"trailing text", "[1] x", false},
      {"two values", "1 2", false},
      {"unterminated text", R"(["abc)", false},
      {"unclosed array", "[1,2", false},
      {"unclosed object", R"({"a":1)", false},
      {"trailing comma", "[1,]", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"missing colon", R"({"a" 1})", false},
      {"key that is no text", "{1:2}", false},
      {"wrong closer", "[1}", false},
      {"leading zero", "[01]", false},
      {"plus sign", "[+1]", false},
      {"bare point", "[.5]", false},
      {"point without digits", "[1.]", false},
      {"exponent without digits", "[1e]", false},
      {"lone minus", "[-]", false},
      {"truncated literal", "[tru]", false},
      {"literal with more", "[nulls]", false},
      {"NaN is no JSON", "[NaN]", false},
      {"NUL byte", std::string("[1,\0]", 5), false},
  };
  for (const auto& c : cases) {
    Recorder expected;
    const bool expectedResult = nlohmann::json::sax_parse(c.text, &expected);

    Recorder fast;
    const jsonscan::Scan scan = jsonscan::FastSaxParse(c.text, fast);
    EXPECT_EQ(scan == jsonscan::Scan::kDone, c.plain) << c.name;
    // For other texts the quick reader's own calls are not compared. SaxParse below must still
    // deliver the exact sequence for them.
    if (c.plain) {
      EXPECT_EQ(fast.calls, expected.calls) << c.name;
    }
    EXPECT_NE(scan, jsonscan::Scan::kStopped) << c.name;

    Recorder either;
    EXPECT_EQ(jsonscan::SaxParse(c.text, either), expectedResult) << c.name;
    EXPECT_EQ(either.calls, expected.calls) << c.name;

    // A handler that stops at any call stops both readers there.
    for (std::size_t stop = 1; stop <= expected.calls.size(); ++stop) {
      // The last call is included, so a refusal at the closing bracket is covered as well. No
      // further call may follow the refused one.
      Recorder expectedStopped(static_cast<int>(stop));
      const bool r = nlohmann::json::sax_parse(c.text, &expectedStopped);
      Recorder stopped(static_cast<int>(stop));
      EXPECT_EQ(jsonscan::SaxParse(c.text, stopped), r) << c.name << ", stopped at call " << stop;
      EXPECT_EQ(stopped.calls, expectedStopped.calls) << c.name << ", stopped at call " << stop;
    }
  }
}

// Reads runs of single digits itself, as a handler that knows an array's shape does; everything
// else comes as calls.
class DigitReader final : public Recorder {
 public:
  // Returns the number of characters used, without a comma after the last digit; 0 means nothing
  // was taken. For "1,22,3]" it takes the 1, steps over the comma, finds that 22 is no single
  // digit and returns 1, so the scan resumes at that comma.
  std::size_t elements(std::string_view rest) {
    std::size_t p = 0;
    std::size_t taken = 0;
    // The end of the text also ends an element, so for an unclosed [1,2 both digits are taken and
    // the scanner must notice the missing bracket.
    while (p < rest.size() && rest[p] >= '0' && rest[p] <= '9' &&
           (p + 1 == rest.size() || rest[p + 1] == ',' || rest[p + 1] == ']')) {
      note(std::string("digit ") + rest[p]);
      taken = ++p;
      // The comma is passed only if a digit follows directly. A space or bracket behind it is left
      // to the scanner, which is how [1,2,] is still refused.
      if (p == rest.size() || rest[p] != ',' || p + 1 == rest.size() || rest[p + 1] < '0' || rest[p + 1] > '9') break;
      ++p;
    }
    return taken;
  }
};

TEST(JsonScanTest, HandlerReadsElements) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> calls;  // empty: not read quickly
  };
  // The lines show who read an element: digit for the handler, uint for the scanner. After 22 the
  // handler is offered the rest again, and inside the nested array too.
  const std::vector<Case> cases = {
      {"all taken", "[1,2,3]", {"[ 18446744073709551615", "digit 1", "digit 2", "digit 3", "]"}},
      {"taken again after an element read by calls",
       "[1,22,3,[4],5]",
       {"[ 18446744073709551615", "digit 1", "uint 22", "digit 3", "[ 18446744073709551615", "digit 4", "]", "digit 5",
        "]"}},
      {"space before an element", "[1, 2]", {"[ 18446744073709551615", "digit 1", "digit 2", "]"}},
      {"objects are not offered", R"({"a":1})", {"{ 18446744073709551615", "key a", "uint 1", "}"}},
      {"trailing comma after taken elements", "[1,2,]", {}},
      {"unclosed after taken elements", "[1,2", {}},
      {"wrong closer after taken elements", "[1,2}", {}},
      {"text after", "[1,2] 3", {}},
  };
  for (const auto& c : cases) {
    DigitReader r;
    const jsonscan::Scan scan = jsonscan::FastSaxParse(c.text, r);
    if (c.calls.empty()) {
      EXPECT_EQ(scan, jsonscan::Scan::kUnsupported) << c.name;
      DigitReader either;
      EXPECT_FALSE(jsonscan::SaxParse(c.text, either)) << c.name << ": nlohmann refuses it too";
    } else {
      EXPECT_EQ(scan, jsonscan::Scan::kDone) << c.name;
      EXPECT_EQ(r.calls, c.calls) << c.name;
    }
  }
}

// Whatever the short reading takes, it reads exactly as from_chars does, sign of zero included.
TEST(JsonScanTest, ShortDecimalReadsAsFromChars) {
  // Among these are texts that are no number, values of 15 and 16 digits, and 9007199254740993,
  // which is 2^53 + 1 and has no exact double.
  std::vector<std::string> texts = {"0",   "-0",  "7",    "37.5",  "-0.25", "0.1",  "0.30000000000000004",
                                    "1.",  ".5",  "-",    "",      "1e3",   "+1",   "1.2.3",
                                    "007.50", "123456789012345", "1234567890123456", "0.000000000000001",
                                    "999999999999999", "9007199254740993", "-.5", "1..2", "0x10", "inf"};
  std::uint64_t seed = 42;
  // The fixed seed gives the same texts on each run, so a failure can be repeated. The arithmetic
  // wraps, which is defined for unsigned types.
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (int i = 0; i < 20000; ++i) {
    std::string t = next() % 4 == 0 ? "-" : "";
    const int digits = 1 + static_cast<int>(next() % 17);
    // 0 and digits both leave the text without a point: 3 digits with point 1 give d.dd, with
    // point 0 or 3 ddd.
    const int point = static_cast<int>(next() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) t += '.';
      t += static_cast<char>('0' + next() % 10);
    }
    texts.push_back(std::move(t));
  }
  std::size_t taken = 0;
  for (const auto& t : texts) {
    double quick = 0;
    // Refusing a text is allowed. Taking one that is no number, or reading it differently, is a
    // failure.
    if (!jsonscan::ShortDecimal(t, quick)) continue;
    ++taken;
    double exact = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), exact);
    ASSERT_TRUE(r.ec == std::errc() && r.ptr == t.data() + t.size()) << t << " is taken but no number";
    // 0 and -0 compare equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(quick), std::signbit(exact)) << t;
    EXPECT_EQ(quick, exact) << t;
  }
  // The forms a server writes are taken, not left to from_chars.
  for (const char* t : {"0", "-0", "37.5", "-0.25", "123456789012345", "0.00000000000001"}) {
    double v = 0;
    EXPECT_TRUE(jsonscan::ShortDecimal(t, v)) << t;
  }
  // The loop skips refused texts, so without this a reader that refuses nearly everything would
  // pass.
  EXPECT_GT(taken, texts.size() / 2);
}

// Deep nesting is no recursion.
TEST(JsonScanTest, DeepNesting) {
  // A recursive reader would need a stack frame per level and could run out of stack here. A level
  // gives one start and one end, hence 2 * depth calls.
  const std::size_t depth = 100'000;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  Recorder r;
  EXPECT_EQ(jsonscan::FastSaxParse(text, r), jsonscan::Scan::kDone);
  EXPECT_EQ(r.calls.size(), 2 * depth);
}

}  // namespace
}  // namespace tev::db::tsdb
