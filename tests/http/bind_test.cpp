/*
 * Binds query strings to a struct and checks either the filled fields or the exact error text.
 * RecordsQuery ties its members to parameter names and required-field messages; a table of queries
 * then runs through BindQuery, with a fresh request and target for each row.
 */
#include "http/bind.h"

#include <gtest/gtest.h>

namespace {

struct RecordsQuery {
  int64_t P = 0;
  int64_t Limit = 0;
  std::string Buid;
  // Optional, so a query without channel passes the rules, while -1 is a parse error instead of
  // wrapping to a large unsigned value.
  std::optional<uint32_t> Channel;
  bool Asc = false;
  KIV_FIELDS(RecordsQuery, KIV_FIELD(P, "p"), KIV_FIELD(Limit, "limit"), KIV_FIELD(Buid, "buid"),
             KIV_FIELD(Channel, "channel"), KIV_FIELD(Asc, "asc"))
  KIV_RULES(KIV_RULE(P, "页码", "required"), KIV_RULE(Limit, "每页条数", "required"),
            KIV_RULE(Buid, "咨询用户UID", "required"))
};

TEST(BindQuery, ReadsParametersAndChecksTheRules) {
  struct Case {
    const char* query;
    const char* error;  // empty: bound
  };
  // A parameter with an empty value counts as missing: `limit=` gives the required-field message,
  // not a number parse error.
  const Case cases[] = {
      {"p=1&limit=10&buid=u%201&channel=7&asc=true", ""},
      {"limit=10&buid=u", "页码为必填字段"},
      {"p=1&limit=&buid=u", "每页条数为必填字段"},
      {"p=1&limit=10", "咨询用户UID为必填字段"},
      {"p=x&limit=10&buid=u", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"p=1&limit=10&buid=u&channel=-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"p=99999999999999999999&limit=1&buid=u", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"p=1&limit=10&buid=u&asc=maybe", "strconv.ParseBool: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& c : cases) {
    kiv::http::Request req;
    req.query = c.query;
    RecordsQuery q;
    kiv::Status s = kiv::http::BindQuery(req, q);
    if (*c.error == 0) {
      ASSERT_TRUE(s.ok()) << c.query << ": " << s.message();
      // These values are fixed for the one row that binds. Another row with an empty error would
      // need the same parameters.
      EXPECT_EQ(q.P, 1);
      EXPECT_EQ(q.Limit, 10);
      EXPECT_EQ(q.Buid, "u 1");
      EXPECT_EQ(q.Channel, 7u);
      EXPECT_TRUE(q.Asc);
    } else {
      EXPECT_EQ(s.message(), c.error) << c.query;
    }
  }
}

}  // namespace
