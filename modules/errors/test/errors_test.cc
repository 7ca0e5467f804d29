/*
 * Checks the text and JSON forms of Error, its trip through an Err chain, and the building,
 * adopting and logging done by Instance. Expected texts and JSON are compared byte for byte, so a
 * change of member order, escaping or separators fails here. The logging tests give an Instance
 * callbacks from a Recorder and compare the lines it gathered. Generated trace identifiers differ
 * per call, so they are checked for form or inequality, not for a fixed value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tev/errors/errors.h"
#include "tev/uuid/uuid.h"

namespace tev::errors {
namespace {

const std::string kTrace = "0b8e4c1e-7a0e-4c55-9d43-2f3b1f9b8c11";

TEST(ErrorText, Forms) {
  struct Case {
    const char* name;
    // Initialised as code, meta, reason, chain, trace identifier, in that order; the table below
    // depends on it.
    Error err;
    std::string text;
  };
  const Case cases[] = {
      {"chain and trace only", {"shared.system.internal", {}, "", {"tev"}, kTrace},
       "shared.system.internal [tev] trace=" + kTrace},
      {"meta sorted by key", {"shared.service.timeout", {{"b", "2"}, {"a", "1"}}, "", {"tev"}, kTrace},
       "shared.service.timeout {a=1,b=2} [tev] trace=" + kTrace},
      {"chain joined, reason last", {"tev.node.connect_failed", {}, "cannot reach", {"a", "b", "tev"}, "t"},
       "tev.node.connect_failed [a>b>tev] trace=t: cannot reach"},
      {"bare code", {"x.y.z", {}, "", {}, ""}, "x.y.z"},
      {"reason without chain or trace", {"x.y.z", {}, "why", {}, ""}, "x.y.z: why"},
      {"keys and values not escaped", {"x.y.z", {{"k y", "v\"=,}"}}, "", {}, ""}, "x.y.z {k y=v\"=,}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text) << c.name;
}

TEST(ErrorJSON, MarshalBytes) {
  struct Case {
    const char* name;
    Error err;
    std::string json;
  };
  const Case cases[] = {
      {"meta and reason omitted", {"shared.system.internal", {}, "", {"tev"}, kTrace},
       R"({"code":"shared.system.internal","chain":["tev"],"trace_id":")" + kTrace + R"("})"},
      {"all members in order, meta sorted",
       {"shared.service.not_found", {{"service", "db"}, {"interface", "eth0"}}, "gone", {"a", "tev"}, "t"},
       R"({"code":"shared.service.not_found","meta":{"interface":"eth0","service":"db"},"reason":"gone",)"
       R"("chain":["a","tev"],"trace_id":"t"})"},
      {"empty chain is null", {"", {}, "", {}, ""}, R"({"code":"","chain":null,"trace_id":""})"},
      {"escapes like other services' encoders",
       {"c", {}, "<a&b> \"q\"\n\t\u2028 \x01 \xff", {"tev"}, ""},
       R"({"code":"c","reason":"\u003ca\u0026b\u003e \"q\"\n\t\u2028 \u0001 \ufffd","chain":["tev"],"trace_id":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.MarshalJSON(), c.json) << c.name;
    // Marshal is held to the same bytes as MarshalJSON.
    EXPECT_EQ(c.err.Marshal(), c.json) << c.name;
  }
}

TEST(ErrorJSON, RoundTrip) {
  const Error e{"shared.request.param_invalid", {{"interface", "eth<0>"}}, "interface not found in device",
                {"a", "tev"}, kTrace};
  auto back = Error::UnmarshalJSON(e.MarshalJSON());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, e);
}

TEST(ErrorJSON, UnmarshalLikeOtherServicesDecoders) {
  // Covers mixed-case keys, nulls and an unknown member at once: the null n keeps its key with an
  // empty value, a null chain item stays as an empty hop, and extra is ignored.
  auto e = Error::UnmarshalJSON(
      R"({"CODE":"a.b.c","Meta":{"k":"v","n":null},"reason":null,"chain":["x",null],"Trace_ID":"t","extra":1})");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->Code, "a.b.c");
  EXPECT_EQ(e->Meta, (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}));
  EXPECT_EQ(e->Reason, "");
  EXPECT_EQ(e->Chain, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(e->TraceID, "t");

  // The first four have a member or element of the wrong type, [1] is valid JSON but not an
  // object, and the last two are syntax errors.
  for (const char* bad : {R"({"code":5})", R"({"meta":{"k":1}})", R"({"chain":"tev"})", R"({"chain":[1]})",
                          R"([1])", R"({"code":"a"} trailing)", "{"}) {
    EXPECT_FALSE(Error::UnmarshalJSON(bad).has_value()) << bad;
  }
}

TEST(ErrorCarrier, FoundThroughWrapping) {
  const Error e{"shared.service.timeout", {{"service", "s"}}, "slow", {"tev"}, kTrace};
  const Err carried = e.AsErr();
  EXPECT_EQ(carried.message(), e.message());
  // Four links now: the "starting" text, the error's text, its JSON and the sentinel. As must step
  // past the first two.
  const Err wrapped = Err::Wrap("starting: " + carried.message(), carried);
  auto found = As(wrapped);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, e);
  EXPECT_TRUE(Is(wrapped, code::kServiceTimeout));
  EXPECT_FALSE(Is(wrapped, code::kSystemInternal));
  EXPECT_EQ(CodeOf(wrapped), "shared.service.timeout");

  // A plain error whose text happens to be an error's JSON is not a carried error.
  const Err plain(e.MarshalJSON());
  EXPECT_FALSE(As(plain).has_value());
  EXPECT_EQ(CodeOf(plain), "");
  EXPECT_FALSE(Is(Err::Wrap("x", plain), code::kServiceTimeout));
}

// Records what an instance logs.
struct Recorder {
  // Filled by the lambdas below through a captured this, so the Recorder must stay alive and in
  // place while an Instance can still log.
  std::vector<std::string> lines;
  LogFunc Err(std::string tag) {
    return [this, tag](std::string_view v) { lines.push_back(tag + ":" + std::string(v)); };
  }
  // Drops the stack text, which varies between builds, and records only that the call took place.
  LogFunc Stack(std::string tag) {
    return [this, tag](std::string_view) { lines.push_back(tag + ":stack"); };
  }
};

TEST(Instance, NewBuildsOriginError) {
  auto inst = Instance::Register("tev");
  EXPECT_EQ(inst->Service(), "tev");
  // Options apply from left to right, so the repeated key and the repeated reason keep their last
  // values, b and r2.
  const Error e = inst->New(code::kServiceNotFound, WithMeta("service", "a"), WithReason("r1"),
                            WithMeta("service", "b"), WithReason("r2"));
  EXPECT_EQ(e.Code, "shared.service.not_found");
  EXPECT_EQ(e.Meta, (std::map<std::string, std::string>{{"service", "b"}}));
  EXPECT_EQ(e.Reason, "r2");
  EXPECT_EQ(e.Chain, std::vector<std::string>{"tev"});
  EXPECT_TRUE(uuid::IsCanonical(e.TraceID)) << e.TraceID;
  EXPECT_NE(inst->New("a.b.c").TraceID, inst->New("a.b.c").TraceID);

  // An option may set the trace identifier, even to the empty text.
  const Option empty_trace = [](Error& err) { err.TraceID = ""; };
  // New keeps an empty identifier that an option chose; adopt would replace it.
  EXPECT_EQ(inst->New("a.b.c", empty_trace).TraceID, "");
  const Option given_trace = [](Error& err) { err.TraceID = "given"; };
  EXPECT_EQ(inst->New("a.b.c", given_trace).TraceID, "given");
}

TEST(Instance, FromErrorStringAdoptsOrWraps) {
  auto a = Instance::Register("a");
  auto b = Instance::Register("b");
  const Error from_a = a->New("shared.service.timeout", WithMeta("service", "s"), WithReason("slow"));

  // An error's JSON form comes back equal, with this service appended.
  Error adopted = b->FromErrorString("  \n" + from_a.MarshalJSON() + "\t");
  // Only the chain differs from from_a: the code and trace were already present, so adopt fills in
  // nothing, and the surrounding whitespace is trimmed before parsing.
  Error want = from_a;
  want.Chain.push_back("b");
  EXPECT_EQ(adopted, want);
  EXPECT_EQ(adopted.Origin(), "a");

  // Already last in the chain: not repeated.
  EXPECT_EQ(a->FromErrorString(from_a.MarshalJSON()).Chain, std::vector<std::string>{"a"});

  // Missing code and trace are filled in.
  Error sparse = b->FromErrorString(R"({"chain":["x"]})");
  // "chain" alone is enough to mark the text as a record, so x stays the origin and b is appended.
  EXPECT_EQ(sparse.Code, "shared.system.internal");
  EXPECT_EQ(sparse.Chain, (std::vector<std::string>{"x", "b"}));
  EXPECT_TRUE(uuid::IsCanonical(sparse.TraceID));

  // Texts that are not error records become new internal errors carrying the whole text.
  for (const std::string text : {R"({"reason":"only a reason"})", R"({"code":null,"chain":null})",
                                 R"({"code":7})", "plain failure", "", R"(["code"])"}) {
    // The texts are turned down at three points: the first two decode but have no identifying
    // member set, the code 7 is a type error, and the rest do not begin with a brace.
    Error e = b->FromErrorString(text);
    EXPECT_EQ(e.Code, "shared.system.internal") << text;
    EXPECT_EQ(e.Reason, text);
    EXPECT_EQ(e.Chain, std::vector<std::string>{"b"}) << text;
    EXPECT_TRUE(uuid::IsCanonical(e.TraceID)) << text;
    EXPECT_TRUE(e.Meta.empty());
  }
}

TEST(Instance, FromErrorAdoptsCarriedOrForeign) {
  auto a = Instance::Register("a");
  auto tev = Instance::Register("tev");

  Error foreign = tev->FromError(Err("disk full"));
  EXPECT_EQ(foreign.Code, "shared.system.internal");
  EXPECT_EQ(foreign.Reason, "disk full");
  EXPECT_EQ(foreign.Chain, std::vector<std::string>{"tev"});

  const Error from_a = a->New("shared.service.state_not_allowed");
  // The outer text is not JSON, so the record can only come from the carried link.
  const Err wrapped = Err::Wrap("outer: " + from_a.message(), from_a.AsErr());
  Error adopted = tev->FromError(wrapped);
  EXPECT_EQ(adopted.Code, from_a.Code);
  EXPECT_EQ(adopted.TraceID, from_a.TraceID);
  EXPECT_EQ(adopted.Chain, (std::vector<std::string>{"a", "tev"}));
  EXPECT_EQ(adopted.Origin(), "a");

  // A foreign error whose message is an error's JSON form is parsed, as any text is.
  Error parsed = tev->FromError(Err(from_a.MarshalJSON()));
  EXPECT_EQ(parsed.Chain, (std::vector<std::string>{"a", "tev"}));

  // Adopting an Error value directly, with an empty code and trace.
  Error bare;
  // FromError takes its argument by value, so bare itself stays empty.
  Error fixed = tev->FromError(bare);
  EXPECT_EQ(fixed.Code, "shared.system.internal");
  EXPECT_EQ(fixed.Chain, std::vector<std::string>{"tev"});
  EXPECT_TRUE(uuid::IsCanonical(fixed.TraceID));
}

TEST(Instance, LoggersChosenByPattern) {
  Recorder rec;
  auto inst = Instance::Register("tev");
  // A stack function is set only on the defaults; the patterns pass nullptr, so their matches log
  // one line.
  inst->SetDefaultLogger(rec.Err("default"), rec.Stack("default"))
      .SetLogger("shared.*", rec.Err("shared"), nullptr)
      .SetLogger("shared.service.*", rec.Err("service"), nullptr)
      .SetLogger("shared.system.internal", rec.Err("exact"), nullptr);

  struct Case {
    const char* code;
    const char* tag;
  };
  for (const Case& c : {Case{"shared.service.timeout", "service"}, Case{"shared.system.internal", "exact"},
                        Case{"shared.request.param_invalid", "shared"}, Case{"tev.node.connect_failed", "default"}}) {
    rec.lines.clear();
    const Error e = inst->New(c.code);
    ASSERT_FALSE(rec.lines.empty()) << c.code;
    // Only the first line is compared, as the default case also logs a stack line after it.
    EXPECT_EQ(rec.lines[0], std::string(c.tag) + ":" + e.message()) << c.code;
  }

  // Setting a pattern again replaces its loggers; "*" matches every code.
  inst->SetLogger("shared.service.*", rec.Err("service2"), nullptr).SetLogger("*", rec.Err("all"), nullptr);
  rec.lines.clear();
  inst->New("shared.service.timeout");
  inst->New("tev.node.connect_failed");
  // Two calls, two lines: the matching patterns have no stack function, and the default one is not
  // used in its place.
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_TRUE(rec.lines[0].starts_with("service2:shared.service.timeout")) << rec.lines[0];
  EXPECT_TRUE(rec.lines[1].starts_with("all:tev.node.connect_failed")) << rec.lines[1];
}

TEST(Instance, StackOnlyAtOrigin) {
  Recorder rec;
  auto a = Instance::Register("a");
  auto b = Instance::Register("b");
  a->SetDefaultLogger(rec.Err("a"), rec.Stack("a"));
  b->SetDefaultLogger(rec.Err("b"), rec.Stack("b"));

  const Error e = a->New("shared.service.timeout");
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[1], "a:stack");

  rec.lines.clear();
  const Error adopted = b->FromError(e);
  // Comparing the whole list proves that adoption logged no stack.
  EXPECT_EQ(rec.lines, std::vector<std::string>{"b:" + adopted.message()});

  rec.lines.clear();
  // Text that does not parse counts as originating at b, so a stack is logged again.
  b->FromErrorString("not json");
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[1], "b:stack");
}

TEST(StackTrace, NamesCallers) {
  const std::string st = StackTrace();
  EXPECT_NE(st.find('\n'), std::string::npos);
  // backtrace_symbols starts a line with the binary's path, so this relies on the test program's
  // path containing that name.
  EXPECT_NE(st.find("tev_errors_test"), std::string::npos) << st;
}

}  // namespace
}  // namespace tev::errors
