// Request arguments: the params text the dispatcher hands to handlers and the Context readers.
#include <gtest/gtest.h>

#include "fake_client.h"
#include "util/json_path.h"
#include "ws/context.h"
#include "ws/dispatcher.h"
#include "ws/action_table.h"

namespace kiv::ws {
namespace {

// One message sent to the dispatcher and the exact text its handler must see. The name becomes the
// suffix of the generated test name, so it must be unique and hold only letters, digits and
// underscores.
struct ParamsCase {
  const char* name;
  const char* message;
  const char* params;
};

class ParamsText : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(ParamsText, IsHandedToTheHandler) {
  // The handler below captures this run's local variable, so each case clears the table and
  // registers "t.echo" again.
  ResetActionsForTest();
  // A value no case expects: without it, a handler that never ran would look the same as one
  // handed empty params, which is what null and absent give.
  std::string seen = "<not called>";
  Add({}, "t.echo", {[&](Context& c) { seen = c.Params(); }});
  auto c = std::make_shared<testing::FakeClient>();
  Dispatch(c, GetParam().message);
  EXPECT_EQ(seen, GetParam().params);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ParamsText,
    ::testing::Values(ParamsCase{"object", R"({"action":"t.echo","params":{"p": 2, "q":[1,"}"]}})",
                                 R"({"p": 2, "q":[1,"}"]})"},
                      ParamsCase{"array", R"({"action":"t.echo","params":[1,{"a":"]"}]})", R"([1,{"a":"]"}])"},
                      ParamsCase{"string_holding_json", R"({"action":"t.echo","params":"{\"p\":2}"})", R"({"p":2})"},
                      ParamsCase{"string_with_unicode", R"({"action":"t.echo","params":"\u4f60\ud83d\ude00"})",
                                 "你😀"},
                      ParamsCase{"number", R"({"params":-1.5e3,"action":"t.echo"})", "-1.5e3"},
                      ParamsCase{"boolean", R"({"action":"t.echo","params":true})", "true"},
                      ParamsCase{"null", R"({"action":"t.echo","params":null})", ""},
                      ParamsCase{"absent", R"({"action":"t.echo"})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParamsText, StringHoldingJsonReadsLikeTheObject) {
  auto c = std::make_shared<testing::FakeClient>();
  // String() removes the escapes and yields {"p":2}, the same text that raw gives for the object
  // on the next statement.
  Context asString(c, "x", jsonpath::Get(R"({"params":"{\"p\":2}"})", "params").String());
  Context asObject(c, "x", std::string(jsonpath::Get(R"({"params":{"p":2}})", "params").raw));
  EXPECT_EQ(asString.GetInt("p"), 2);
  EXPECT_EQ(asObject.GetInt("p"), 2);
  EXPECT_EQ(asString.GetPage(100).P, 2);
}

// One path and what the text, integer and boolean readers must each make of the same value.
struct ReaderCase {
  const char* path;
  std::string text;
  int64_t integer;
  bool boolean;
};

TEST(ContextReaders, DottedPaths) {
  auto c = std::make_shared<testing::FakeClient>();
  Context ctx(c, "x",
              R"({"s":"text","n":12.9,"neg":-7,"ns":"42","nf":"4.5","t":true,"f":false,"bt":"True","b1":"1",
                  "z":0,"o":{"a":{"b":[10,{"c":"deep"}]}},"nul":null,"esc":"a\"b<"})");
  // The readers convert independently. Integers are cut towards zero (12.9 gives 12), and a string
  // counts only if it is a whole number: "42" gives 42 but "4.5" gives 0. As booleans, nonzero
  // numbers are true, yet of the strings "1" and "True" are true while "42" is false. An index
  // past the end, as in o.a.b.2, or a step into a plain string reads as missing.
  const ReaderCase cases[] = {
      {"s", "text", 0, false},          {"n", "12.9", 12, true},        {"neg", "-7", -7, true},
      {"ns", "42", 42, false},          {"nf", "4.5", 0, false},        {"t", "true", 1, true},
      {"f", "false", 0, false},         {"bt", "True", 0, true},        {"b1", "1", 1, true},
      {"z", "0", 0, false},             {"o.a.b.0", "10", 10, true},    {"o.a.b.1.c", "deep", 0, false},
      {"o.a.b.1", R"({"c":"deep"})", 0, false},                         {"o.a.b.2", "", 0, false},
      {"missing", "", 0, false},        {"nul", "", 0, false},          {"esc", "a\"b<", 0, false},
      {"s.deeper", "", 0, false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(ctx.Get(k.path), k.text);
    EXPECT_EQ(ctx.GetInt(k.path), k.integer);
    EXPECT_EQ(ctx.GetBool(k.path), k.boolean);
  }
  // Ids are unsigned, so -7 must become 0 and not wrap round to a huge number.
  EXPECT_EQ(ctx.GetId("neg"), 0u);
  EXPECT_EQ(ctx.GetId("ns"), 42u);
  EXPECT_EQ(ctx.GetMinInt("neg", 1), 1);
  EXPECT_EQ(ctx.GetMinInt("ns", 1), 42);
  // Out-of-range values are moved to the nearest bound, not rejected: with 1 to 10, 42 gives 10
  // and -7 gives 1.
  EXPECT_EQ(ctx.GetRangeInt("ns", 1, 10), 10);
  EXPECT_EQ(ctx.GetRangeInt("neg", 1, 10), 1);
  EXPECT_EQ(ctx.GetRangeInt("n", 1, 100), 12);
}

// The page is raised to at least 1 and the limit is kept between 1 and the caller's maximum, so
// limit 500 with a maximum of 100 gives 100. Absent fields and empty params give page 1, limit 1,
// and numbers sent as strings are accepted.
TEST(ContextReaders, GetPage) {
  struct Case {
    const char* params;
    int64_t most;
    int p, limit;
  } cases[] = {
      {R"({"p":3,"limit":0})", 100, 3, 1},   {R"({"p":1,"limit":500})", 100, 1, 100},
      {R"({"p":-3,"limit":20})", 100, 1, 20}, {R"({})", 100, 1, 1},
      {R"({"p":"2","limit":"15"})", 100, 2, 15}, {"", 10, 1, 1},
  };
  auto c = std::make_shared<testing::FakeClient>();
  for (auto& k : cases) {
    SCOPED_TRACE(k.params);
    auto page = Context(c, "x", k.params).GetPage(k.most);
    EXPECT_EQ(page.P, k.p);
    EXPECT_EQ(page.Limit, k.limit);
    EXPECT_EQ(page.Count, 0);
  }
}

TEST(JsonPath, MalformedInputReadsAsMissing) {
  const char* inputs[] = {"", "{", R"({"a":)", R"({"a":"unterminated)", "[[[[[[[[", "nope", R"({"a" 1})",
                          R"({"a":tru})"};
  for (auto* in : inputs) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(jsonpath::Get(in, "a").Exists());
    EXPECT_EQ(jsonpath::Get(in, "a.b.c").String(), "");
  }
  // Nesting this deep would exhaust the stack of a reader that recursed once per bracket.
  std::string deep(100000, '[');
  EXPECT_FALSE(jsonpath::Get(deep, "0.0").Exists());
}

// Validate depends on Name alone, so a record can decode well and still be refused.
struct Record {
  int64_t P = 0;
  std::string Name;
  KIV_FIELDS(Record, KIV_FIELD(P, "p"), KIV_FIELD(Name, "name"))
  Status Validate() const { return Name.empty() ? Status::Error("名称为必填字段") : Status::Ok(); }
};

TEST(ContextReaders, GetJsonAndBindingJson) {
  auto c = std::make_shared<testing::FakeClient>();
  Record r;
  EXPECT_TRUE(Context(c, "x", R"({"p":5})").GetJson(r).ok());
  EXPECT_EQ(r.P, 5);
  Record b;
  // The same text passed GetJson above; BindingJson also runs Validate and returns its message.
  Status s = Context(c, "x", R"({"p":5})").BindingJson(b);
  EXPECT_EQ(s.message(), "名称为必填字段");
  EXPECT_TRUE(Context(c, "x", R"({"p":5,"name":"n"})").BindingJson(b).ok());
  Record bad;
  // Decoding is stricter than GetInt, which reads text that is not a number as 0: here the wrong
  // type is an error, and so is empty params.
  EXPECT_FALSE(Context(c, "x", R"({"p":"x"})").GetJson(bad).ok());
  EXPECT_FALSE(Context(c, "x", "").GetJson(bad).ok());
}

}  // namespace
}  // namespace kiv::ws
