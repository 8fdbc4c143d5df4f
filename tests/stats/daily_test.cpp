// The hourly job on both stores: a day's figures from items made just before, on and just after
// its local midnights; recompilation; one row per day with several instances; the days missed
// while the server was down.
#include <gtest/gtest.h>

#include <thread>

#include "model/stats/stats.h"
#include "storage/sql/query.h"
#include "support/holder_db.h"
#include "support/zone.h"
#include "util/json.h"

namespace kiv::model::stats {
namespace {

using namespace std::chrono;
using kiv::testing::Utc;
using kiv::testing::Zone;

uint32_t Unix(Time t) { return uint32_t(duration_cast<seconds>(t.time_since_epoch()).count()); }

class DailyTest : public ::testing::TestWithParam<kiv::testing::DbBackend> {
 protected:
  void SetUp() override {
    std::string skip;
    if (!db_.Open(GetParam(), "kiv_stats_test", &skip)) GTEST_SKIP() << skip;
  }
  void TearDown() override { db_.Close(); }

  void Contact(Time at) {
    tables::Contacts c;
    c.ContactUid = ++seq_;
    c.OwnUid = 1;
    c.CreatedAt = Unix(at);
    ASSERT_TRUE(sql::Insert(c).ok());
  }
  void Activity(Time at, tables::ActivityType type) {
    tables::ContactsActivities a;
    a.ContactId = 1;
    a.ActivityType = type;
    a.CreatedAt = Unix(at);
    ASSERT_TRUE(sql::Insert(a).ok());
  }
  uint32_t Ticket(uint32_t ymd, tables::TicketProcessStatus process, uint32_t acceptUid,
                  tables::TicketStatus status = tables::TicketStatusOpen, uint32_t deadline = 0) {
    tables::Tickets t;
    t.TicketTitle = "t";
    t.TicketStatus = status;
    t.ProcessStatus = process;
    t.AcceptUid = acceptUid;
    t.Deadline = deadline;
    t.CreatedYmd = ymd;
    t.CreatedAt = 1;
    EXPECT_TRUE(sql::Insert(t).ok());
    return t.TicketId;
  }
  void Dialog(uint32_t ymd) {
    tables::DialogRecords r;
    r.DialogId = "d" + std::to_string(++seq_);
    r.SessionId = r.DialogId;
    r.CreatedYmd = ymd;
    ASSERT_TRUE(sql::Insert(r).ok());
  }
  static std::vector<Statistics> Rows(uint32_t ymd) {
    std::vector<Statistics> rows;
    EXPECT_TRUE(sql::Model<Statistics>().Where("ymd = ?", ymd).Order("stats_id asc").Find(rows).ok());
    return rows;
  }

  kiv::testing::HolderDb db_;
  uint32_t seq_ = 0;
};

TEST_P(DailyTest, FiguresOfALocalDay) {
  // 7 January at UTC+8 runs from 6 January 16:00 UTC up to 7 January 16:00 UTC.
  Zone z("CST-8");
  const Time start = Utc(2026, 1, 6, 16), end = Utc(2026, 1, 7, 16);
  const Time justBefore = start - 1s, lastSecond = end - 1s;

  Contact(justBefore);   // the 6th
  Contact(start);        // 00:00:00 of the 7th
  Contact(Utc(2026, 1, 6, 23, 30));  // 07:30 local: UTC's 6th, local 7th
  Contact(lastSecond);   // 23:59:59 of the 7th
  Contact(end);          // the 8th

  using namespace tables;
  for (auto type : {ActivityTypeCreate, ActivityTypeTransform, ActivityTypeEdit, ActivityTypeVisitTelephone,
                    ActivityTypeVisitEmail, ActivityTypeVisitMsg, ActivityTypeVisitMeet, ActivityTypeAct})
    Activity(start, type);
  Activity(lastSecond, ActivityTypeVisitMsg);
  Activity(justBefore, ActivityTypeAct);
  Activity(end, ActivityTypeVisitTelephone);

  Ticket(20260107, TicketProcessStateFinished, 5);
  uint32_t waiting = Ticket(20260107, TicketProcessStateUnprocessed, 0);
  Ticket(20260107, TicketProcessStateNoProcess, 7);
  Ticket(20260106, TicketProcessStateFinished, 0);
  // overdue at the day's start: open, deadline set, at or before the local midnight
  Ticket(20260101, TicketProcessStateUnprocessed, 5, TicketStatusOpen, Unix(start));
  Ticket(20260101, TicketProcessStateUnprocessed, 5, TicketStatusOpen, Unix(start) + 1);
  Ticket(20260101, TicketProcessStateUnprocessed, 5, TicketStatusClose, Unix(start) - 100);

  Dialog(20260107);
  Dialog(20260107);
  Dialog(20260106);
  Dialog(20260108);

  const Time firstRun = Utc(2026, 1, 7, 3);
  ASSERT_TRUE(StatsCron::DailyStats("20260107", firstRun).ok());
  auto rows = Rows(20260107);
  ASSERT_EQ(rows.size(), 1u);
  Statistics want;
  want.StatsId = rows[0].StatsId;
  want.Ymd = 20260107;
  want.Dialog = 2;
  want.Contact = 3;
  want.Ticket = 3, want.TicketFinish = 1, want.TicketNotAccept = 1, want.TicketDeadline = 1;
  want.Activities = 9, want.TelephoneVisit = 1, want.MsgVisit = 2, want.EmailVisit = 1, want.MeetVisit = 1;
  want.ActVisit = 1;
  want.CreatedAt = Unix(firstRun);
  EXPECT_EQ(json::Encode(rows[0]), json::Encode(want));

  // The waiting ticket is accepted; the next run lowers the count, keeps the row and its creation time.
  ASSERT_TRUE(sql::Model<tables::Tickets>().Where("ticket_id = ?", waiting).UpdateColumn("accept_uid", 9).status.ok());
  // Made after the day: counts for none of it.
  Contact(end + 10min);
  Activity(end + 10min, ActivityTypeVisitMeet);
  const Time rerun = Utc(2026, 1, 7, 17, 5);  // 01:05 of the 8th
  ASSERT_TRUE(StatsCron::DailyStats("20260107", rerun).ok());
  rows = Rows(20260107);
  ASSERT_EQ(rows.size(), 1u);
  want.TicketNotAccept = 0;
  want.LastUpdatedAt = Unix(rerun);
  EXPECT_EQ(json::Encode(rows[0]), json::Encode(want));
}

// The hour after local midnight compiles yesterday, then today; any other hour today only.
TEST_P(DailyTest, WhichDaysARunCompiles) {
  Zone z("CST-8");
  struct Case {
    Time now;
    std::vector<uint32_t> days;
  } cases[] = {
      {Utc(2026, 1, 7, 17, 0), {20260107, 20260108}},   // 01:00 local of the 8th
      {Utc(2026, 1, 7, 17, 59), {20260107, 20260108}},  // 01:59
      {Utc(2026, 1, 7, 16, 0), {20260108}},             // 00:00
      {Utc(2026, 1, 7, 18, 0), {20260108}},             // 02:00
      {Utc(2026, 1, 7, 1, 0), {20260107}},              // 01:00 UTC is 09:00 local
  };
  for (auto& k : cases) {
    SCOPED_TRACE(json::Encode(k.days));
    ASSERT_TRUE(sql::Model<Statistics>().Where("stats_id > ?", 0).Delete().status.ok());
    StatsCron{}.RunAt(k.now);
    std::vector<uint32_t> days;
    ASSERT_TRUE(sql::Model<Statistics>().Order("ymd asc").Pluck("ymd", days).ok());
    EXPECT_EQ(days, k.days);
  }
}

// Several instances share the store: however their runs interleave, the day keeps one row, the
// lowest id, and the sums count it once.
TEST_P(DailyTest, OneRowPerDayWithSeveralInstances) {
  Dialog(20260107);
  // Two instances that both found no row inserted one each.
  Statistics a, b;
  a.Ymd = b.Ymd = 20260107;
  a.Dialog = b.Dialog = 7;
  a.CreatedAt = b.CreatedAt = 100;
  ASSERT_TRUE(sql::Insert(a).ok());
  ASSERT_TRUE(sql::Insert(b).ok());
  ASSERT_TRUE(StatsCron::DailyStats("20260107").ok());
  auto rows = Rows(20260107);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].StatsId, a.StatsId);
  EXPECT_EQ(rows[0].Dialog, 1u);
  EXPECT_EQ(rows[0].CreatedAt, 100u);

  // Runs of the same new day at the same moment, as from several instances.
  Dialog(20260108);
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(sql::Model<Statistics>().Where("ymd = ?", 20260108).Delete().status.ok());
    std::vector<std::thread> runs;
    for (int i = 0; i < 4; ++i) runs.emplace_back([] { (void)StatsCron::DailyStats("20260108"); });
    for (auto& t : runs) t.join();
    rows = Rows(20260108);
    ASSERT_EQ(rows.size(), 1u) << "round " << round;
    EXPECT_EQ(rows[0].Dialog, 1u);
  }
}

TEST_P(DailyTest, BadDaysAndFailures) {
  for (const char* bad : {"", "2026010", "20261301", "2026-1-7", "x"})
    EXPECT_EQ(StatsCron::DailyStats(bad).message(), "转换时间戳失败") << bad;
  EXPECT_TRUE(Rows(0).empty());

  Zone z("UTC0");
  Contact(Utc(2026, 1, 7, 8));
  ASSERT_TRUE(StatsCron::DailyStats("20260107").ok());
  ASSERT_EQ(Rows(20260107).at(0).Contact, 1u);

  // A part that cannot be read keeps its figures of the last run; the rest is compiled, and the run
  // reports that it is incomplete.
  auto db = sql::DB();
  Dialog(20260107);
  ASSERT_TRUE(db.Exec("DROP TABLE " + db.TableName("contacts")).status.ok());
  EXPECT_EQ(StatsCron::DailyStats("20260107").message(), "统计未完成");
  EXPECT_EQ(Rows(20260107).at(0).Contact, 1u);
  EXPECT_EQ(Rows(20260107).at(0).Dialog, 1u);

  // A write that fails is an error, not "done".
  const std::string table = db.TableName("statistics"), trigger = db.TableName("no_update");
  if (db.dialect() == sql::Dialect::SQLite)
    ASSERT_TRUE(db.Exec("CREATE TRIGGER " + trigger + " BEFORE UPDATE ON " + table +
                        " BEGIN SELECT RAISE(ABORT, 'read only'); END").status.ok());
  else
    ASSERT_TRUE(db.Exec("CREATE TRIGGER " + trigger + " BEFORE UPDATE ON " + table +
                        " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'read only'").status.ok());
  Status st = StatsCron::DailyStats("20260107");
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("read only"), std::string::npos) << st.message();

  // Without its table the day cannot even be read.
  ASSERT_TRUE(db.Exec("DROP TABLE " + table).status.ok());
  EXPECT_FALSE(StatsCron::DailyStats("20260107").ok());
}

// At start-up: the days after the last one a run finished are compiled, from the last compiled
// day when no run came after its end.
TEST_P(DailyTest, DaysMissedWhileDown) {
  Zone z("CST-8");
  const Time now = Utc(2026, 1, 10, 2, 0);  // 10:00 of the 10th
  auto days = [] {
    std::vector<uint32_t> d;
    EXPECT_TRUE(sql::Model<Statistics>().Order("ymd asc").Pluck("ymd", d).ok());
    return d;
  };
  // Nothing was ever compiled: nothing to catch up.
  StatsCron::CatchUp(now);
  EXPECT_TRUE(days().empty());

  // The 7th was last compiled at 23:00 local (the run at 01:00 of the 8th never came); the server
  // was down on the 8th and the 9th.
  Dialog(20260107);
  Dialog(20260107);
  Dialog(20260109);
  Statistics s;
  s.Ymd = 20260107;
  s.Dialog = 1;
  s.CreatedAt = Unix(Utc(2026, 1, 7, 15, 0));
  ASSERT_TRUE(sql::Insert(s).ok());
  StatsCron::CatchUp(now);
  EXPECT_EQ(days(), (std::vector<uint32_t>{20260107, 20260108, 20260109}));
  EXPECT_EQ(Rows(20260107).at(0).Dialog, 2u);
  EXPECT_EQ(Rows(20260109).at(0).Dialog, 1u);

  // Once settled (a run after the 9th ended), a later start changes nothing.
  ASSERT_TRUE(sql::Model<Statistics>().Where("ymd = ?", 20260107).UpdateColumn("dialog", 50).status.ok());
  StatsCron::CatchUp(now + 1h);
  EXPECT_EQ(Rows(20260107).at(0).Dialog, 50u);
  EXPECT_EQ(days().size(), 3u);

  // Far behind: at most maxDays back.
  ASSERT_TRUE(sql::Model<Statistics>().Where("stats_id > ?", 0).Delete().status.ok());
  s = {};
  s.Ymd = 20251201;
  s.CreatedAt = Unix(Utc(2025, 12, 1, 3, 0));
  ASSERT_TRUE(sql::Insert(s).ok());
  StatsCron::CatchUp(now, 3);
  EXPECT_EQ(days(), (std::vector<uint32_t>{20251201, 20260107, 20260108, 20260109}));
}

INSTANTIATE_TEST_SUITE_P(Backends, DailyTest,
                         ::testing::Values(kiv::testing::DbBackend::SQLite, kiv::testing::DbBackend::MySQL),
                         kiv::testing::DbBackendName);

}  // namespace
}  // namespace kiv::model::stats
