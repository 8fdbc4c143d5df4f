// The robot engine: its keyword index, template windows, node answers and script trees, and one
// dialog's robot at work on both relational backends (accounts and tickets stored by the users and
// tickets models).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "dialog/dialog.h"
#include "dialog/robot.h"
#include "model/robots/robots.h"
#include "model/robots/script_tree.h"
#include "robot/answer.h"
#include "robot/engine.h"
#include "robot/trie.h"
#include "storage/kv/holder.h"
#include "storage/sql/query.h"
#include "support/holder_db.h"
#include "ws/fake_client.h"
#include "ws/hub.h"
#include "ws/pubsub.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using dialog::Msg;
using testing::DbBackend;
namespace mr = model::robots;

// Find matches only when the whole text is an inserted word; a prefix, a longer text or a word in
// the middle does not count. The empty word is inserted as well and still never matches.
TEST(Trie, WholeTextOnly) {
  robot::Trie t;
  t.Insert("价格", 1);
  t.Insert("价格表", 2);
  t.Insert("hi", 3);
  t.Insert("", 9);
  t.Insert("hi", 4);  // the last payload wins
  struct Case {
    const char* text;
    bool found;
    uint64_t payload;
  };
  // The last text is a character cut off after two of its three bytes; it has to count as no match
  // and not stop the lookup.
  const Case cases[] = {
      {"价格", true, 1}, {"价格表", true, 2}, {"hi", true, 4}, {"价", false, 0},
      {"价格吗", false, 0}, {"问价格", false, 0}, {"", false, 0}, {"h", false, 0}, {"\xe4\xbb", false, 0},
  };
  for (const auto& tc : cases) {
    uint64_t p = 0;
    EXPECT_EQ(t.Find(tc.text, p), tc.found) << tc.text;
    // The payload means something only after a hit, so misses leave it unchecked.
    if (tc.found) {
      EXPECT_EQ(p, tc.payload) << tc.text;
    }
  }
  // Over code points: "价格" is two nodes deep, not six.
  const auto* jia = t.Child(t.Root(), U'价');
  ASSERT_NE(jia, nullptr);
  EXPECT_EQ(jia->Depth, 1);
  ASSERT_NE(t.Child(*jia, U'格'), nullptr);
  EXPECT_EQ(t.Child(*jia, U'格')->Depth, 2);
  // 表 hangs below 格, because 价格表 continues 价格; only direct children are found.
  EXPECT_EQ(t.Child(*jia, U'表'), nullptr);
  // Four different words were inserted but they begin with just two characters, 价 and h, which
  // share the root's entries; the empty word adds none.
  EXPECT_EQ(t.Root().Count, 2);
}

// A time of day on the current local date. With tm_isdst at -1, mktime works out for itself
// whether daylight saving applies at that hour, instead of reusing the flag of the present moment.
std::time_t Today(int h, int m, int s = 0) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(Templates, WindowsInForce) {
  // Start and end are moved back by different numbers of days, so a comparison of full timestamps
  // would give wrong answers; only the time of day may decide.
  auto loop = [](int sh, int sm, int eh, int em) {
    tables::ScriptsMsgs m;
    m.Type = tables::ScriptMsgTypeLoop;
    // Any day: only the time of day counts.
    m.StartAt = uint32_t(Today(sh, sm) - 86400 * 30);
    m.EndAt = uint32_t(Today(eh, em) - 86400 * 3);
    return m;
  };
  tables::ScriptsMsgs range;
  range.Type = tables::ScriptMsgTypeDateRange;
  range.StartAt = 1000;
  range.EndAt = 2000;
  tables::ScriptsMsgs other = range;
  // A type that is neither loop nor date range; it must not count as in force even though 1500
  // lies within its dates.
  other.Type = tables::ScriptMsgType(7);
  struct Case {
    const char* name;
    tables::ScriptsMsgs m;
    std::time_t now;
    bool want;
  };
  // A loop window leaves out both of its ends: 09:00 and 18:00 sharp are outside 09-18. A date
  // range includes both, 1000 as well as 2000. A start later than the end runs over midnight, so
  // 22-06 covers 23:00 and 05:59 but not 12:00, and equal times mean no window at all, not a whole
  // day.
  const Case cases[] = {
      {"09-18 at 10:00", loop(9, 0, 18, 0), Today(10, 0), true},
      {"09-18 at 18:00 exactly", loop(9, 0, 18, 0), Today(18, 0), false},
      {"09-18 at 08:59", loop(9, 0, 18, 0), Today(8, 59), false},
      {"09-18 at 09:00 exactly", loop(9, 0, 18, 0), Today(9, 0), false},
      {"22-06 at 23:00", loop(22, 0, 6, 0), Today(23, 0), true},
      {"22-06 at 05:59", loop(22, 0, 6, 0), Today(5, 59), true},
      {"22-06 at 12:00", loop(22, 0, 6, 0), Today(12, 0), false},
      {"22-06 at 06:00", loop(22, 0, 6, 0), Today(6, 0), false},
      {"empty window", loop(9, 0, 9, 0), Today(9, 0, 30), false},
      {"range start", range, 1000, true},
      {"range end", range, 2000, true},
      {"range after", range, 2001, false},
      {"other type", other, 1500, false},
  };
  for (const auto& tc : cases) EXPECT_EQ(robot::InForce(tc.m, tc.now), tc.want) << tc.name;
}

// Decoding turns the tree into a flat list, parents before their children and one branch finished
// before the next. FullKey joins the event key and the keys on the way down with slashes, so x
// under a comes before b and b is entry 3.
TEST(ScriptTree, FullKeysOrderAndLimit) {
  auto tree = mr::DecodeScriptTree(
      R"({"key":"root","msg":"选一个","options":[{"key":"a","msg":"A","text":"ta","options":[{"key":"x"}]},)"
      R"({"key":"b","afp":4}],"tplMsg":[3,4]})",
      "kiv:visible");
  ASSERT_TRUE(tree.ok()) << tree.status.message();
  std::vector<std::string> keys;
  for (auto& n : tree.value) keys.push_back(n.FullKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"kiv:visible/root", "kiv:visible/root/a", "kiv:visible/root/a/x",
                                            "kiv:visible/root/b"}));
  EXPECT_EQ(tree.value[0].TplMsg, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(tree.value[3].Afp, mr::AfpWorkOrder);

  // Builds a chain of the given number of levels. The count starts at 1 because the leaf is
  // already a level: nested(2) is one k holding the leaf. The checks below take the limit itself
  // and one level more.
  auto nested = [](int levels) {
    std::string s = R"({"key":"leaf"})";
    for (int i = 1; i < levels; ++i) s = R"({"key":"k","options":[)" + s + "]}";
    return s;
  };
  EXPECT_TRUE(mr::DecodeScriptTree(nested(mr::kMaxScriptDepth), "e").ok());
  EXPECT_EQ(mr::DecodeScriptTree(nested(mr::kMaxScriptDepth + 1), "e").status.message(), "脚本层级不能超过32层");
  // Far deeper than any stack would take node by node.
  std::string deep(200000, '[');
  EXPECT_FALSE(mr::DecodeScriptTree(deep, "e").ok());
  // A script without a tree is valid: both empty text and a JSON null decode without error.
  EXPECT_TRUE(mr::DecodeScriptTree("", "e").ok());
  EXPECT_TRUE(mr::DecodeScriptTree("null", "e").value.empty());
}

TEST(ToMsg, NodeAnswers) {
  robot::MsgsMap msgs;
  tables::ScriptsMsgRes text, file, off;
  text.Msg.MsgId = 1;
  text.Msg.Type = tables::ScriptMsgTypeDateRange;
  text.Msg.StartAt = 0;
  text.Msg.EndAt = 4000000000u;
  text.Msg.Content = "公告";
  // The other two templates start as copies of text and change only what sets them apart: a
  // resource in place of the content, and an end at 1, which is past at the time 1000 used below.
  file = text;
  file.Msg.MsgId = 2;
  file.Msg.Content.clear();
  file.Msg.ResourceId = 5;
  file.Resource.emplace();
  file.Resource->ResourceId = 5;
  off = text;
  off.Msg.MsgId = 3;
  off.Msg.EndAt = 1;
  // Keyed by MsgId, since that is what a node's TplMsg list refers to.
  for (auto* m : {&text, &file, &off}) msgs[m->Msg.MsgId] = *m;

  mr::ScriptNode leaf;
  leaf.FullKey = "e/root";
  auto out = robot::ToMsg(leaf, msgs, 1000);
  ASSERT_EQ(out.size(), 1u);  // a leaf without text: an empty notice
  EXPECT_EQ(out[0].Type, dialog::MsgTypeSys);
  EXPECT_EQ(out[0].Code, "tips");
  EXPECT_EQ(out[0].Content, "");

  mr::ScriptNode node;
  node.FullKey = "e/root";
  node.Msg = "选一个";
  // Templates are sent in the order of this list. 3 has expired and 99 is not in the map, so both
  // are passed over, leaving 1 and 2; the options message comes after them.
  node.TplMsg = {3, 1, 2, 99};
  node.HasOptions = true;
  node.Options = {{"a", "A", "ta"}, {"b", "B", ""}};
  out = robot::ToMsg(node, msgs, 1000);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Content, "公告");
  EXPECT_EQ(out[1].Code, "res");
  EXPECT_NE(out[1].Resource.text.find("\"resourceId\":5"), std::string::npos) << out[1].Resource.text;
  EXPECT_EQ(out[2].Code, "options");
  EXPECT_EQ(out[2].Content, "选一个");
  ASSERT_EQ(out[2].Options.size(), 2u);
  // The event of an option is the node's full key, a slash and the option's key, the same form
  // that decoding gives the child node. Choosing it therefore names the node directly.
  EXPECT_EQ(out[2].Options[0].Event, "e/root/a");
  EXPECT_EQ(out[2].Options[0].Text, "ta");
  EXPECT_EQ(out[2].Options[1].Event, "e/root/b");

  // An empty option list: the node's text as a message.
  mr::ScriptNode bare;
  bare.Msg = "只有话";
  bare.HasOptions = true;
  out = robot::ToMsg(bare, msgs, 1000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, dialog::MsgTypeDialog);
  EXPECT_EQ(out[0].Content, "只有话");
}

// ---- one dialog's robot ----

std::atomic<int> gPublished{0};

// Sets up a visitor's dialog on channel 1 with a robot that has a greeting tree and a keyword
// script. Messages go in through Send and Event, the robot answers from its own worker, and Said
// reads the answers back from the dialog's message list. Hub and engine are installed once for the
// suite, while the database is opened for each test.
class RobotAtWork : public ::testing::TestWithParam<DbBackend> {
 protected:
  static void SetUpTestSuite() {
    ws::Hub().Topics().SubFunc(ws::TopicNewTicket, [](const ws::TopicMsg&) { ++gPublished; });
    ws::Hub().Topics().Start();
    config::Set(config::Defaults());
    kv::ConnectRedis();
    robot::Install();
  }

  void SetUp() override {
    config::Set(config::Defaults());
    std::string skip;
    if (!db_.Open(GetParam(), "kiv_test_robot_engine", &skip)) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL();
    }
    // A greeting with three choices, and a keyword script.
    tables::Events visible;
    visible.Event = "kiv:visible";
    visible.EventName = "打开UI界面时";
    visible.EventType = tables::EventTypeSys;
    // Saving fills in the new key, which the next record needs: the event id goes into its script
    // and the script ids into the robot, so the order of these saves is fixed.
    ASSERT_TRUE(mr::SaveEvent(visible).ok());
    tables::Events price;
    price.Event = "price";
    price.EventName = "价格";
    price.TriggerKeywords = "价格 多少钱";
    ASSERT_TRUE(mr::SaveEvent(price).ok());
    tables::Scripts greet;
    greet.BindEventId = visible.EventId;
    // order and deep both carry afp 4, the work order action, but deep becomes reachable only
    // after more has been opened. bind asks for a phone number.
    greet.Data.text =
        R"({"key":"root","msg":"您好，请选择","options":[)"
        R"({"key":"bind","msg":"留下手机号","afp":3,"afm":"phone_number"},)"
        R"({"key":"order","msg":"提交工单","afp":4},)"
        R"({"key":"more","msg":"更多","options":[{"key":"deep","msg":"深处","afp":4}]}]})";
    ASSERT_TRUE(mr::Update(greet).ok());
    tables::Scripts answer;
    answer.BindEventId = price.EventId;
    answer.Data.text = R"({"key":"root","text":"价格请看官网"})";
    ASSERT_TRUE(mr::Update(answer).ok());
    mr::RobotInfo f;
    f.Nickname = "小K";
    f.ChannelIds = "1";
    f.Scripts = std::to_string(greet.ScriptId) + "," + std::to_string(answer.ScriptId);
    ASSERT_TRUE(mr::SaveRobot(f).ok());
    robotUid_ = f.Uid;
    robotId_ = f.RobotId;
    auto* engine = dialog::GetRobotEngine();
    ASSERT_NE(engine, nullptr);
    // The engine outlives the single test and has to be told that robots, scripts and templates
    // are different now. The empty list means that no running dialog needs its robot refreshed.
    engine->RobotsChanged({});
    engine->ScriptsChanged();
    engine->MsgsChanged();

    // The hub is shared by all tests of the suite, so each one gets a visitor name of its own.
    static std::atomic<int> n{0};
    std::string visitor = "visitorRobotEngine" + std::to_string(n++);
    visitor_ = std::make_shared<ws::testing::FakeClient>();
    ws::Hub().Admit(visitor_);
    ASSERT_TRUE(visitor_->ForceSetAppOnline(visitor, "default", "", ws::Binding::Visitor).ok());
    dialog::DialogSeed seed;
    seed.Sid = "sid1";
    seed.VisitorId = visitor;
    // Matches the robot's channel list; the lookup of the robot below asks for the same channel.
    seed.ChannelId = 1;
    seed.StartUser = visitor_;
    d_ = std::make_shared<dialog::Dialog>(std::move(seed));
    visitor_->SetForceDialogId(d_->DialogId);
    ASSERT_FALSE(d_->GetSessionId().empty());
    robot_ = dialog::GetRobot(1, *d_);
    ASSERT_TRUE(robot_);
    d_->Open(robot_);
  }

  void TearDown() override {
    // Order matters here: the delay goes first so that stopping does not wait for slow answers,
    // and the robot stops before the database its worker uses is closed. The null checks cover a
    // SetUp that ended early.
    robot::SetAnswerDelayForTest(0);
    if (robot_) robot_->Stop();
    if (visitor_) ws::Hub().Disconnect(visitor_);
    db_.Close();
  }

  // The visitor's message, as "dialog.msg" and "dialog.event" make it.
  void Send(int type, std::string content, std::string code = {}, std::string replyEvent = {}) {
    Msg m;
    m.Type = type;
    m.Content = std::move(content);
    m.Code = std::move(code);
    m.ReplyEvent = std::move(replyEvent);
    // Said tells the two sides apart by this field: a message without a sender and without a
    // client name counts as the robot's.
    m.Sender = visitor_;
    m.SenderUid = d_->VisitorUid;
    m.SendAt = std::chrono::system_clock::now();
    d_->SendMsg(std::move(m));
  }
  // The node's key travels in Code; the content is just an empty JSON object.
  void Event(std::string key) { Send(dialog::MsgTypeEvent, "{}", std::move(key)); }

  // What the robot said (messages without a sender) after `from`: once at least `atLeast` have
  // arrived (the account and ticket steps wait for the store), and then nothing more for a moment.
  std::vector<Msg> Said(size_t& from, size_t atLeast = 1) {
    // from is an index into the whole session list, visitor messages included. It is moved to the
    // end on return, so passing the same variable again yields only newer answers.
    auto robotSaid = [&] {
      std::vector<Msg> out;
      auto all = d_->GetUserSessionMsg("probe");
      for (size_t i = from; i < all.size(); ++i)
        if (all[i].Sender == nullptr && all[i].SendClient.empty()) out.push_back(all[i]);
      return std::make_pair(out, all.size());
    };
    // A missing answer ends the wait after ten seconds, and the caller's size check then fails
    // instead of the test hanging.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (robotSaid().first.size() < atLeast && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // Waits until two readings in a row show the same count, so that a surplus answer is caught
    // too. The starting value equals no real count, which forces a second reading. When no answer
    // is expected the first loop ends at once, so the longer pause of 50 ms gives an unwanted one
    // time to appear.
    size_t seen = size_t(-1);
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(atLeast == 0 ? 50ms : 20ms);
      size_t n = d_->GetUserSessionMsg("probe").size();
      if (n == seen) break;
      seen = n;
    }
    auto [out, total] = robotSaid();
    from = total;
    return out;
  }
  std::vector<tables::Tickets> StoredTickets() {
    // Ordered by key, so that the first entry is the oldest ticket.
    std::vector<tables::Tickets> rows;
    EXPECT_TRUE(sql::DB().Model<tables::Tickets>().Order("ticket_id").Find(rows).ok());
    return rows;
  }
  size_t Tickets() { return StoredTickets().size(); }

  testing::HolderDb db_;
  // Taken from the saved robot, for comparison with the creator and source stored in its tickets.
  uint32_t robotUid_ = 0, robotId_ = 0;
  std::shared_ptr<ws::testing::FakeClient> visitor_;
  dialog::DialogPtr d_;
  std::shared_ptr<dialog::Robot> robot_;
};

TEST_P(RobotAtWork, GreetingOptionsAndKeywords) {
  size_t at = 0;
  Event("kiv:visible/root");
  auto said = Said(at);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].Code, "options");
  EXPECT_EQ(said[0].Content, "您好，请选择");
  ASSERT_EQ(said[0].Options.size(), 3u);
  EXPECT_EQ(said[0].Options[2].Event, "kiv:visible/root/more");
  // The visitor's connection got the pushes.
  EXPECT_NE(visitor_->Last().find("\"code\":\"options\""), std::string::npos) << visitor_->Last();

  struct Step {
    const char* name;
    std::function<void()> act;
    size_t answers;
  };
  // The steps build on each other. A node answers only once an earlier answer has offered it,
  // which is why deep is silent at first and speaks after more was opened. Repeating the node just
  // answered gives nothing, and both keywords lead to the same node, so the second one stays
  // silent as well.
  const Step steps[] = {
      {"a node never offered", [&] { Event("kiv:visible/root/more/deep"); }, 0},
      {"an option chosen", [&] { Event("kiv:visible/root/more"); }, 1},
      {"the same option again", [&] { Event("kiv:visible/root/more"); }, 0},
      {"now offered", [&] { Event("kiv:visible/root/more/deep"); }, 1},
      {"a key of no node", [&] { Event("kiv:visible/root/nothing"); }, 0},
      {"a keyword exactly", [&] { Send(dialog::MsgTypeDialog, "多少钱"); }, 1},
      {"the keyword in a longer text", [&] { Send(dialog::MsgTypeDialog, "这个多少钱"); }, 0},
      {"the same script's other keyword right after", [&] { Send(dialog::MsgTypeDialog, "价格"); }, 0},
      {"a reply to a node never opened", [&] { Send(dialog::MsgTypeDialog, "x", "", "kiv:visible/root/order"); }, 0},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(Said(at, s.answers).size(), s.answers) << s.name;
  }
  // deep is a work order node and was opened above; opening alone raises no ticket, and neither
  // does a reply to order, which was offered but not opened.
  EXPECT_EQ(Tickets(), 0u);
  // The keyword's node is a leaf with a text: a notice.
  Event("kiv:visible/root");
  Said(at);
  Send(dialog::MsgTypeDialog, "价格");
  said = Said(at);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].Type, dialog::MsgTypeSys);
  EXPECT_EQ(said[0].Content, "价格请看官网");
}

TEST_P(RobotAtWork, WorkOrderOncePerDialog) {
  size_t at = 0;
  Event("kiv:visible/root");
  Event("kiv:visible/root/order");
  // Reads past the greeting and the prompt of the order node, so the next call returns only the
  // confirmation.
  Said(at);
  int published = gPublished.load();
  Send(dialog::MsgTypeDialog, "请联系我", "", "kiv:visible/root/order");
  auto said = Said(at);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].Content, "已创建工单，稍候会有商务联系您");
  ASSERT_EQ(Tickets(), 1u);
  // The ticket points to the dialog's record, so that record must have been saved first; its id
  // appears in RelationData as a one-element array.
  const uint64_t recordId = d_->RecordId();
  EXPECT_NE(recordId, 0u);
  {
    const auto t = StoredTickets().at(0);
    // No user is bound to this visitor, so the ticket is created in the robot's name; BindUser
    // below shows the other case.
    EXPECT_EQ(t.CreateUid, robotUid_);
    EXPECT_EQ(t.TicketTitle, "【机器人】话术工单");
    EXPECT_EQ(t.Source, tables::TicketSourceImRobot);
    EXPECT_EQ(t.SourceData, std::to_string(robotId_));
    EXPECT_EQ(t.RelationType, tables::TicketRelationDialogRecords);
    EXPECT_EQ(t.RelationData.text, "[" + std::to_string(recordId) + "]");
    // The deadline lies about a day ahead; 86000 is slightly less than the 86400 seconds of a day
    // and leaves room for the time the test takes.
    EXPECT_GT(t.Deadline, uint32_t(std::time(nullptr) + 86000));
  }
  ws::Hub().Topics().Drain();
  EXPECT_EQ(gPublished.load(), published + 1);
  // Replaying the node's key, even after opening it again, raises nothing more.
  Send(dialog::MsgTypeDialog, "再来一个", "", "kiv:visible/root/order");
  Event("kiv:visible/root");
  Event("kiv:visible/root/order");
  Send(dialog::MsgTypeDialog, "还要", "", "kiv:visible/root/order");
  Said(at);
  EXPECT_EQ(Tickets(), 1u);
}

TEST_P(RobotAtWork, BindUser) {
  // An agent's user row holding a mobile number: the visitor typing it must not become that user.
  tables::Users agent;
  agent.Nickname = "客服甲";
  agent.PhoneNumber = "13900000000";
  agent.Scope = tables::ScopeSysUser;
  ASSERT_TRUE(sql::DB().Insert(agent).ok());
  size_t at = 0;
  Event("kiv:visible/root");
  Event("kiv:visible/root/bind");
  Said(at);
  struct Case {
    const char* name;
    const char* phone;
    std::string tip;
    bool usersAway = false;  // the users table unreadable: a database failure
  };
  // The last row uses the very number that succeeds after the loop, so a failed attempt must
  // neither block the node nor leave a half-made account. Both account failures show the visitor
  // the same text.
  const Case cases[] = {
      {"invalid number", "123", "手机号格式验证失败"},
      {"an agent's number", "13900000000", "创建联系人失败"},
      {"a database failure stays in the log", "13800000000", "创建联系人失败", true},
  };
  for (const auto& tc : cases) {
    const std::string users = sql::DB().TableName("users"), away = sql::DB().TableName("users_away");
    if (tc.usersAway) {
      ASSERT_TRUE(sql::DB().Exec("ALTER TABLE " + users + " RENAME TO " + away).ok());
    }
    Send(dialog::MsgTypeDialog, tc.phone, "", "kiv:visible/root/bind");
    auto said = Said(at);
    // Renamed back only after Said has seen the answer, when the worker has made its attempt, and
    // before the checks, so that a failed one does not leave the table away.
    if (tc.usersAway) {
      ASSERT_TRUE(sql::DB().Exec("ALTER TABLE " + away + " RENAME TO " + users).ok());
    }
    ASSERT_EQ(said.size(), 1u) << tc.name;
    EXPECT_EQ(said[0].Code, "tips") << tc.name;
    EXPECT_EQ(said[0].Content, tc.tip) << tc.name;
  }
  EXPECT_EQ(Tickets(), 0u);
  tables::Users stillAgent;
  ASSERT_TRUE(sql::DB().Model<tables::Users>().Where("uid = ?", agent.Uid).First(stillAgent).ok());
  EXPECT_EQ(stillAgent.Scope, tables::ScopeSysUser);

  Send(dialog::MsgTypeDialog, "13800000000", "", "kiv:visible/root/bind");
  auto said = Said(at);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].Content, "已创建工单，稍候会有商务联系您");
  tables::Users bound;
  auto got = sql::DB().Model<tables::Users>().Where("phone_number = ?", std::string("13800000000")).First(bound);
  // ok() says that the query ran, value that it found a row; both are needed.
  ASSERT_TRUE(got.ok() && got.value);
  EXPECT_EQ(bound.Scope, tables::ScopeNormalUser);
  const std::string uidPush = R"({"code":0,"action":"uid","data":{"uid":)" + std::to_string(bound.Uid) + "}}";
  bool uidPushed = false;
  // Goes through all frames, because the confirmation and other pushes may follow the one with the
  // uid.
  for (auto& f : visitor_->Sent()) uidPushed = uidPushed || f == uidPush;
  EXPECT_TRUE(uidPushed) << visitor_->Last();
  // The dialog's record was saved and bound to the user.
  tables::DialogRecords rec;
  got = sql::DB().Model<tables::DialogRecords>().Where("visitor_id = ?", d_->VisitorId).First(rec);
  ASSERT_TRUE(got.ok() && got.value);
  EXPECT_EQ(rec.Uid, bound.Uid);
  auto tickets = StoredTickets();
  ASSERT_EQ(tickets.size(), 1u);
  // Once the visitor is bound, the ticket belongs to that user and no longer to the robot.
  EXPECT_EQ(tickets[0].CreateUid, bound.Uid);
  EXPECT_EQ(tickets[0].TicketTitle, "请尽快联系我");
  EXPECT_EQ(tickets[0].RelationData.text, "[" + std::to_string(rec.DialogRecordId) + "]");

  Send(dialog::MsgTypeDialog, "13800000001", "", "kiv:visible/root/bind");
  // Passing 0 waits only for quiet, as it is the number of tickets that matters here and not
  // whether the robot says something.
  Said(at, 0);
  EXPECT_EQ(Tickets(), 1u);  // once per dialog
}

// The robot's worker stuck: the visitor's messages are still stored and delivered at once, the
// overflow is dropped, and the dialog's lock stays free for the agent.
TEST_P(RobotAtWork, SlowRobotNeverHoldsTheDialog) {
  robot::SetAnswerDelayForTest(200);
  auto start = std::chrono::steady_clock::now();
  // None of these texts is a keyword, so the robot has nothing to say to them and the final count
  // holds only what was sent.
  for (int i = 0; i < 2000; ++i) Send(dialog::MsgTypeDialog, "消息" + std::to_string(i));
  auto visitorTook = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  Msg agent;
  agent.Type = dialog::MsgTypeDialog;
  agent.Content = "客服在";
  agent.SendAt = std::chrono::system_clock::now();
  d_->SendMsg(agent);
  auto agentTook = std::chrono::steady_clock::now() - start;
  // Without the hand-over outside the lock these would wait for ~1500 answers of 200 ms each.
  EXPECT_LT(visitorTook, 20s);
  EXPECT_LT(agentTook, 2s);
  // The 2000 visitor messages and the agent's one. What is dropped is only the robot's share of
  // the work, never a message of the dialog.
  EXPECT_EQ(d_->GetUserSessionMsg("probe").size(), 2001u);
  // TearDown stops the robot once more, so Stop has to accept being called twice.
  robot_->Stop();
}

// Templates go out by the clock of the moment; a refreshed robot record reaches the live dialog's
// robot while its scripts stay.
TEST_P(RobotAtWork, TemplatesByTheClockAndRecordRefresh) {
  tables::ScriptsMsgs tpl;
  tpl.Type = tables::ScriptMsgTypeLoop;
  tpl.StartAt = uint32_t(Today(9, 0));
  tpl.EndAt = uint32_t(Today(18, 0));
  tpl.Content = "工作时间";
  ASSERT_TRUE(mr::SaveMsg(tpl).ok());
  tables::ScriptsMsgs night = tpl;
  // The copy carries the id that the first save filled in; without the reset, the second save
  // would change the day template instead of adding one.
  night.MsgId = 0;
  night.StartAt = uint32_t(Today(22, 0));
  night.EndAt = uint32_t(Today(6, 0));
  night.Content = "夜间";
  ASSERT_TRUE(mr::SaveMsg(night).ok());
  tables::Events hours;
  hours.Event = "hours";
  hours.EventName = "时间";
  hours.TriggerKeywords = "几点";
  ASSERT_TRUE(mr::SaveEvent(hours).ok());
  tables::Scripts s;
  s.BindEventId = hours.EventId;
  s.Data.text = R"({"key":"root","msg":"不在时间内","tplMsg":[)" + std::to_string(tpl.MsgId) + "," +
                std::to_string(night.MsgId) + "]}";
  ASSERT_TRUE(mr::Update(s).ok());
  mr::RobotInfo f;
  f.Nickname = "时钟";
  // A channel of its own, so that this robot is not picked in place of the one from SetUp.
  f.ChannelIds = "2";
  f.Scripts = std::to_string(s.ScriptId);
  ASSERT_TRUE(mr::SaveRobot(f).ok());
  auto* engine = dialog::GetRobotEngine();
  engine->RobotsChanged({});
  engine->ScriptsChanged();
  engine->MsgsChanged();

  struct Case {
    const char* name;
    std::time_t at;
    std::vector<std::string> want;
  };
  // Templates come first and the leaf's notice last. That notice is empty because a leaf sends its
  // text, which is not set here, and not its msg. At 18:00 sharp neither window is open, so only
  // the notice remains.
  const Case cases[] = {
      {"10:00", Today(10, 0), {"工作时间", ""}},
      {"18:00 exactly", Today(18, 0), {""}},
      {"08:59", Today(8, 59), {""}},
      {"23:00", Today(23, 0), {"夜间", ""}},
  };
  for (const auto& tc : cases) {
    robot::SetClockForTest([at = tc.at] { return at; });
    // Each case takes a new robot for channel 2 and puts it into the same dialog in place of the
    // previous one.
    auto r = std::dynamic_pointer_cast<dialog::Robot>(dialog::GetRobot(2, *d_));
    ASSERT_TRUE(r);
    d_->Open(r);
    // Taken after the robot is in place, so answers from earlier cases are not counted.
    size_t at = d_->GetUserSessionMsg("probe").size();
    Send(dialog::MsgTypeDialog, "几点");
    std::vector<std::string> got;
    for (auto& m : Said(at)) got.push_back(m.Content);  // the leaf's (empty) notice closes each answer
    EXPECT_EQ(got, tc.want) << tc.name;
    Send(dialog::MsgTypeDialog, std::string("换个话题 ") + tc.name);  // so the next case is a fresh dialog turn
    r->Stop();
  }
  // The clock override is shared by the whole process and would otherwise carry over into later
  // tests.
  robot::SetClockForTest(nullptr);

  // Renamed while the dialog runs: the report record changes, the scripts do not.
  std::string before = dialog::RobotRecord(*robot_).text;
  EXPECT_NE(before.find("小K"), std::string::npos) << before;
  // The cases above left other robots in the dialog; this one has to be back in its place for the
  // refresh to reach it.
  d_->Open(robot_);
  mr::RobotInfo rename;
  rename.RobotId = robotId_;
  rename.Nickname = "大K";
  rename.ChannelIds = "1";
  // Emptied along with the new name. The answer to the keyword at the end therefore proves that
  // the running robot still works with the scripts it started with.
  rename.Scripts = "";
  ASSERT_TRUE(mr::SaveRobot(rename).ok());
  // Passing the dialog is what makes the engine refresh its robot, unlike the earlier calls with
  // an empty list.
  engine->RobotsChanged({d_});
  std::string after = dialog::RobotRecord(*robot_).text;
  EXPECT_NE(after.find("大K"), std::string::npos) << after;
  EXPECT_NE(dialog::RobotUser(*robot_).text.find("大K"), std::string::npos);
  size_t at = d_->GetUserSessionMsg("probe").size();
  Send(dialog::MsgTypeDialog, "多少钱");
  auto said = Said(at);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].Content, "价格请看官网");
}

INSTANTIATE_TEST_SUITE_P(Backends, RobotAtWork, ::testing::Values(DbBackend::SQLite, DbBackend::MySQL),
                         testing::DbBackendName);

}  // namespace
}  // namespace kiv
