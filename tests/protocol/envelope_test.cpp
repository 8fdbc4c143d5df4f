#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace kiv::protocol;
namespace json = kiv::json;

struct Item {
  int Id = 0;
  std::string Text;
  KIV_FIELDS(Item, KIV_FIELD(Id, "id"), KIV_FIELD(Text, "text"))
};

TEST(Envelope, ActionForms) {
  struct Case {
    const char* name;
    Action in;
    const char* want;
  };
  Action withData = ActionData(Item{1, "<b>"});
  withData.Action = "dialog.msg";
  Action nullData = ActionData(nullptr);
  nullData.Action = "clients.banInfo";
  Action fail = ActionFail(1, "失败");
  fail.Action = "x.y";
  const Case cases[] = {
      {"ping", Action{"ping", 0, "pong", {}}, R"({"action":"ping","code":0,"msg":"pong"})"},
      {"no msg no data", Action{"a", 0, "", {}}, R"({"action":"a","code":0})"},
      {"data escaped", withData, R"({"action":"dialog.msg","code":0,"data":{"id":1,"text":"\u003cb\u003e"}})"},
      {"explicit null data kept", nullData, R"({"action":"clients.banInfo","code":0,"data":null})"},
      {"failure", fail, R"({"action":"x.y","code":1,"msg":"失败"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.Encode(), c.want) << c.name;
  }
}

TEST(Envelope, AppendActionMatchesAction) {
  std::string out = "prefix";
  ASSERT_TRUE(AppendAction(out, "sys.ban", CodeBanned, MsgBanned, std::string("2024")));
  Action a{"sys.ban", CodeBanned, std::string(MsgBanned), json::ToRaw(std::string("2024"))};
  EXPECT_EQ(out, "prefix" + a.Encode());

  out.clear();
  AppendAction(out, "ping", 0, MsgPong);
  EXPECT_EQ(out, R"({"action":"ping","code":0,"msg":"pong"})");

  // data that cannot be encoded leaves nothing behind
  out = "keep";
  EXPECT_FALSE(AppendAction(out, "a", 0, "", std::vector<double>{NAN}));
  EXPECT_EQ(out, "keep");
}

TEST(Envelope, ApiMsgForms) {
  EXPECT_EQ(MakeMsg(0, "dialog.msg", "", Item{2, "hi"}), R"({"code":0,"action":"dialog.msg","data":{"id":2,"text":"hi"}})");
  EXPECT_EQ(MakeMsg(1, "sys.error", "登录冲突"), R"({"code":1,"action":"sys.error","msg":"登录冲突"})");
  EXPECT_EQ(MakeMsg(0, "a", "", std::vector<double>{INFINITY}), "");
  // Written directly, the text is ApiMsg's own form, whatever the data.
  auto apiMsg = [](int code, const char* action, const char* msg, std::string data) {
    ApiMsg m;
    m.Status = code;
    m.Action = action;
    m.Message = msg;
    m.Data.text = std::move(data);
    return m.Encode();
  };
  EXPECT_EQ(MakeMsg(3, "a\"<", "说 \"x\"", Item{1, "<&>"}), apiMsg(3, "a\"<", "说 \"x\"", json::Encode(Item{1, "<&>"})));
  EXPECT_EQ(MakeMsg(0, "session.update", "", json::Raw{R"({"k":[1,2]})"}), apiMsg(0, "session.update", "", R"({"k":[1,2]})"));
  EXPECT_EQ(MakeMsg(0, "x", "", json::Raw{}), apiMsg(0, "x", "", "null"));
  EXPECT_EQ(MakeMsg(-1, "x", "m", std::string("s")), apiMsg(-1, "x", "m", R"("s")"));
}

TEST(Envelope, ApiDataAlwaysHasMsg) {
  ApiData d;
  d.Code = 200;
  d.HttpStatus = 500;
  EXPECT_EQ(d.Encode(), R"({"code":200,"msg":""})");
  d.Data = json::ToRaw(json::H{{"b", 1}, {"a", "<"}});
  EXPECT_EQ(d.Encode(), R"({"code":200,"msg":"","data":{"a":"\u003c","b":1}})");
}

TEST(Envelope, PageForms) {
  Page p;
  p.P = 1;
  p.Limit = 10;
  EXPECT_EQ(json::Encode(p), R"({"p":1,"max":0,"limit":10,"count":0})");
  p.Count = 12;
  p.Max = 2;
  p.SetRows(std::vector<Item>{{1, "a"}});
  p.SetExd(json::H{{"total", 3}});
  EXPECT_EQ(json::Encode(p), R"({"p":1,"max":2,"limit":10,"count":12,"rows":[{"id":1,"text":"a"}],"exd":{"total":3}})");
  // an empty list is present, not absent
  p.SetRows(std::vector<Item>{});
  p.Exd = {};
  EXPECT_EQ(json::Encode(p), R"({"p":1,"max":2,"limit":10,"count":12,"rows":[]})");

  Page in;
  ASSERT_TRUE(json::Decode(R"({"p":3,"limit":20})", in).ok());
  EXPECT_EQ(in.P, 3);
  EXPECT_EQ(in.Limit, 20);
}

}  // namespace
