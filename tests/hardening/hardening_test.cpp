// Nothing said is lost when storage fails: a MariaDB outage across a restart, a killed process, a
// frozen or restarted Redis; and a visitor cannot grow a dialog without bound. Each case runs a real
// server process on storage of its own (own MariaDB, own Redis), which the test stops and starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "chat/chat.h"
#include "storage/sql/holder.h"
#include "support/own_services.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "tables/records.h"

namespace kiv::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int Code(const std::optional<object>& r) { return r ? r->at("code").to_number<int>() : -9999; }

std::vector<tables::DialogRecords> Records() {
  std::vector<tables::DialogRecords> rows;
  (void)sql::DB().Model<tables::DialogRecords>().Order("dialog_record_id ASC").Find(rows);
  return rows;
}

// The contents of a stored transcript, in order.
std::vector<std::string> Contents(const tables::DialogRecords& r) {
  std::vector<std::string> out;
  boost::json::value v = boost::json::parse(r.DialogMsg.text.empty() ? "[]" : r.DialogMsg.text);
  for (auto& m : v.as_array()) {
    const auto& o = m.as_object();
    if (o.contains("content") && o.contains("type") && o.at("type").to_number<int>() == 1)
      out.push_back(Str(o.at("content")));
  }
  return out;
}

size_t FilesIn(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// The agent's console opens the visitor's dialog once it was assigned (then it sees the messages).
bool Open(Peer& a, const Peer& v) {
  if (!a.WaitPush("session.new")) return false;
  return Code(a.Call("dialog.switch", {{"dialogId", v.dialogId}, {"sessionId", v.sessionId}})) == 0;
}

// Sends a visitor text and returns "code message" of its refusal, or "" when it was delivered (its
// own copy came back).
std::string Refusal(Peer& v, const std::string& text) {
  v.Say(text);
  auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    auto f = v.ws->WaitFor("dialog.msg", 500ms);
    if (!f) continue;
    int code = f->at("code").to_number<int>();
    if (code != 0) return std::to_string(code) + " " + Str(f->at("msg"));
    const auto& d = f->at("data");
    if (d.is_object() && d.as_object().contains("content") && Str(d.at("content")) == text) return "";
  }
  return "timeout";
}

bool HaveServices() { return std::getenv("KIV_TEST_MYSQL_HOST") && std::getenv("KIV_TEST_REDIS_ADDR"); }

std::unique_ptr<Peer> Visitor(Server& s, const std::string& sid, const std::string& id) {
  auto p = std::make_unique<Peer>(s.port());
  auto r = p->StartSession(sid, id);
  EXPECT_EQ(Code(r), 0);
  return p;
}

std::unique_ptr<Peer> AgentOf(Server& s, const Agent& a) {
  auto p = std::make_unique<Peer>(s.port());
  EXPECT_TRUE(p->Login(a));
  return p;
}

// A server with one agent and one channel on a Redis of its own (kept on disk, so a restart keeps
// the keys), which the test freezes, stops and starts.
struct OnOwnRedis {
  kiv::test::TempDir tmp{"kiv-durable"};
  testing::OwnRedis redis{testing::FreePort(), /*persist=*/true};
  std::unique_ptr<Server> server;
  std::vector<Agent> agents;
  std::string sid;

  void Start() {
    ASSERT_TRUE(redis.Start());
    Options o;
    o.backend.redisAddr = redis.Addr();
    server = std::make_unique<Server>(tmp.path() + "/s", o);
    agents = server->SeedAgents(1);
    sid = server->SeedChannel({});
    ASSERT_TRUE(server->Start()) << server->LogText();
  }
  // Start, then the agent takes a dialog of the visitor `visitorId` ("before", "taken" said).
  void StartWithTakenDialog(const char* visitorId, std::unique_ptr<Peer>& a, std::unique_ptr<Peer>& v) {
    ASSERT_NO_FATAL_FAILURE(Start());
    a = AgentOf(*server, agents[0]);
    v = Visitor(*server, sid, visitorId);
    v->Say("before");
    ASSERT_TRUE(Open(*a, *v));
    a->Say("taken", v->dialogId, v->sessionId);
    ASSERT_TRUE(v->WaitContent("taken"));
  }
};

// A server's options on a MariaDB of the test's own (user kiv, as StartWithDatabase makes it).
Options OnOwnMariaDB(const testing::OwnMariaDb& db, const std::string& database) {
  Options o;
  o.backend.mysql = true;
  o.backend.mysqlHost = "127.0.0.1";
  o.backend.mysqlPort = db.port();
  o.backend.mysqlUser = "kiv";
  o.backend.mysqlPassword = "kivpass";
  o.backend.mysqlDatabase = database;
  return o;
}

// MariaDB goes down mid-dialog; the server is stopped during the outage (its orderly stop cannot
// store the records), started again while MariaDB is still down, and MariaDB comes back: every
// confirmed message is in the stored transcript, and the spool is empty again.
TEST(StoreFaults, RecordsOutliveAMariaDBOutageAndARestart) {
  if (!HaveServices()) GTEST_SKIP() << "KIV_TEST_* (MariaDB, Redis) not set";
  kiv::test::TempDir tmp("kiv-durable");
  fs::path dir = tmp.path();
  testing::OwnMariaDb db(dir / "mysql", testing::FreePort());
  ASSERT_TRUE(db.StartWithDatabase("kiv_durable")) << "own MariaDB did not start";
  Options o = OnOwnMariaDB(db, "kiv_durable");
  o.mysqlHeartBeat = "1s";  // the store's watch reconnects within a second of MariaDB's return
  Server s((dir / "s").string(), o);
  auto agents = s.SeedAgents(1);
  std::string sid = s.SeedChannel({});
  ASSERT_TRUE(s.Start()) << s.LogText();
  std::vector<std::string> said;
  {
    auto a = AgentOf(s, agents[0]);
    auto v = Visitor(s, sid, "visitorDDDDDDDDDDDDDDD1");
    v->Say("m1");
    ASSERT_TRUE(Open(*a, *v));
    a->Say("a1", v->dialogId, v->sessionId);  // takes the dialog: saved while MariaDB is up
    ASSERT_TRUE(v->WaitContent("a1"));
    said = {"m1", "a1"};
    db.Stop();
    for (int i = 2; i <= 6; ++i) {
      std::string m = "m" + std::to_string(i), r = "a" + std::to_string(i);
      v->Say(m);
      ASSERT_TRUE(a->WaitContent(m)) << m;
      a->Say(r, v->dialogId, v->sessionId);
      ASSERT_TRUE(v->WaitContent(r)) << r;
      said.push_back(m);
      said.push_back(r);
    }
    EXPECT_EQ(s.Stop(), 0);
  }
  fs::path spool = dir / "s" / "data" / "spool" / "records";
  EXPECT_EQ(FilesIn(spool), 1u) << s.LogText();
  ASSERT_TRUE(s.Start()) << s.LogText();
  ASSERT_TRUE(db.Start());
  // The spool's file goes just before its line is logged: the stop waits for both.
  EXPECT_TRUE(testing::Until([&] { return FilesIn(spool) == 0 && s.LogText().find("会话记录已补存") != std::string::npos; },
                             45s))
      << s.LogText();
  EXPECT_EQ(s.Stop(), 0);
  auto rows = Records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Contents(rows[0]), said);
  // One line when the record was first kept, one when it was stored: not one per attempt.
  std::string log = s.LogText();
  size_t kept = 0;
  for (size_t at = 0; (at = log.find("保存会话记录失败，稍后重试", at)) != std::string::npos; ++at) ++kept;
  EXPECT_EQ(kept, 1u);
  EXPECT_NE(log.find("会话记录已补存"), std::string::npos);
}

// A MariaDB that stops answering (frozen) holds up no message: the periodic saves wait for the
// store without the dialogs' locks and off the threads that run requests (more dialogs than the
// request threads are changed), the dialog goes on, and once MariaDB answers again the stored
// record has every message.
TEST(StoreFaults, AFrozenMariaDBHoldsUpNoMessage) {
  if (!HaveServices()) GTEST_SKIP() << "KIV_TEST_* (MariaDB, Redis) not set";
  kiv::test::TempDir tmp("kiv-durable");
  fs::path dir = tmp.path();
  testing::OwnMariaDb db(dir / "mysql", testing::FreePort());
  ASSERT_TRUE(db.StartWithDatabase("kiv_frozen")) << "own MariaDB did not start";
  Options o = OnOwnMariaDB(db, "kiv_frozen");
  o.limits = "  recordSaveEvery: 1s\n";
  Server s((dir / "s").string(), o);
  auto agents = s.SeedAgents(1);
  std::string sid = s.SeedChannel({});
  ASSERT_TRUE(s.Start()) << s.LogText();
  std::vector<std::string> said;
  std::string dialogId;
  {
    auto a = AgentOf(s, agents[0]);
    auto v = Visitor(s, sid, "visitorFFFFFFFFFFFFFFF1");
    dialogId = v->dialogId;
    v->Say("m1");
    ASSERT_TRUE(Open(*a, *v));
    a->Say("a1", v->dialogId, v->sessionId);  // takes the dialog: saved while MariaDB answers
    ASSERT_TRUE(v->WaitContent("a1"));
    said = {"m1", "a1"};
    std::vector<std::unique_ptr<Peer>> others;
    for (int i = 0; i < 48; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "visitorFFFFFFFFFFFFF%03d", i);
      others.push_back(Visitor(s, sid, id));
    }
    db.Freeze();
    for (auto& w : others) w->Say("while frozen");
    v->Say("m2");
    ASSERT_TRUE(a->WaitContent("m2"));
    said.push_back("m2");
    // The next periodic save starts and hangs on the frozen store (its time-out is 30 s).
    std::this_thread::sleep_for(1500ms);
    for (int i = 3; i <= 5; ++i) {
      std::string m = "m" + std::to_string(i), r = "a" + std::to_string(i);
      v->Say(m);
      ASSERT_TRUE(a->WaitContent(m, 3000ms)) << m;
      a->Say(r, v->dialogId, v->sessionId);
      ASSERT_TRUE(v->WaitContent(r, 3000ms)) << r;
      said.push_back(m);
      said.push_back(r);
    }
    db.Thaw();
    EXPECT_EQ(s.Stop(), 0);
  }
  auto rows = Records();
  std::erase_if(rows, [&](const tables::DialogRecords& r) { return r.DialogId != dialogId; });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Contents(rows[0]), said);
}

// The agent's first message takes the dialog, and the take stores the record. With MariaDB frozen
// the message still goes out at once (the store's time-out is 30 s), later ones too, and the record
// appears once MariaDB answers again; with MariaDB down the failed store is kept in the spool and
// stored once MariaDB is back. Both before any periodic save (a minute away) or the stop; the later
// saves update that row.
TEST(StoreFaults, ATakeByMessageWaitsForNoStoreAndIsNotLost) {
  if (!HaveServices()) GTEST_SKIP() << "KIV_TEST_* (MariaDB, Redis) not set";
  struct Case {
    const char* name;
    void (*down)(testing::OwnMariaDb&);
    bool (*up)(testing::OwnMariaDb&);
    bool spooled;  // the take's failed store waits in the spool meanwhile
  };
  const Case cases[] = {
      {"frozen", [](testing::OwnMariaDb& db) { db.Freeze(); }, [](testing::OwnMariaDb& db) { db.Thaw(); return true; },
       false},
      {"down", [](testing::OwnMariaDb& db) { db.Stop(); }, [](testing::OwnMariaDb& db) { return db.Start(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::test::TempDir tmp("kiv-durable");
    fs::path dir = tmp.path();
    testing::OwnMariaDb db(dir / "mysql", testing::FreePort());
    ASSERT_TRUE(db.StartWithDatabase("kiv_take")) << "own MariaDB did not start";
    Options o = OnOwnMariaDB(db, "kiv_take");
    o.limits = "  recordSaveEvery: 60s\n";
    o.mysqlHeartBeat = "1s";  // the store's watch reconnects within a second of MariaDB's return
    Server s((dir / "s").string(), o);
    auto agents = s.SeedAgents(1);
    std::string sid = s.SeedChannel({});
    ASSERT_TRUE(s.Start()) << s.LogText();
    auto a = AgentOf(s, agents[0]);
    auto v = Visitor(s, sid, "visitorTTTTTTTTTTTTTTT1");
    const std::string dialogId = v->dialogId;
    v->Say("m1");
    ASSERT_TRUE(Open(*a, *v));
    c.down(db);
    a->Say("a1", v->dialogId, v->sessionId);  // takes the dialog
    const bool answered = v->WaitContent("a1", 3000ms).has_value();
    a->Say("a2", v->dialogId, v->sessionId);
    const bool goesOn = v->WaitContent("a2", 3000ms).has_value();
    fs::path spool = dir / "s" / "data" / "spool" / "records";
    const bool kept = c.spooled && testing::Until([&] { return FilesIn(spool) == 1; }, 10s);
    ASSERT_TRUE(c.up(db));
    EXPECT_TRUE(answered) << "the taking message waited for the store";
    EXPECT_TRUE(goesOn);
    EXPECT_TRUE(kept || !c.spooled) << "the take's failed store was not kept" << s.LogText();
    std::optional<tables::DialogRecords> taken;
    testing::Until([&] {
      for (auto& r : Records()) {
        if (r.DialogId == dialogId) taken = r;
      }
      return taken.has_value();
    }, 45s);
    ASSERT_TRUE(taken) << "the take was not stored once MariaDB answered" << s.LogText();
    EXPECT_EQ(taken->CustomerUid, agents[0].uid);
    // Drafted when the savers (or the spool) got to it: the taking message may be in it or not yet.
    std::vector<std::string> said = Contents(*taken);
    EXPECT_TRUE(!said.empty() && said.front() == "m1");
    // The retry is done once its file is gone and its line written; a save before that hands its
    // draft to the retry, which the stop would not wait for.
    EXPECT_TRUE(testing::Until(
        [&] { return FilesIn(spool) == 0 && (!c.spooled || s.LogText().find("会话记录已补存") != std::string::npos); },
        45s));
    a->Say("a3", v->dialogId, v->sessionId);
    ASSERT_TRUE(v->WaitContent("a3"));
    EXPECT_EQ(s.Stop(), 0);
    auto rows = Records();
    std::erase_if(rows, [&](const tables::DialogRecords& r) { return r.DialogId != dialogId; });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Contents(rows[0]), (std::vector<std::string>{"m1", "a1", "a2", "a3"})) << s.LogText();
  }
}

// The periodic saves of a live dialog add its new messages to the row it wrote last (multi-byte
// text included); a row another writer changed since is rewritten whole from the live transcript
// with nothing of either lost; a save that fails while MariaDB is down is kept and stored once it is
// back, and the saves after it go on.
TEST(StoreFaults, PeriodicSavesAddToTheRowAndFallBackWhenItChangedOrTheStoreFailed) {
  if (!HaveServices()) GTEST_SKIP() << "KIV_TEST_* (MariaDB, Redis) not set";
  kiv::test::TempDir tmp("kiv-durable");
  fs::path dir = tmp.path();
  testing::OwnMariaDb db(dir / "mysql", testing::FreePort());
  ASSERT_TRUE(db.StartWithDatabase("kiv_append")) << "own MariaDB did not start";
  Options o = OnOwnMariaDB(db, "kiv_append");
  o.limits = "  recordSaveEvery: 1s\n";
  o.mysqlHeartBeat = "1s";
  Server s((dir / "s").string(), o);
  auto agents = s.SeedAgents(1);
  std::string sid = s.SeedChannel({});
  ASSERT_TRUE(s.Start()) << s.LogText();
  auto v = Visitor(s, sid, "visitorAAAAAAAAAAAAAAA1");
  const std::string dialogId = v->dialogId;
  auto row = [&]() -> std::optional<tables::DialogRecords> {
    for (auto& r : Records()) {
      if (r.DialogId == dialogId) return r;
    }
    return std::nullopt;
  };
  auto stored = [&](const std::vector<std::string>& want) {
    return testing::Until([&] {
      auto r = row();
      return r && Contents(*r) == want;
    }, 15s);
  };
  std::vector<std::string> said;
  for (const char* m : {"m1", "m2 第二条消息", "m3 ünïcödé"}) {
    v->Say(m);
    ASSERT_TRUE(v->WaitContent(m));
    said.push_back(m);
    ASSERT_TRUE(stored(said)) << m << s.LogText();
  }

  // Another writer puts back an older transcript (only the first message): adding to it would lose
  // the second and third.
  {
    auto r = row();
    ASSERT_TRUE(r);
    boost::json::array msgs = boost::json::parse(r->DialogMsg.text).as_array();
    boost::json::array first;
    for (auto& m : msgs) {
      first.push_back(m);
      if (m.as_object().contains("content") && Str(m.at("content")) == "m1") break;
    }
    r->DialogMsg = json::Raw{boost::json::serialize(first)};
    ASSERT_TRUE(sql::DB().Save(*r).ok());
  }
  v->Say("m4");
  ASSERT_TRUE(v->WaitContent("m4"));
  said.push_back("m4");
  EXPECT_TRUE(stored(said)) << "a row changed by another writer";

  // MariaDB down: the save fails and waits in the spool; it is stored once MariaDB is back.
  fs::path spool = dir / "s" / "data" / "spool" / "records";
  db.Stop();
  v->Say("m5");
  ASSERT_TRUE(v->WaitContent("m5"));
  said.push_back("m5");
  EXPECT_TRUE(testing::Until([&] { return FilesIn(spool) == 1; }, 15s)) << "the failed save was not kept";
  ASSERT_TRUE(db.Start());
  EXPECT_TRUE(testing::Until([&] { return FilesIn(spool) == 0; }, 45s)) << s.LogText();
  EXPECT_TRUE(stored(said)) << "the kept save";
  for (const char* m : {"m6", "m7"}) {
    v->Say(m);
    ASSERT_TRUE(v->WaitContent(m));
    said.push_back(m);
    EXPECT_TRUE(stored(said)) << m;
  }
  EXPECT_EQ(s.Stop(), 0);
  auto last = row();
  ASSERT_TRUE(last);
  EXPECT_EQ(Contents(*last), said);
  EXPECT_GT(last->EndAt, 0u);
}

// A killed process (no orderly stop) loses at most limits.recordSaveEvery: messages of an untaken
// dialog older than that are in the store.
TEST(StoreFaults, AKillLosesAtMostTheSaveWindow) {
  kiv::test::TempDir tmp("kiv-durable");
  fs::path dir = tmp.path();
  Options o;
  o.limits = "  recordSaveEvery: 1s\n";
  Server s((dir / "s").string(), o);
  auto agents = s.SeedAgents(1);
  std::string sid = s.SeedChannel({});
  ASSERT_TRUE(s.Start()) << s.LogText();
  std::vector<std::string> said;
  {
    auto v = Visitor(s, sid, "visitorKKKKKKKKKKKKKKK1");
    for (int i = 1; i <= 10; ++i) {
      std::string m = "k" + std::to_string(i);
      v->Say(m);
      ASSERT_TRUE(v->WaitContent(m)) << m;
      said.push_back(m);
    }
    std::this_thread::sleep_for(2500ms);
    s.Kill();
  }
  auto rows = Records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Contents(rows[0]), said);
}

// A key-store error is no expiry: Redis frozen, then stopped and started again (with its data), and
// the dialog goes on with the same session.
TEST(StoreFaults, ARedisOutageEndsNoDialog) {
  if (!HaveServices()) GTEST_SKIP() << "KIV_TEST_* (MariaDB, Redis) not set";
  OnOwnRedis env;
  std::unique_ptr<Peer> a, v;
  ASSERT_NO_FATAL_FAILURE(env.StartWithTakenDialog("visitorRRRRRRRRRRRRRRR1", a, v));
  Server& s = *env.server;
  env.redis.Freeze();
  std::this_thread::sleep_for(3s);  // fifteen guard ticks
  env.redis.Thaw();
  env.redis.Stop();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(env.redis.Start());
  // The same dialog carries on: the visitor's connection was never closed and messages flow.
  EXPECT_TRUE(testing::Until([&] {
    v->Say("after" + std::to_string(std::rand()));
    return v->WaitMsg([](const object& m) { return m.contains("content") && Str(m.at("content")).rfind("after", 0) == 0; }, 500ms).has_value();
  }, 20s)) << s.LogText();
  auto r = a->WaitMsg([](const object& m) { return m.contains("content") && Str(m.at("content")).rfind("after", 0) == 0; }, 5s);
  EXPECT_TRUE(r.has_value());
  EXPECT_FALSE(v->WaitPush("sys.ended", 300ms).has_value());
}

// A frozen Redis fills the push service (each visitor message is reported through it): the visitors'
// messages then wait on the workers, never on the threads that read the connections, so an agent's
// answer read on those threads goes out at once; once Redis answers again every message is there.
TEST(StoreFaults, AFrozenRedisHoldsUpNoReadingThread) {
  if (!HaveServices()) GTEST_SKIP() << "KIV_TEST_* (MariaDB, Redis) not set";
  OnOwnRedis env;
  std::unique_ptr<Peer> a, v;
  ASSERT_NO_FATAL_FAILURE(env.StartWithTakenDialog("visitorZZZZZZZZZZZZZZZ1", a, v));
  Server& s = *env.server;
  // More visitors than there are workers, and more reports than the push service holds (512).
  std::vector<std::unique_ptr<Peer>> others;
  for (int i = 0; i < 40; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "visitorZZZZZZZZZZZZZ%03d", i);
    others.push_back(Visitor(s, env.sid, id));
  }
  env.redis.Freeze();
  constexpr int kRounds = 16;
  for (int r = 0; r < kRounds; ++r)
    for (auto& w : others) w->Say("frozen" + std::to_string(r));
  std::this_thread::sleep_for(500ms);
  a->Say("answer", v->dialogId, v->sessionId);
  const bool answered = v->WaitContent("answer", 1500ms).has_value();
  env.redis.Thaw();
  EXPECT_TRUE(answered) << "the agent's answer waited for the frozen Redis";
  for (auto& w : others) EXPECT_TRUE(w->WaitContent("frozen" + std::to_string(kRounds - 1), 30s)) << s.LogText();
}

// A start refused while Redis is down leaves nothing behind: once Redis is back the same connection
// starts its session, no "sys.ended" reaches it, and no record waits in the spool. (The half-made
// dialog used to stay; its guard ended it as expired once Redis was back.)
TEST(StoreFaults, AStartRefusedDuringARedisOutageLeavesNothingBehind) {
  if (!HaveServices()) GTEST_SKIP() << "KIV_TEST_* (MariaDB, Redis) not set";
  OnOwnRedis env;
  ASSERT_NO_FATAL_FAILURE(env.Start());
  Server& s = *env.server;
  Peer v(s.port());
  env.redis.Stop();
  const object start{{"sid", env.sid}, {"visitorId", "visitorSSSSSSSSSSSSSSS1"}};
  EXPECT_EQ(Code(v.Call("session.start", start, 20s)), 12) << s.LogText();
  ASSERT_TRUE(env.redis.Start());
  EXPECT_FALSE(v.WaitPush("sys.ended", 2s).has_value()) << "ten guard ticks with Redis back";
  EXPECT_EQ(Code(v.StartSession(env.sid, "visitorSSSSSSSSSSSSSSS1")), 0);
  v.Say("hello");
  EXPECT_TRUE(v.WaitContent("hello"));
  EXPECT_EQ(FilesIn(fs::path(s.dir()) / "data" / "spool" / "records"), 0u) << s.LogText();
}

// With Redis unreachable from the start, the first visitor is answered (refused) at once: the
// answers channel's subscription waits for its confirmation in a task of its own, not in front of
// the first "session.start".
TEST(StoreFaults, AnUnreachableRedisAnswersTheFirstVisitorAtOnce) {
  kiv::test::TempDir tmp("kiv-durable");
  fs::path dir = tmp.path();
  Options o;
  o.backend.redisAddr = "127.0.0.1:" + std::to_string(testing::FreePort());  // nothing listens
  Server s((dir / "s").string(), o);
  std::string sid = s.SeedChannel({});
  ASSERT_TRUE(s.Start()) << s.LogText();
  Peer v(s.port());
  auto began = std::chrono::steady_clock::now();
  auto r = v.Call("session.start", {{"sid", sid}, {"visitorId", "visitorUUUUUUUUUUUUUUU1"}}, 10s);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r.has_value()) << s.LogText();
  EXPECT_EQ(Code(r), 12);
  // The confirmation wait is five seconds; a refusal that waited for it took at least that.
  EXPECT_LT(took, 4s) << s.LogText();
}

// One message's text and one dialog's transcript are bounded for visitors; the agent still answers.
TEST(ChatLimits, MessageTextAndTranscriptBounds) {
  kiv::test::TempDir tmp("kiv-durable");
  fs::path dir = tmp.path();
  Options o;
  o.limits = "  maxMessageText: 100\n  maxTranscriptBytes: 2000\n";
  Server s((dir / "s").string(), o);
  auto agents = s.SeedAgents(1);
  std::string sid = s.SeedChannel({});
  ASSERT_TRUE(s.Start()) << s.LogText();
  auto a = AgentOf(s, agents[0]);
  auto v = Visitor(s, sid, "visitorLLLLLLLLLLLLLLL1");
  // 100 characters (three bytes each) pass, 101 do not.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "字";
  EXPECT_EQ(Refusal(*v, hundred), "");
  ASSERT_TRUE(Open(*a, *v));
  EXPECT_EQ(Refusal(*v, hundred + "字"), "5 消息内容过长，最多100个字");
  // Fill the transcript past 2000 bytes; then the visitor is refused, the agent is not.
  int refusedAt = -1;
  for (int i = 0; i < 40 && refusedAt < 0; ++i) {
    std::string got = Refusal(*v, std::to_string(i) + std::string(90, 'x'));
    if (!got.empty()) {
      EXPECT_EQ(got, "6 本次会话消息过多，请开始新的会话");
      refusedAt = i;
    }
  }
  EXPECT_GT(refusedAt, 5);
  a->Say("still here", v->dialogId, v->sessionId);
  EXPECT_TRUE(v->WaitContent("still here"));
}

// Sixty messages in flight from one visitor reach the agent, and the transcript, in the order sent;
// none is refused by the request limit, since they fit its burst.
TEST(ChatOrder, AFastTypistsMessagesKeepTheirOrder) {
  kiv::test::TempDir tmp("kiv-order");
  fs::path dir = tmp.path();
  Server s((dir / "s").string(), Options{});
  auto agents = s.SeedAgents(1);
  std::string sid = s.SeedChannel({});
  ASSERT_TRUE(s.Start()) << s.LogText();
  auto a = AgentOf(s, agents[0]);
  auto v = Visitor(s, sid, "visitorOOOOOOOOOOOOOOO1");
  v->Say("first");
  ASSERT_TRUE(Open(*a, *v));
  std::vector<std::string> sent, got;
  for (int i = 0; i < 60; ++i) sent.push_back("n" + std::to_string(i));
  for (auto& m : sent) v->Say(m);
  while (got.size() < sent.size()) {
    auto m = a->WaitMsg([](const object& d) { return d.contains("content") && Str(d.at("content"))[0] == 'n'; }, 5s);
    if (!m) break;
    got.push_back(Str(m->at("content")));
  }
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(v->WaitPush("sys.requestLimit", 100ms).has_value());
  EXPECT_EQ(s.Stop(), 0);
  auto rows = Records();
  ASSERT_EQ(rows.size(), 1u);
  auto stored = Contents(rows[0]);
  stored.erase(stored.begin());  // "first"
  EXPECT_EQ(stored, sent);
}

}  // namespace
}  // namespace kiv::chat
