// Robots, events, scripts and message templates: the console actions on both relational backends.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "app/robots/actions.h"
#include "config/config.h"
#include "model/robots/robots.h"
#include "storage/sql/query.h"
#include "support/holder_db.h"
#include "ws/context.h"
#include "ws/fake_client.h"
#include "ws/hub.h"
#include "ws/pubsub.h"

namespace kiv {
namespace {
using testing::DbBackend;
namespace bot = app::robots;

// Publications seen per topic, raised by the subscribers and read by the tests. The keys are all
// inserted before the hub starts, so later accesses only find existing entries and the map itself
// no longer changes; the counters are atomic for the increments.
std::map<std::string, std::atomic<int>> gTopics;

// A test sends a handler its parameters as JSON through Call, then checks three things: the reply,
// the rows read straight from the tables, and the number of topic publications. Configuration and
// database are set up anew for each test, whereas the hub and the counters last for the whole
// suite, so tests compare counts before and after an action.
class Backoffice : public ::testing::TestWithParam<DbBackend> {
 protected:
  static void SetUpTestSuite() {
    for (auto t : {ws::TopicRobotUpdate, ws::TopicScriptUpdate, ws::TopicMsgTplUpdate}) {
      gTopics[std::string(t)] = 0;
      // The topic is captured by value, because the callback outlives the loop.
      ws::Hub().Topics().SubFunc(t, [t](const ws::TopicMsg&) { ++gTopics[std::string(t)]; });
    }
    ws::Hub().Topics().Start();
  }

  void SetUp() override {
    config::Set(config::Defaults());
    std::string skip;
    if (!db_.Open(GetParam(), "kiv_test_robots", &skip)) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL();
    }
  }
  void TearDown() override { db_.Close(); }

  // Runs one handler against a new fake client and returns its reply as a JSON object. Exactly one
  // message is expected per call. If none was sent, the empty object comes back and a following
  // Code() throws on the absent "code".
  boost::json::object Call(void (*handler)(ws::Context&), const std::string& params) {
    auto client = std::make_shared<ws::testing::FakeClient>();
    ws::Context c(client, "a", params);
    handler(c);
    auto sent = client->Sent();
    EXPECT_EQ(sent.size(), 1u) << params;
    if (sent.empty()) return {};
    auto v = json::Parse(sent.back());
    EXPECT_TRUE(v.ok()) << sent.back();
    return v.value.as_object();
  }
  static int Code(const boost::json::object& r) { return r.at("code").to_number<int>(); }
  // A reply without "msg" reads as an empty string, so the case tables can write "" for success.
  static std::string Msg(const boost::json::object& r) {
    return r.contains("msg") ? std::string(r.at("msg").as_string()) : std::string();
  }
  // Drains the hub before reading, so that a count taken right after an action includes what that
  // action published.
  int Topic(std::string_view t) {
    ws::Hub().Topics().Drain();
    return gTopics[std::string(t)].load();
  }

  // Reads the row past the robots model. The query result is dropped on purpose: with no such row
  // the object keeps its defaults, and the delete test takes RobotId 0 to mean that the row is
  // gone.
  tables::Robots Robot(uint32_t id) {
    tables::Robots r;
    (void)sql::DB().Model<tables::Robots>().Where("robot_id = ?", id).First(r);
    return r;
  }
  tables::Users User(uint32_t uid) {
    tables::Users u;
    (void)sql::DB().Model<tables::Users>().Where("uid = ?", uid).First(u);
    return u;
  }
  // Usable only while the table holds a single robot; an empty table fails the expectation and
  // gives 0.
  uint32_t OnlyRobotId() {
    auto all = model::robots::GetAllRobots();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? 0 : all.back().Robot.RobotId;
  }

  testing::HolderDb db_;
};

TEST_P(Backoffice, RobotSaveCreatesItsUserAndKeepsStatus) {
  int before = Topic(ws::TopicRobotUpdate);
  // The channel list is normalised on the way in: blanks are trimmed, x is dropped, and 03 reads
  // as another 3, so " 3, 5,x,03,3" is stored as "3,5". Language and gender are left out to show
  // their defaults.
  auto r = Call(bot::ActionRobotSave, R"({"nickname":"小K","avatarRid":3,"channelIds":" 3, 5,x,03,3","scripts":"2"})");
  ASSERT_EQ(Code(r), 0) << Msg(r);
  EXPECT_EQ(Topic(ws::TopicRobotUpdate), before + 1);
  uint32_t id = OnlyRobotId();
  tables::Robots row = Robot(id);
  EXPECT_EQ(row.Status, tables::RobotStatusEnable);
  EXPECT_EQ(row.Language, "中文");
  EXPECT_EQ(row.ChannelIds, "3,5");
  // A robot is two rows, its own and a user holding the nickname and gender, tied together by Uid.
  tables::Users u = User(row.Uid);
  EXPECT_EQ(u.Scope, tables::ScopeSysUser);
  EXPECT_EQ(u.Nickname, "小K");
  EXPECT_EQ(u.Gender, 1);  // the column default for 0

  // The list carries the user.
  auto list = Call(bot::ActionRobotList, "");
  ASSERT_EQ(list.at("data").as_array().size(), 1u);
  EXPECT_EQ(list.at("data").as_array()[0].at("user").at("nickname"), "小K");

  // Disabled, then saved with status 1 in the form: the status stays; an empty list is stored empty.
  ASSERT_EQ(Code(Call(bot::ActionRobotChangeStatus, R"({"robotId":)" + std::to_string(id) + R"(,"status":0})")), 0);
  // Deliberately left without its closing brace; the form fields and the brace are appended where
  // it is used.
  std::string base = R"({"robotId":)" + std::to_string(id) + R"(,"uid":)" + std::to_string(row.Uid);
  r = Call(bot::ActionRobotSave, base + R"(,"nickname":"小K2","avatarRid":3,"gender":2,"status":1,"channelIds":""})");
  ASSERT_EQ(Code(r), 0) << Msg(r);
  row = Robot(id);
  EXPECT_EQ(row.Status, tables::RobotStatusDisable);
  EXPECT_EQ(row.ChannelIds, "");
  EXPECT_EQ(User(row.Uid).Nickname, "小K2");
  EXPECT_EQ(User(row.Uid).Gender, 2);
  EXPECT_EQ(Call(bot::ActionRobotEnableList, "").at("data").as_array().size(), 0u);

  // Another user's uid in the form of an existing robot is refused and rewrites nobody.
  tables::Users agent;
  agent.Nickname = "客服";
  agent.Scope = tables::ScopeSysUser;
  ASSERT_TRUE(sql::DB().Insert(agent).ok());
  r = Call(bot::ActionRobotSave, R"({"robotId":)" + std::to_string(id) + R"(,"uid":)" + std::to_string(agent.Uid) +
                                     R"(,"nickname":"篡改"})");
  EXPECT_EQ(Code(r), 1);
  EXPECT_EQ(Msg(r), "保存数据失败: 用户不存在");
  EXPECT_EQ(User(agent.Uid).Nickname, "客服");
  // A new robot naming that user gets a user of its own.
  r = Call(bot::ActionRobotSave, R"({"uid":)" + std::to_string(agent.Uid) + R"(,"nickname":"二号"})");
  ASSERT_EQ(Code(r), 0) << Msg(r);
  EXPECT_EQ(User(agent.Uid).Nickname, "客服");
  auto all = model::robots::GetAllRobots();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[1].Robot.Uid, agent.Uid);

  r = Call(bot::ActionRobotSave, R"({"robotId":"x"})");
  EXPECT_EQ(Code(r), 1);
  // Only the start is compared, since what follows the arrow is the detail of the parse error.
  EXPECT_EQ(Msg(r).rfind("数据格式不正确 -> ", 0), 0u) << Msg(r);
}

TEST_P(Backoffice, RobotStatusAndDelete) {
  ASSERT_EQ(Code(Call(bot::ActionRobotSave, R"({"nickname":"R"})")), 0);
  uint32_t id = OnlyRobotId();
  uint32_t uid = Robot(id).Uid;
  std::string sid = std::to_string(id);
  struct Case {
    std::string params;
    int code;
    std::string msg;
  };
  // The refusals come first and the robot starts out enabled, so the disabled status checked after
  // the loop can only stem from the last row. A negative id is answered like an unknown one.
  const Case cases[] = {
      {R"({"robotId":)" + sid + R"(,"status":2})", 1, "不支持的状态"},
      {R"({"robotId":9999,"status":1})", 1, "获取机器人信息失败"},
      {R"({"robotId":-1,"status":1})", 1, "获取机器人信息失败"},
      {R"({"robotId":)" + sid + R"(,"status":0})", 0, ""},
  };
  for (const auto& tc : cases) {
    auto r = Call(bot::ActionRobotChangeStatus, tc.params);
    EXPECT_EQ(Code(r), tc.code) << tc.params;
    EXPECT_EQ(Msg(r), tc.msg) << tc.params;
  }
  EXPECT_EQ(Robot(id).Status, tables::RobotStatusDisable);

  int before = Topic(ws::TopicRobotUpdate);
  // Placed between the two counts, so the single publication expected below also shows that a
  // refused delete publishes nothing.
  EXPECT_EQ(Msg(Call(bot::ActionRobotDelete, R"({"robotId":9999})")), "获取机器人信息失败");
  EXPECT_EQ(Code(Call(bot::ActionRobotDelete, R"({"robotId":)" + sid + "}")), 0);
  EXPECT_EQ(Topic(ws::TopicRobotUpdate), before + 1);
  EXPECT_EQ(Robot(id).RobotId, 0u);
  EXPECT_EQ(User(uid).Uid, 0u);  // its user went with it
}

TEST_P(Backoffice, Events) {
  auto all = Call(bot::ActionEventAllEvents, "");
  ASSERT_EQ(Code(all), 0);
  auto& data = all.at("data").as_object();
  // The two system events are listed before anything is saved. Their eventId is 0, as they stand
  // for no stored row.
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data.at("kiv:visible").at("eventId"), 0);
  EXPECT_EQ(data.at("kiv:visible").at("eventName"), "打开UI界面时");
  EXPECT_EQ(data.at("kiv:mc").at("eventType"), 1);

  int before = Topic(ws::TopicScriptUpdate);
  auto r = Call(bot::ActionEventSave, R"({"event":"price","eventName":"价格","triggerKeywords":"价格 多少钱"})");
  ASSERT_EQ(Code(r), 0) << Msg(r);
  EXPECT_EQ(Topic(ws::TopicScriptUpdate), before + 1);
  uint32_t id = r.at("data").at("eventId").to_number<uint32_t>();
  ASSERT_NE(id, 0u);
  tables::Events stored;
  ASSERT_TRUE(sql::DB().Model<tables::Events>().Where("event_id = ?", id).First(stored).ok());
  // The form named no type, and a saved event without one becomes a user event.
  EXPECT_EQ(stored.EventType, tables::EventTypeUser);

  struct Case {
    std::string params;
    int code;
    std::string msg;
  };
  // The duplicate row clashes with the "price" event saved above. The last row is accepted because
  // its type is 2, not the system type 1, and it puts "kiv:visible" into the table, which the
  // clash on update below relies on.
  const Case cases[] = {
      {R"({"eventName":"x"})", 1, "事件标识不能为空"},
      {R"({"event":"x"})", 1, "事件名称不能为空"},
      {R"({"event":"kiv:other","eventName":"x","eventType":1})", 1, "不支持的系统事件"},
      {R"({"event":"price","eventName":"again"})", 1, "事件标识已被占用"},
      {R"({"eventId":9999,"event":"nobody","eventName":"x"})", 1, "事件不存在"},
      {R"({"event":"kiv:visible","eventName":"用户的","eventType":2})", 0, ""},
  };
  for (const auto& tc : cases) {
    r = Call(bot::ActionEventSave, tc.params);
    EXPECT_EQ(Code(r), tc.code) << tc.params;
    EXPECT_EQ(Msg(r), tc.msg) << tc.params;
  }
  // Another event's key is taken on update too; clearing the keywords is stored.
  std::string sid = std::to_string(id);
  EXPECT_EQ(Msg(Call(bot::ActionEventSave, R"({"eventId":)" + sid + R"(,"event":"kiv:visible","eventName":"x"})")),
            "事件标识已被占用");
  // Keeping its own key is no clash for an event. The form leaves triggerKeywords out, and the
  // stored value becomes empty instead of staying as it was.
  ASSERT_EQ(Code(Call(bot::ActionEventSave, R"({"eventId":)" + sid + R"(,"event":"price","eventName":"价格2"})")), 0);
  // Cleared first, so values from the earlier read can't satisfy the checks.
  stored = {};
  ASSERT_TRUE(sql::DB().Model<tables::Events>().Where("event_id = ?", id).First(stored).ok());
  EXPECT_EQ(stored.TriggerKeywords, "");
  EXPECT_EQ(stored.EventName, "价格2");
  EXPECT_EQ(stored.EventType, tables::EventTypeUser);
}

TEST_P(Backoffice, Scripts) {
  auto ev = Call(bot::ActionEventSave, R"({"event":"hello","eventName":"问候","triggerKeywords":"你好"})");
  uint32_t eventId = ev.at("data").at("eventId").to_number<uint32_t>();
  // A bare member, not a whole object: it is spliced after bindEventId in both the creating and
  // the updating call.
  std::string data = R"("data":{"key":"root","msg":"您好","options":[{"key":"a","msg":"A"}]})";
  int before = Topic(ws::TopicScriptUpdate);
  auto r = Call(bot::ActionScriptUpdate, R"({"bindEventId":)" + std::to_string(eventId) + "," + data + "}");
  ASSERT_EQ(Code(r), 0) << Msg(r);
  EXPECT_EQ(Topic(ws::TopicScriptUpdate), before + 1);
  // A reference into r. The id and the creation time are copied out before r is assigned again
  // below, after which the reference must not be used.
  auto& script = r.at("data").at("script").as_object();
  uint32_t id = script.at("scriptId").to_number<uint32_t>();
  EXPECT_EQ(script.at("event").at("event"), "hello");
  uint32_t created = script.at("createdAt").to_number<uint32_t>();
  ASSERT_NE(created, 0u);
  // Back-date the creation, then update without createdAt: the stored time stays.
  ASSERT_TRUE(sql::DB().Model<tables::Scripts>().Where("script_id = ?", id).UpdateColumn("created_at", 1000u).ok());
  r = Call(bot::ActionScriptUpdate, R"({"scriptId":)" + std::to_string(id) + R"(,"bindEventId":)" +
                                        std::to_string(eventId) + "," + data + "}");
  ASSERT_EQ(Code(r), 0) << Msg(r);
  // A time of 1000 can't be confused with a fresh stamp, so this shows that the update neither
  // renewed nor zeroed it.
  EXPECT_EQ(r.at("data").at("script").at("createdAt"), 1000);

  // Trees that do not read, or nest too deep, are refused.
  std::string deep = R"({"key":"root"})";
  // One level to begin with and 40 wrappings make 41 levels, above the limit of 32.
  for (int i = 0; i < 40; ++i) deep = R"({"key":"k","options":[)" + deep + "]}";
  struct Case {
    std::string data;
    std::string msgPrefix;
  };
  // In turn: a key that is not a string, options given as an object, an array in place of the root
  // node, and a tree that reads well but is too deep.
  const Case cases[] = {
      {R"("data":{"key":1})", "脚本数据格式错误"},
      {R"("data":{"key":"root","options":{"a":1}})", "脚本数据格式错误"},
      {R"("data":[1,2])", "脚本数据格式错误"},
      {R"("data":)" + deep, "脚本层级不能超过32层"},
  };
  for (const auto& tc : cases) {
    r = Call(bot::ActionScriptUpdate, R"({"bindEventId":1,)" + tc.data + "}");
    EXPECT_EQ(Code(r), 1) << tc.data;
    EXPECT_EQ(Msg(r).rfind(tc.msgPrefix, 0), 0u) << Msg(r);
  }

  // Paging by key, and the detail.
  for (int i = 0; i < 11; ++i) Call(bot::ActionScriptUpdate, R"({"bindEventId":1})");
  auto page = Call(bot::ActionScriptPageList, R"({"p":2,"limit":10})");
  EXPECT_EQ(page.at("data").at("count"), 12);
  ASSERT_EQ(page.at("data").at("rows").as_array().size(), 2u);
  // Rows come in ascending key order, so the second page starts above the first script's id.
  EXPECT_GT(page.at("data").at("rows").as_array()[0].at("scriptId").to_number<int>(), int(id));
  // Out-of-range paging is adjusted, not refused: page 0 is served as the first page and a limit
  // of 1 is raised to 10.
  auto first = Call(bot::ActionScriptPageList, R"({"p":0,"limit":1})");
  EXPECT_EQ(first.at("data").at("limit"), 10);
  EXPECT_EQ(first.at("data").at("rows").as_array()[0].at("scriptId").to_number<uint32_t>(), id);
  EXPECT_EQ(Call(bot::ActionScriptDetail, R"({"scriptId":)" + std::to_string(id) + "}")
                .at("data").at("script").at("scriptId").to_number<uint32_t>(), id);
}

TEST_P(Backoffice, ScriptDeleteRewritesEveryRobotsList) {
  // The ids used below rely on a new table numbering its scripts from 1 to 5.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Code(Call(bot::ActionScriptUpdate, R"({"bindEventId":1})")), 0);
  ASSERT_EQ(Code(Call(bot::ActionRobotSave, R"({"nickname":"a","scripts":"1,3,5"})")), 0);
  ASSERT_EQ(Code(Call(bot::ActionRobotSave, R"({"nickname":"b","scripts":"3"})")), 0);
  // Both numbers contain the digit 3 without being script 3, so a plain text replacement would
  // damage this list. Neither script exists, and saving the robot does not object.
  ASSERT_EQ(Code(Call(bot::ActionRobotSave, R"({"nickname":"c","scripts":"13,30"})")), 0);
  EXPECT_EQ(Msg(Call(bot::ActionScriptDelete, R"({"scriptId":0})")), "请指定脚本ID");
  int before = Topic(ws::TopicScriptUpdate);
  ASSERT_EQ(Code(Call(bot::ActionScriptDelete, R"({"scriptId":3})")), 0);
  EXPECT_EQ(Topic(ws::TopicScriptUpdate), before + 1);
  auto all = model::robots::GetAllRobots();
  ASSERT_EQ(all.size(), 3u);
  // The list is cut by whole entries: "1,3,5" becomes "1,5", and a list holding only 3 becomes
  // empty.
  EXPECT_EQ(all[0].Robot.ScriptIds, "1,5");
  EXPECT_EQ(all[1].Robot.ScriptIds, "");
  EXPECT_EQ(all[2].Robot.ScriptIds, "13,30");
  // Looking up the deleted script gives an object with id 0.
  EXPECT_EQ(model::robots::GetById(3).value.Script.ScriptId, 0u);
}

TEST_P(Backoffice, MessageTemplates) {
  struct Case {
    std::string params;
    int code;
    std::string msg;
  };
  // Code 1 marks parameters that do not parse, code 2 a form that parses but is refused. From the
  // second row on, each form has a single fault, so the message shows which check caught it.
  const Case cases[] = {
      {R"({"type":"x"})", 1, "获取参数失败"},
      {R"({"startAt":1,"endAt":2,"content":"c"})", 2, "请指定消息类型"},
      {R"({"type":1,"startAt":0,"endAt":2,"content":"c"})", 2, "生效或失效时间不能为空"},
      {R"({"type":1,"startAt":1,"endAt":2})", 2, "必须指定消息内容或上传资源"},
      {R"({"msgId":9999,"type":1,"startAt":1,"endAt":2,"content":"c"})", 2, "消息模板不存在"},
  };
  for (const auto& tc : cases) {
    auto r = Call(bot::ActionMsgSave, tc.params);
    EXPECT_EQ(Code(r), tc.code) << tc.params;
    EXPECT_EQ(Msg(r), tc.msg) << tc.params;
  }
  int before = Topic(ws::TopicMsgTplUpdate);
  auto r = Call(bot::ActionMsgSave, R"({"type":1,"startAt":100,"endAt":200,"content":"早安","remark":"r"})");
  ASSERT_EQ(Code(r), 0) << Msg(r);
  EXPECT_EQ(Topic(ws::TopicMsgTplUpdate), before + 1);
  uint32_t id = r.at("data").at("msgId").to_number<uint32_t>();
  EXPECT_NE(r.at("data").at("createAt").to_number<uint32_t>(), 0u);
  // Clearing the text in favour of a file is stored.
  r = Call(bot::ActionMsgSave, R"({"msgId":)" + std::to_string(id) + R"(,"type":2,"startAt":100,"endAt":200,"resourceId":7})");
  ASSERT_EQ(Code(r), 0) << Msg(r);
  // The parameter is a bare JSON array of ids. The unknown 12345 is passed over without an error,
  // leaving one row.
  auto found = Call(bot::ActionMsgFindByIds, "[" + std::to_string(id) + ",12345]");
  ASSERT_EQ(Code(found), 0);
  ASSERT_EQ(found.at("data").as_array().size(), 1u);
  auto& stored = found.at("data").as_array()[0].as_object();
  // Accepts both forms of an empty text, a missing member and an empty string.
  EXPECT_FALSE(stored.contains("content") && stored.at("content") != "");
  EXPECT_EQ(stored.at("resourceId"), 7);
  EXPECT_EQ(stored.at("type"), 2);
  EXPECT_EQ(stored.at("remark"), "");

  // One bad element spoils the whole request: [1,"x"] is refused although 1 alone would do.
  for (auto bad : {R"({"ids":[1]})", R"([1,"x"])", R"([-1])", "3"}) {
    auto b = Call(bot::ActionMsgFindByIds, bad);
    EXPECT_EQ(Code(b), 1) << bad;
    EXPECT_EQ(Msg(b), "参数格式错误") << bad;
  }
  auto page = Call(bot::ActionMsgPageList, R"({"p":1,"limit":10})");
  // The refused saves left nothing behind and the update changed the row in place, so there is
  // still one template.
  EXPECT_EQ(page.at("data").at("count"), 1);
  EXPECT_EQ(page.at("data").at("rows").as_array().size(), 1u);

  EXPECT_EQ(Msg(Call(bot::ActionMsgDelete, R"({"msgId":0})")), "消息模板ID不能为空");
  before = Topic(ws::TopicMsgTplUpdate);
  ASSERT_EQ(Code(Call(bot::ActionMsgDelete, R"({"msgId":)" + std::to_string(id) + "}")), 0);
  EXPECT_EQ(Topic(ws::TopicMsgTplUpdate), before + 1);  // dialogs stop sending it
  EXPECT_EQ(Call(bot::ActionMsgFindByIds, "[" + std::to_string(id) + "]").at("data").as_array().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Backoffice, ::testing::Values(DbBackend::SQLite, DbBackend::MySQL),
                         testing::DbBackendName);

}  // namespace
}  // namespace kiv
