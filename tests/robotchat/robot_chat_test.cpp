// The robot met through real connections: a running server set up through the console actions,
// visitors greeted, guided and handed over, on the embedded store and on MariaDB + Redis.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "chat/chat.h"
#include "chat/push_server.h"

namespace kiv::chat {
namespace {

using namespace std::chrono_literals;

// A key that is absent and a key that holds an empty text both give "", so a comparison with ""
// does not tell them apart.
std::string F(const object& d, const char* key) { return d.contains(key) ? Str(d.at(key)) : std::string(); }

struct TempDir {
  // mkdtemp replaces the X's inside the buffer it is given, hence the writable local string. When
  // it fails, dir stays empty and the destructor removes nothing.
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "kiv-robot-XXXXXX").string();
    dir = ::mkdtemp(t.data()) ? t : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

// With no reply at all this gives -9999, so a check against 0 fails instead of reading an empty
// optional.
int Code(const std::optional<object>& r) { return r ? r->at("code").to_number<int>() : -9999; }
std::string MsgText(const std::optional<object>& r) {
  return r && r->contains("msg") ? Str(r->at("msg")) : std::string();
}
// Robot answers come from nobody, as texts (1) and notices (2); console operations (3) are not theirs.
bool FromRobot(const object& d) {
  // A message without a type counts as type 0 and is therefore not taken for the robot's.
  int type = d.contains("type") ? d.at("type").to_number<int>() : 0;
  return !d.contains("sendClient") && (type == 1 || type == 2) && F(d, "code") != "time";
}

// Each test runs once per parameter value: false keeps the default backend, true takes MariaDB and
// Redis from the environment. The helpers build on each other in the order Make, Material,
// SaveRobot, Visitor: Material needs the logged-in agent, and SaveRobot needs the script ids that
// Material stored.
class RobotChat : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      bool ok = false;
      backend_ = Backend::FromEnv(ok);
      // A skip in SetUp also keeps the test body from running, so no test sees a half-configured
      // backend.
      if (!ok) GTEST_SKIP() << "KIV_TEST_* (MariaDB, Redis) not set";
    }
  }

  Options Opts() {
    Options o;
    o.backend = backend_;
    // The process id and a running number, as in "kivr4711n0" and then "kivr4711n1", keep the
    // cache keys of tests and parallel runs apart on one Redis. Servers that are to share a cache
    // must therefore get copies of one Options, not a second call.
    static std::atomic<int> n{0};
    o.cachePrefix = "kivr" + std::to_string(::getpid()) + "n" + std::to_string(n++);
    return o;
  }

  // A server with one agent and one channel; the agent logged in sets up the robot material.
  void Make(Options o) {
    // Agents and the channel are seeded before Start, and the counter gives each server made here
    // its own directory: s0, s1 and so on.
    server_ = std::make_unique<Server>(dir_.dir + "/s" + std::to_string(servers_++), std::move(o));
    agents_ = server_->SeedAgents(1);
    sid_ = server_->SeedChannel({});
    ASSERT_TRUE(server_->Start()) << server_->LogText();
    admin_ = std::make_unique<Peer>(server_->port());
    ASSERT_TRUE(admin_->Login(agents_[0]));
    auto list = admin_->Call("channel.list");
    ASSERT_EQ(Code(list), 0);
    // The channel goes by two ids: visitors open sessions with sid_, while robot.save wants this
    // number, which the list reports.
    channelId_ = list->at("data").as_array()[0].at("channelId").to_number<int>();
  }

  // Runs an action as the agent and expects code 0. A failure is recorded without ending the test
  // and an empty object comes back, which Event and Script turn into id 0.
  object Ok(std::string_view action, const object& params) {
    auto r = admin_->Call(action, params);
    EXPECT_EQ(Code(r), 0) << action << " " << MsgText(r);
    return r && r->contains("data") && r->at("data").is_object() ? r->at("data").as_object() : object{};
  }
  // Returns the id that Script binds to. Keywords are separated by spaces, so "价格 多少钱" gives two,
  // and either can trigger the event.
  uint32_t Event(const std::string& key, const std::string& keywords, int type = 2) {
    auto d = Ok("event.save", {{"event", key}, {"eventName", key}, {"eventType", type}, {"triggerKeywords", keywords}});
    return d.contains("eventId") ? d.at("eventId").to_number<uint32_t>() : 0;
  }
  uint32_t Script(uint32_t eventId, const std::string& data, uint32_t scriptId = 0) {
    object p{{"bindEventId", eventId}, {"data", boost::json::parse(data)}};
    // With an id, the call edits that script in place; with the default 0 the field is left out
    // and the reply carries the id of a new one.
    if (scriptId) p["scriptId"] = scriptId;
    auto d = Ok("script.update", p);
    return d.contains("script") ? d.at("script").at("scriptId").to_number<uint32_t>() : 0;
  }
  // The usual material: a greeting with options on "kiv:visible" and a keyword script.
  void Material() {
    // The event comes first because the script binds to its id. The keys in the tree form the
    // paths visitors send back: option a is "kiv:visible/root/a" and its child
    // "kiv:visible/root/a/a1". The option fwd carries "afp", which makes replies to it go to the
    // push server.
    visible_ = Event("kiv:visible", "", 1);
    greet_ = Script(visible_,
                    R"({"key":"root","msg":"您好，请选择","options":[)"
                    R"({"key":"a","msg":"选项A","options":[{"key":"a1","msg":"A1"}]},)"
                    R"({"key":"fwd","msg":"问外部","afp":9},)"
                    R"({"key":"leaf","msg":"空叶子"}]})");
    price_ = Event("price", "价格 多少钱");
    answer_ = Script(price_, R"({"key":"root","text":"价格请看官网"})");
  }
  // No robot id is sent, so a second call adds another robot to the same channel with the same two
  // scripts, passed as a comma-separated list such as "3,5".
  void SaveRobot(const std::string& nickname) {
    Ok("robot.save", {{"nickname", nickname},
                      {"channelIds", std::to_string(channelId_)},
                      {"scripts", std::to_string(greet_) + "," + std::to_string(answer_)}});
  }

  // Port 0 means the fixture's own server; another port reaches a second instance. When the
  // session starts, robotName gets the nickname from the reply, or "" if the dialog has no robot.
  std::unique_ptr<Peer> Visitor(const std::string& id, int port = 0, std::string* robotName = nullptr) {
    auto p = std::make_unique<Peer>(port ? port : server_->port());
    auto r = p->StartSession(sid_, id);
    EXPECT_EQ(Code(r), 0) << MsgText(r);
    if (robotName && r && r->at("data").is_object()) {
      auto* robot = r->at("data").as_object().if_contains("robot");
      *robotName = robot && robot->is_object() ? F(robot->as_object(), "nickname") : std::string();
    }
    return p;
  }
  // Only sends; whatever the robot answers arrives later as a message, to be picked up with
  // RobotSays.
  void Fire(Peer& v, const std::string& event) {
    v.ws->SendAction("dialog.event", Params({{"dialogId", v.dialogId}, {"sessionId", v.sessionId}, {"event", event}}));
  }
  // A text tied to an option by its event path, unlike Say, which sends free text for the keywords
  // to match.
  void Reply(Peer& v, const std::string& text, const std::string& event) {
    v.ws->SendAction("dialog.msg", Params({{"dialogId", v.dialogId}, {"sessionId", v.sessionId}, {"msg", text},
                                           {"event", event}}));
  }
  // The robot's next message, or none within the wait.
  std::optional<object> RobotSays(Peer& v, milliseconds t = 3000ms) { return v.WaitMsg(FromRobot, t); }

  Backend backend_;
  // Declared before server_ and so destroyed after it: the directory is removed only once the
  // server using it is gone.
  TempDir dir_;
  int servers_ = 0;
  std::unique_ptr<Server> server_;
  std::vector<Agent> agents_;
  std::string sid_;
  int channelId_ = 0;
  std::unique_ptr<Peer> admin_;
  uint32_t visible_ = 0, greet_ = 0, price_ = 0, answer_ = 0;
};

TEST_P(RobotChat, GreetsGuidesAndFallsSilent) {
  Make(Opts());
  Material();
  SaveRobot("小K");
  std::string robotName;
  auto v = Visitor("visitorRobotChatAAAAAA1", 0, &robotName);
  EXPECT_EQ(robotName, "小K");

  Fire(*v, "kiv:visible");
  auto greet = RobotSays(*v);
  ASSERT_TRUE(greet) << server_->LogText();
  EXPECT_EQ(F(*greet, "code"), "options");
  EXPECT_EQ(F(*greet, "content"), "您好，请选择");
  ASSERT_EQ(greet->at("options").as_array().size(), 3u);
  // The path is made of the event key, the key of the script's root and the key of the option.
  EXPECT_EQ(F(greet->at("options").as_array()[0].as_object(), "event"), "kiv:visible/root/a");

  struct Step {
    const char* name;
    std::function<void()> act;
    std::string want;  // the robot's answer; empty: silence
  };
  // The steps share one dialog and their order matters. Child a1 is silent because its parent has
  // not been chosen yet, and option a answers once only. "请问多少钱" merely contains the keyword and
  // gets nothing; "价格" matches exactly but belongs to the script that has just answered.
  const Step steps[] = {
      {"a child not offered yet", [&] { Fire(*v, "kiv:visible/root/a/a1"); }, ""},
      {"an option", [&] { Fire(*v, "kiv:visible/root/a"); }, "选项A"},
      {"the same option again", [&] { Fire(*v, "kiv:visible/root/a"); }, ""},
      {"a leaf without text", [&] { Fire(*v, "kiv:visible/root/leaf"); }, "(empty notice)"},
      {"a keyword exactly", [&] { v->Say("多少钱"); }, "价格请看官网"},
      {"the keyword in a longer text", [&] { v->Say("请问多少钱"); }, ""},
      {"the same script's keyword right after", [&] { v->Say("价格"); }, ""},
  };
  for (const auto& s : steps) {
    s.act();
    // Silence can only be shown by letting the wait run out, so those steps use a shorter one. The
    // marker "(empty notice)" is needed because an empty want already means silence.
    auto got = RobotSays(*v, s.want.empty() ? 600ms : 3000ms);
    if (s.want.empty()) {
      EXPECT_FALSE(got) << s.name << ": " << (got ? Params(*got) : "");
    } else if (s.want == "(empty notice)") {
      ASSERT_TRUE(got) << s.name;
      EXPECT_EQ(F(*got, "code"), "tips") << s.name;
      EXPECT_EQ(F(*got, "content"), "") << s.name;
    } else {
      ASSERT_TRUE(got) << s.name;
      EXPECT_EQ(F(*got, "content"), s.want) << s.name;
    }
  }

  // An agent takes the dialog: the robot falls silent.
  auto& a = admin_;
  ASSERT_EQ(Code(a->Call("dialog.assume", {{"dialogId", v->dialogId}, {"sessionId", v->sessionId}})), 0);
  ASSERT_EQ(Code(a->Call("dialog.switch", {{"dialogId", v->dialogId}, {"sessionId", v->sessionId}})), 0);
  a->Say("我来了", v->dialogId, v->sessionId);
  // Seeing the agent's message at the visitor proves the takeover is complete before the robot is
  // tried again.
  ASSERT_TRUE(v->WaitContent("我来了"));
  Fire(*v, "kiv:visible");
  v->Say("多少钱");
  // One wait covers both the event and the keyword sent just before.
  EXPECT_FALSE(v->WaitMsg([](const object& d) { return FromRobot(d) && F(d, "type") != "2"; }, 800ms));
  server_->Stop();
}

TEST_P(RobotChat, ForwardsToThePushServer) {
  // Started first, since its URL goes into the server's options. It answers requests with this
  // fixed text, which the visitor must then receive.
  PushServer push(R"({"type":1,"content":"外部回答"})", "application/json");
  Options o = Opts();
  o.pushServer = push.Url();
  Make(o);
  Material();
  SaveRobot("小K");
  auto v = Visitor("visitorRobotChatBBBBBB1");
  Fire(*v, "kiv:visible");
  ASSERT_TRUE(RobotSays(*v));
  Fire(*v, "kiv:visible/root/fwd");
  // The option's own answer is awaited before replying, so the reply is sent to an option already
  // open in the dialog.
  ASSERT_TRUE(RobotSays(*v));
  Reply(*v, "外面的问题", "kiv:visible/root/fwd");
  auto tip = v->WaitContent("处理中,请稍候");
  ASSERT_TRUE(tip) << server_->LogText();
  EXPECT_EQ(F(*tip, "code"), "tips");
  ASSERT_TRUE(v->WaitContent("外部回答"));
  bool posted = false;
  // Polls for up to about 3 seconds (100 times 30 ms). Both fragments must be in the same request,
  // so a post for another event or option does not count.
  for (int i = 0; i < 100 && !posted; ++i) {
    for (auto& r : push.Requests())
      posted = posted || (r.find("\"event\":\"on.afpSend\"") != std::string::npos &&
                          r.find("\"key\":\"fwd\"") != std::string::npos);
    if (!posted) std::this_thread::sleep_for(30ms);
  }
  EXPECT_TRUE(posted);
  server_->Stop();
}

// Two enabled robots share the channel's dialogs; a robot disabled or a script edited during a
// dialog changes new dialogs only.
TEST_P(RobotChat, RobotsSpreadAndLiveDialogsKeepTheirs) {
  Make(Opts());
  Material();
  SaveRobot("甲");
  SaveRobot("乙");
  std::set<std::string> names;
  // Only the nickname matters here, so each peer is dropped at once. If the pick were an even coin
  // toss, 16 visitors would all get the same robot about once in 32768 runs.
  for (int i = 0; i < 16; ++i) {
    std::string name;
    Visitor("visitorRobotChatSpread" + std::to_string(100 + i), 0, &name);
    names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"甲", "乙"}));

  std::string name;
  auto live = Visitor("visitorRobotChatLiveAAA1", 0, &name);
  ASSERT_FALSE(name.empty());
  // Edited while the live dialog is open but before it has used the keyword, so its later answer
  // shows which text it holds.
  Script(price_, R"({"key":"root","text":"新价格"})", answer_);
  auto robots = admin_->Call("robot.list");
  ASSERT_EQ(Code(robots), 0);
  for (auto& r : robots->at("data").as_array()) Ok("robot.changeStatus", {{"robotId", r.at("robotId")}, {"status", 0}});
  // New dialogs have no robot once the change has been heard.
  bool none = false;
  // The change takes effect with a delay. Each try needs a new visitor, because a dialog already
  // begun keeps its robot.
  for (int i = 0; i < 40 && !none; ++i) {
    std::string n;
    Visitor("visitorRobotChatNone" + std::to_string(100 + i), 0, &n);
    none = n.empty();
    if (!none) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(none);
  // The live dialog keeps its robot and the script it started with.
  live->Say("多少钱");
  auto got = RobotSays(*live);
  ASSERT_TRUE(got);
  EXPECT_EQ(F(*got, "content"), "价格请看官网");
  // Enabled again: a new dialog answers from the edited script.
  for (auto& r : robots->at("data").as_array()) Ok("robot.changeStatus", {{"robotId", r.at("robotId")}, {"status", 1}});
  std::string fresh;
  // A visitor without a robot means the enabling has not been heard yet; one that still gets the
  // old text, or no answer, leads to another try as well.
  for (int i = 0; i < 40 && fresh != "新价格"; ++i) {
    std::string n;
    auto v = Visitor("visitorRobotChatNew" + std::to_string(100 + i), 0, &n);
    if (n.empty()) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    v->Say("多少钱");
    auto a = RobotSays(*v);
    fresh = a ? F(*a, "content") : "";
  }
  EXPECT_EQ(fresh, "新价格");
  server_->Stop();
}

// Instances sharing MariaDB and Redis hear each other's robot changes.
TEST_P(RobotChat, ChangesReachEveryInstance) {
  if (!GetParam()) GTEST_SKIP() << "needs the shared Redis";
  Options o = Opts();
  Make(o);
  Material();
  // Its own data directory but the same options, hence the same database and cache prefix as the
  // first server.
  auto other = std::make_unique<Server>(dir_.dir + "/other", o);
  ASSERT_TRUE(other->Start());
  std::string name;
  Visitor("visitorRobotChatOther001", other->port(), &name);  // the other engine runs, without a robot
  EXPECT_TRUE(name.empty());
  SaveRobot("小K");
  // Stops at the first visitor who is given a robot; if none is within 40 tries, name stays empty
  // and the check below fails.
  for (int i = 0; i < 40 && name.empty(); ++i) {
    Visitor("visitorRobotChatOther" + std::to_string(100 + i), other->port(), &name);
    if (name.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(name, "小K") << other->LogText();
  other->Stop();
  server_->Stop();
}

// The generator ends the test names in SQLite or MariaDB, so that one store can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Stores, RobotChat, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "MariaDB" : "SQLite"; });

}  // namespace
}  // namespace kiv::chat
