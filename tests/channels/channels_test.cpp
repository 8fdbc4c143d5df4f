// Channels: the console actions and the button API on both relational backends.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/channels/actions.h"
#include "model/channels/channels.h"
#include "model/channels/ui.h"
#include "config/config.h"
#include "http/server.h"
#include "storage/sql/query.h"
#include "support/holder_db.h"
#include "ws/context.h"
#include "ws/fake_client.h"
#include "ws/hub.h"

namespace kiv {
namespace {
using testing::DbBackend;

// The default look as exact text. One test compares it as a string, so its key order counts there;
// the others parse it first.
constexpr const char* kDefaultUI =
    R"({"b":"10px","p":"20px","s":"r","t":0,"w":"369px","view":"pc","theme":"blue","topBar":true,)"
    R"("visible":false,"minimize":true,"targetId":"","darkModel":false,"responsive":true})";
constexpr const char* kDefaultI18N =
    R"({"busy":"人工客服繁忙，还需等待 %d 人","rate":"评个分吧","send":"发送","wait":"客服处理中，请稍候",)"
    R"("close":"会话即将结束，感谢您的来访","fTime":"刚刚,分钟前,小时前,天前","rated":"评分已更新",)"
    R"("sorry":"非常抱歉，请留下您的联系方式，我们会第一时间联系您","title":"在线客服","assign":"为您服务",)"
    R"("closed":"会话已结束","switch":"已转人工客服，请耐心等待","offline":"暂无客服在线，请留言亲～",)"
    R"("newDialog":"会话已结束, 点此开启新会话","fileTooBig":"文件不能超过2M","emojiCategoryName":"人物,自然,对象,地点,符号"})";

// Compares strings on purpose: parsed Boost.JSON objects are equal whatever their key order, so a
// reordered field would go unnoticed.
TEST(ChannelRecords, DefaultsInKeyOrder) {
  EXPECT_EQ(json::Encode(model::channels::UI{}), kDefaultUI);
  EXPECT_EQ(json::Encode(model::channels::I18N{}), kDefaultI18N);
}

// Counts channel announcements for the whole process and is never reset. Tests take the value
// before a step and compare the difference. It is atomic because the subscriber may run on another
// thread than the test.
std::atomic<int> gUpdates{0};

// Runs each TEST_P against one backend per parameter. The database is opened and closed around
// every test, while the hub subscription and the counter are shared by the whole suite.
class Channels : public ::testing::TestWithParam<DbBackend> {
 protected:
  // Subscribes once for the suite. Done in SetUp, every test could add another subscriber, and one
  // save would then count several times.
  static void SetUpTestSuite() {
    ws::Hub().Topics().SubFunc(ws::TopicChannelUpdate, [](const ws::TopicMsg&) { ++gUpdates; });
    ws::Hub().Topics().Start();
  }

  void SetUp() override {
    // The configuration is global, so it is put back to the defaults before each test.
    config::Set(config::Defaults());
    std::string skip;
    // Open failing with a reason means the backend can't be used here, and the test is skipped;
    // failing without a reason is a real failure.
    if (!db_.Open(GetParam(), "kiv_test_files", &skip)) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL();
    }
  }
  void TearDown() override { db_.Close(); }

  // Runs an action handler as the dispatcher would and returns the reply as JSON.
  boost::json::object Call(void (*handler)(ws::Context&), const std::string& action, const std::string& params) {
    auto client = std::make_shared<ws::testing::FakeClient>();
    ws::Context c(client, action, params);
    handler(c);
    auto sent = client->Sent();
    // An action must answer exactly once, on success and on refusal alike.
    EXPECT_EQ(sent.size(), 1u) << action << " " << params;
    // EXPECT_EQ above records a failure but goes on, so the empty case has to leave before back()
    // is called.
    if (sent.empty()) return {};
    auto v = json::Parse(sent.back());
    EXPECT_TRUE(v.ok()) << sent.back();
    return v.value.as_object();
  }

  // Drains the topics before reading the counter, so that an announcement published by the action
  // just called is included. Reading gUpdates directly could miss it.
  int Updates() {
    ws::Hub().Topics().Drain();
    return gUpdates.load();
  }

  // Reads the row straight from the table, past the model layer. The query's status is ignored:
  // for a missing row the record keeps its initial ChannelId of 0, which the delete test relies
  // on.
  tables::Channels Stored(uint32_t id) {
    tables::Channels ch;
    (void)sql::DB().Table("channels").Where("channel_id = ?", id).First(ch);
    return ch;
  }

  // Inserts an icon and returns the id that Insert wrote back into the record. Needed where a test
  // reads the joined icon; a save by itself only asks for a non-zero iconRid.
  uint32_t IconResource() {
    tables::Resources r;
    r.Scenes = "icon";
    r.Path = "/uploads/images/2024/01/01/aaaaaaaaaaaa.png";
    EXPECT_TRUE(sql::DB().Insert(r).ok());
    return r.ResourceId;
  }

  static std::string Str(const boost::json::value& v) { return std::string(v.as_string()); }

  testing::HolderDb db_;
};

TEST_P(Channels, NewChannelGetsSidAndDefaultsAndIsAnnounced) {
  int before = Updates();
  // No resource with id 7 is created in this test; the save accepts the id all the same.
  auto r = Call(app::channels::ActionUpdate, "channel.update", R"({"name":"官网","iconRid":7})");
  EXPECT_EQ(boost::json::value(r), json::Parse(R"({"action":"channel.update","code":0})").value);
  EXPECT_EQ(Updates(), before + 1);

  std::vector<tables::Channels> all;
  ASSERT_TRUE(sql::DB().Table("channels").Find(all).ok());
  ASSERT_EQ(all.size(), 1u);
  const auto& ch = all[0];
  EXPECT_EQ(ch.Sid.size(), 18u);
  // npos means that no character outside lowercase hex was found.
  EXPECT_EQ(ch.Sid.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Compared as parsed JSON, so key order and spacing, which a backend may store differently,
  // don't matter.
  EXPECT_EQ(json::Parse(ch.UiConfig.text).value, json::Parse(kDefaultUI).value);
  EXPECT_EQ(json::Parse(ch.I18nConfig.text).value, json::Parse(kDefaultI18N).value);
  EXPECT_EQ(static_cast<int>(ch.Priority), 1);  // the column default

  // A sid given by the console is kept.
  Call(app::channels::ActionUpdate, "channel.update", R"({"name":"二号","iconRid":7,"sid":"mine"})");
  // Finding the channel by the given sid is itself the proof that the sid was stored unchanged.
  auto got = model::channels::GetBySid("mine");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.Channel.Name, "二号");
}

// The steps build on each other: A and B are created, refused saves must change nothing, A is
// saved twice and ends as A2, and an unknown id adds Z. The row count near the end depends on all
// of them.
TEST_P(Channels, SaveRules) {
  uint32_t icon = IconResource();
  // A fragment without braces, to be put last in the parameters. With icon id 1, the first save
  // sends {"name":"A","iconRid":1}.
  std::string base = R"("iconRid":)" + std::to_string(icon);
  Call(app::channels::ActionUpdate, "channel.update", R"({"name":"A",)" + base + "}");
  Call(app::channels::ActionUpdate, "channel.update", R"({"name":"B",)" + base + "}");
  auto a = model::channels::GetAll();
  ASSERT_EQ(a.size(), 2u);
  // The ids are picked by name, so the test doesn't depend on the order in which GetAll returns
  // the two rows.
  uint32_t idA = a[0].Channel.Name == "A" ? a[0].Channel.ChannelId : a[1].Channel.ChannelId;
  uint32_t idB = a[0].Channel.Name == "B" ? a[0].Channel.ChannelId : a[1].Channel.ChannelId;
  std::string sidA = Stored(idA).Sid;
  int before = Updates();

  struct Case {
    std::string params;
    int code;
    std::string msg;
  };
  // Code 2 is a broken rule, with its exact message; code 1 is input that can't be decoded, such
  // as a text id or an array. The name A is refused both for a new channel and for B, so the
  // uniqueness check covers updates as well.
  const Case cases[] = {
      {R"({"name":"",)" + base + "}", 2, "渠道名称不能为空"},
      {R"({"name":"C"})", 2, "图片资源ID不能为空"},
      {R"({"channelId":)" + std::to_string(idA) + R"(,"name":"A","iconRid":0})", 2, "图片资源ID不能为空"},
      {R"({"name":"A",)" + base + "}", 2, "渠道名称已经被使用"},
      {R"({"channelId":)" + std::to_string(idB) + R"(,"name":"A",)" + base + "}", 2, "渠道名称已经被使用"},
      {R"({"channelId":"x","name":"A"})", 1, ""},
      {R"([1,2])", 1, ""},
  };
  for (const auto& c : cases) {
    auto r = Call(app::channels::ActionUpdate, "channel.update", c.params);
    EXPECT_EQ(r.at("code").as_int64(), c.code) << c.params;
    // For undecodable input only the start of the message is fixed; the detail after the arrow is
    // left open.
    if (c.code == 1)
      EXPECT_EQ(Str(r.at("msg")).rfind("数据格式不正确 -> ", 0), 0u) << c.params;
    else
      EXPECT_EQ(Str(r.at("msg")), c.msg) << c.params;
  }
  EXPECT_EQ(Updates(), before);  // refused saves announce nothing

  // Its own unchanged name is fine; the sid stays; a custom look is kept and null resets it.
  auto ok = Call(app::channels::ActionUpdate, "channel.update",
                 R"({"channelId":)" + std::to_string(idA) + R"(,"name":"A","sid":")" + sidA + R"(",)" + base +
                     R"(,"uiConfig":{"b":"1px","theme":"dark"},"i18nConfig":{"title":"你好"}})");
  EXPECT_EQ(ok.at("code").as_int64(), 0);
  EXPECT_EQ(Updates(), before + 1);
  // A custom look is stored as given: the two keys sent are not filled up with the defaults for
  // the others.
  EXPECT_EQ(json::Parse(Stored(idA).UiConfig.text).value, json::Parse(R"({"b":"1px","theme":"dark"})").value);
  EXPECT_EQ(Stored(idA).Sid, sidA);
  Call(app::channels::ActionUpdate, "channel.update",
       R"({"channelId":)" + std::to_string(idA) + R"(,"name":"A2","uiConfig":null,)" + base + "}");
  auto after = Stored(idA);
  EXPECT_EQ(after.Name, "A2");
  EXPECT_EQ(json::Parse(after.UiConfig.text).value, json::Parse(kDefaultUI).value);
  // The second save left i18nConfig out altogether, and the title set by the first is gone. An
  // absent config is thus reset just like a null one; a caller that wants to keep it must send it
  // again.
  EXPECT_EQ(json::Parse(after.I18nConfig.text).value, json::Parse(kDefaultI18N).value);
  EXPECT_EQ(after.Sid.size(), 18u);  // saved without a sid: a new one

  // A channel id that does not exist is stored under that id.
  auto fresh = Call(app::channels::ActionUpdate, "channel.update", R"({"channelId":4242,"name":"Z",)" + base + "}");
  EXPECT_EQ(fresh.at("code").as_int64(), 0);
  EXPECT_EQ(Stored(4242).Name, "Z");

  // Reads join the icon.
  auto one = model::channels::GetByChannelId(idB);
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(one.value.Icon.has_value());
  EXPECT_EQ(one.value.Icon->ResourceId, icon);
  auto list = Call(app::channels::ActionList, "channel.list", "");
  auto rows = list.at("data").as_array();
  // A2, B and Z: the refused saves added no row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("icon").at("scenes").as_string(), "icon");
  // An unknown id gives a record with ChannelId 0, so callers can tell by the id that nothing was
  // found.
  EXPECT_TRUE(model::channels::GetByChannelId(999999).value.Channel.ChannelId == 0);
}

TEST_P(Channels, PageListClampsItsBounds) {
  // 105 rows are more than the largest page of 100, so the cap shows, and not a multiple of 20, so
  // the last page is a partial one. They are inserted directly, without going through the save
  // action.
  for (int i = 0; i < 105; ++i) {
    tables::Channels ch;
    ch.Name = "c" + std::to_string(i);
    ch.IconRid = 1;
    ASSERT_TRUE(sql::DB().Insert(ch).ok());
  }
  struct Case {
    std::string params;
    int p, limit;
    size_t rows;
  };
  // A limit of 5 is raised to 10, 1000 is cut to 100, and page -3 becomes 1. Page 6 with limit 20
  // skips 100 rows and leaves 5. The reply must carry the corrected values, not the ones asked
  // for.
  const Case cases[] = {
      {R"({"p":1,"limit":5})", 1, 10, 10},
      {R"({"p":1,"limit":1000})", 1, 100, 100},
      {R"({"p":-3,"limit":20})", 1, 20, 20},
      {R"({"p":6,"limit":20})", 6, 20, 5},
      {R"({})", 1, 10, 10},
  };
  for (const auto& c : cases) {
    auto r = Call(app::channels::ActionPageList, "channel.pageList", c.params);
    ASSERT_EQ(r.at("code").as_int64(), 0);
    const auto& d = r.at("data").as_object();
    EXPECT_EQ(d.at("p").as_int64(), c.p) << c.params;
    EXPECT_EQ(d.at("limit").as_int64(), c.limit) << c.params;
    // The count is the total over all pages, whatever the size of this one.
    EXPECT_EQ(d.at("count").as_int64(), 105) << c.params;
    EXPECT_EQ(d.at("rows").as_array().size(), c.rows) << c.params;
  }
  auto first = Call(app::channels::ActionPageList, "channel.pageList", R"({"p":1,"limit":10})");
  EXPECT_EQ(first.at("data").at("rows").as_array()[0].at("name").as_string(), "c104");  // newest first
}

TEST_P(Channels, Delete) {
  tables::Channels ch;
  ch.Name = "gone";
  ch.IconRid = 1;
  ASSERT_TRUE(sql::DB().Insert(ch).ok());
  // Taken before the refused delete as well, so the later difference of exactly 1 also shows that
  // a refusal announces nothing.
  int before = Updates();
  EXPECT_EQ(boost::json::value(Call(app::channels::ActionDelete, "channel.delete", R"({})")),
            json::Parse(R"({"action":"channel.delete","code":1,"msg":"渠道ID不能为空"})").value);
  // The model refuses a zero id on its own, with a different message from the action's, so callers
  // that bypass the action are stopped too.
  EXPECT_EQ(model::channels::Delete(tables::Channels{}).message(), "请指定渠道ID");
  EXPECT_EQ(boost::json::value(Call(app::channels::ActionDelete, "channel.delete",
                                    R"({"channelId":)" + std::to_string(ch.ChannelId) + "}")),
            json::Parse(R"({"action":"channel.delete","code":0})").value);
  EXPECT_EQ(Updates(), before + 1);
  EXPECT_EQ(Stored(ch.ChannelId).ChannelId, 0u);
}

// Builds a request for a direct handler call; the target plays no part in choosing the handler.
// The query is given without its question mark and still percent-encoded.
http::Request Req(std::string method, std::string query, std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = "/api/btn";
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

// Every call must answer with HTTP status 200, refusals included; success or failure is told by
// the code inside the JSON body.
std::string Api(void (*h)(const http::Request&, http::Response&), const http::Request& req) {
  http::Response res;
  h(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Get("Content-Type"), "application/json; charset=utf-8");
  return res.body;
}

// Follows one button from creation through overwriting to deletion, after the refusals. The list
// is also asked for ids past 32 bits: 4294967296 is 2^32, which would become 0 if cut to 32 bits,
// yet it must be accepted and give an empty list.
TEST_P(Channels, ButtonApi) {
  tables::Channels ch;
  ch.Name = "btns";
  ch.IconRid = 1;
  ASSERT_TRUE(sql::DB().Insert(ch).ok());
  std::string cid = std::to_string(ch.ChannelId);

  struct Case {
    void (*handler)(const http::Request&, http::Response&);
    http::Request req;
    std::string want;
  };
  // Each handler has its own error code: 203001 for list, 203002 for save, 203003 for delete.
  // Encoded ids are decoded first: %2B is a lone plus sign, %2B-2 has two signs, %202 is a space
  // and then 2, and all are refused. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds. In the save body, a channel id sent as text is not converted.
  const Case refusals[] = {
      {app::channels::ApiBtnList, Req("GET", ""), R"({"code":203001,"msg":"请指定渠道ID"})"},
      {app::channels::ApiBtnList, Req("GET", "channelId="), R"({"code":203001,"msg":"请指定渠道ID"})"},
      {app::channels::ApiBtnList, Req("GET", "channelId=abc"), R"({"code":203001,"msg":"渠道ID不正确"})"},
      {app::channels::ApiBtnList, Req("GET", "channelId=0"), R"({"code":203001,"msg":"渠道ID不正确"})"},
      {app::channels::ApiBtnList, Req("GET", "channelId=-2"), R"({"code":203001,"msg":"渠道ID不正确"})"},
      {app::channels::ApiBtnList, Req("GET", "channelId=%2B"), R"({"code":203001,"msg":"渠道ID不正确"})"},
      {app::channels::ApiBtnList, Req("GET", "channelId=%2B-2"), R"({"code":203001,"msg":"渠道ID不正确"})"},
      {app::channels::ApiBtnList, Req("GET", "channelId=%202"), R"({"code":203001,"msg":"渠道ID不正确"})"},
      {app::channels::ApiBtnList, Req("GET", "channelId=9223372036854775808"), R"({"code":203001,"msg":"渠道ID不正确"})"},
      {app::channels::ApiBtnSave, Req("POST", "", "not json"), R"({"code":203002,"msg":"获取参数失败"})"},
      {app::channels::ApiBtnSave, Req("POST", "", R"({"channelId":"1"})"), R"({"code":203002,"msg":"获取参数失败"})"},
      {app::channels::ApiBtnSave, Req("POST", "", R"({"channelId":99999,"name":"x"})"),
       R"({"code":203002,"msg":"获取渠道数据失败"})"},
      {app::channels::ApiBtnDelete, Req("DELETE", "", "{"), R"({"code":203003,"msg":"删除参数错误"})"},
      {app::channels::ApiBtnDelete, Req("DELETE", "", R"({"btnId":0})"), R"({"code":203003,"msg":"扩展ID不正确"})"},
      {app::channels::ApiBtnDelete, Req("DELETE", "", R"({})"), R"({"code":203003,"msg":"扩展ID不正确"})"},
  };
  // Bodies are compared as exact text, so the order of the keys counts as well.
  for (const auto& c : refusals) EXPECT_EQ(Api(c.handler, c.req), c.want) << c.req.query << c.req.body;

  // Every spelling of a positive integer is a channel id; one beyond any stored id has no buttons.
  for (const std::string& q : {"channelId=" + cid, "channelId=%2B" + cid, "channelId=0" + cid,
                               std::string("channelId=4294967296"), std::string("channelId=9223372036854775807")})
    EXPECT_EQ(Api(app::channels::ApiBtnList, Req("GET", q)), R"({"code":200,"msg":"","data":[]})") << q;

  auto created = json::Parse(Api(app::channels::ApiBtnSave,
                                 Req("POST", "", R"({"name":"订单","channelId":)" + cid +
                                                     R"(,"url":"https://shop.example/o","target":1})")))
                     .value.as_object();
  EXPECT_EQ(created.at("code").as_int64(), 200);
  EXPECT_EQ(created.at("msg").as_string(), "");
  // The reply uses other names than the request: name, url and target come back as btnName, btnUrl
  // and btnTarget.
  const auto& row = created.at("data").as_object();
  int64_t btnId = row.at("btnId").as_int64();
  EXPECT_GT(btnId, 0);
  EXPECT_EQ(row.at("btnName").as_string(), "订单");
  EXPECT_EQ(row.at("btnUrl").as_string(), "https://shop.example/o");
  EXPECT_EQ(row.at("btnTarget").as_int64(), 1);
  EXPECT_EQ(row.at("channelId").as_int64(), ch.ChannelId);

  // With its id the button is overwritten, not added.
  Api(app::channels::ApiBtnSave, Req("POST", "", R"({"id":)" + std::to_string(btnId) + R"(,"name":"售后","channelId":)" +
                                                cid + R"(,"url":"/after"})"));
  auto list = json::Parse(Api(app::channels::ApiBtnList, Req("GET", "channelId=" + cid))).value.as_object();
  auto rows = list.at("data").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("btnName").as_string(), "售后");
  // The overwrite sent no target, so the stored 1 has become 0. A caller must send every field it
  // wants to keep.
  EXPECT_EQ(rows[0].at("btnTarget").as_int64(), 0);  // a full update writes the zero too

  // The list held one row just before this, so the empty lists checked next show that the delete
  // removed it.
  EXPECT_EQ(Api(app::channels::ApiBtnDelete, Req("DELETE", "", R"({"btnId":)" + std::to_string(btnId) + "}")),
            R"({"code":200,"msg":""})");
  // Every spelling of a positive integer is a channel id; one beyond any stored id has no buttons.
  for (const std::string& q : {"channelId=" + cid, "channelId=%2B" + cid, "channelId=0" + cid,
                               std::string("channelId=4294967296"), std::string("channelId=9223372036854775807")})
    EXPECT_EQ(Api(app::channels::ApiBtnList, Req("GET", q)), R"({"code":200,"msg":"","data":[]})") << q;
}

// Each TEST_P runs once for SQLite and once for MySQL; the plain TEST on the default records needs
// no database and runs once.
INSTANTIATE_TEST_SUITE_P(Backends, Channels, ::testing::Values(DbBackend::SQLite, DbBackend::MySQL),
                         testing::DbBackendName);

}  // namespace
}  // namespace kiv
