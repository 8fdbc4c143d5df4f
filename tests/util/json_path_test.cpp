/*
 * Compares two ways to look up a dotted path in JSON text: Get, called afresh each time, and
 * Object, built once per document. Each document meets each path, and both kind and raw text must
 * agree. No result is written out by hand, since Get serves as the reference.
 */
#include "util/json_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kiv::jsonpath::Get;
using kiv::jsonpath::Object;

// An object's members read once answer every path as a fresh scan of the text does: found, missing,
// nested, malformed before or after the key, escaped keys, duplicates, objects too large to index.
TEST(JsonPathObject, AnswersAsGet) {
  // Holds k0 to k19 and then last, 21 members in all; k11, k12, k19 and last ask for keys late in
  // it.
  std::string many = "{";
  for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"last\":\"x\"}";
  const std::string docs[] = {
      R"({"dialogId":"s.v","sessionId":"7c34014b","msg":"m1:21071926877715"})",
      R"( { "a" : 1 , "b" : {"c":[1,{"d":"e"}]}, "s":"\"q\"", "n":null, "t":true, "f":false, "x":-1.5e3 } )",
      R"({"a":1,"a":2})",
      R"({"a\u0062":1,"a.b":2,"c":{"d.e":3}})",
      R"({"a":1,"b" 2,"c":3})",
      R"({"a":1,"b":,"c":3})",
      R"({"a":1,"b":"unterminated})",
      R"({"a":1,"b":2)",
      R"({"a":{"b":1},"c":[)",
      R"([1,{"a":2}])",
      R"("text")",
      "",
      "{}",
      R"({"a":{"b":{"c":{}}}})",
      R"({"a":1]})",
      R"({"a":[1},"b":2})",
      R"({"a":1,"b":tru,"c":3})",
      R"({"a":1,} trailing)",
      R"({"action":"dialog.msg","params":{"dialogId":"d","msg":"}{]["}})",
      many,
  };
  // A backslash makes the dot part of the key, and a number can pick an array element, as in
  // b.c.1.d.
  const char* paths[] = {"",  "a",   "b",   "c",     "b.c",   "b.c.1.d", "b.c.0", "b.c.5", "s",  "n",
                         "t", "f",   "x",   "dialogId", "sessionId", "msg", "event", "a.b", "a\\.b", "c.d\\.e",
                         "ab", "0", "0.a", "1.a", "a.b.c", "k0", "k11", "k12", "k19", "last", "a."};
  for (const auto& doc : docs) {
    // One Object answers all the paths, so no answer may depend on those asked before.
    const Object o(doc);
    for (const char* path : paths) {
      const auto want = Get(doc, path);
      const auto got = o.Get(path);
      EXPECT_EQ(int(got.kind), int(want.kind)) << doc << " at " << path;
      EXPECT_EQ(got.raw, want.raw) << doc << " at " << path;
    }
  }
}

}  // namespace
