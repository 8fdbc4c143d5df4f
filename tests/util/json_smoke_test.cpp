/*
 * Encodes a small nested record and decodes another, as a quick check that the field macros, the
 * escaping of HTML characters and the optional member work together.
 */
#include <gtest/gtest.h>
#include "util/json.h"
struct Extra { int A = 0; KIV_FIELDS(Extra, KIV_FIELD(A, "a")) };
struct Msg {
  uint64_t Id = 0; std::string Content; std::optional<Extra> Ext;
  KIV_FIELDS(Msg, KIV_FIELD(Id, "id", kiv::json::Column("id")), KIV_FIELD(Content, "content", kiv::json::OmitEmpty),
             KIV_FIELD(Ext, "ext", kiv::json::OmitEmpty))
};
TEST(JsonSmoke, Basic) {
  Msg m{5, "<b>", Extra{3}};
  EXPECT_EQ(kiv::json::Encode(m), R"({"id":5,"content":"\u003cb\u003e","ext":{"a":3}})");
  Msg d;
  ASSERT_TRUE(kiv::json::Decode(R"({"id":7,"content":"x","ext":{"a":1}})", d).ok());
  EXPECT_EQ(d.Id, 7u);
}
