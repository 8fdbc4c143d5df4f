// The period keys of the statistics page: their bounds on the local calendar, and the sums over
// the daily rows on both stores.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "model/stats/stats.h"
#include "storage/sql/query.h"
#include "support/holder_db.h"
#include "support/zone.h"
#include "util/json.h"

namespace kiv::model::stats {

void PrintTo(const PeriodBounds& b, std::ostream* os) {
  *os << '"' << b.where << '"';
  for (auto a : b.args) *os << ' ' << a;
}

namespace {

using namespace std::chrono;
using kiv::testing::Utc;
using kiv::testing::Zone;

PeriodBounds Eq(uint32_t d) { return {"ymd = ?", {d}}; }
PeriodBounds Ge(uint32_t d) { return {"ymd >= ?", {d}}; }
PeriodBounds In(uint32_t a, uint32_t b) { return {"ymd >= ? and ymd <= ?", {a, b}}; }

TEST(Periods, BoundsOfEveryKey) {
  struct Case {
    year_month_day today;
    const char* key;
    PeriodBounds main, contrast;
  } cases[] = {
      // a Wednesday early in January: every preceding period lies in the year before
      {2026y / 1 / 7, "", Eq(20260107), Eq(20260106)},
      {2026y / 1 / 7, "today", Eq(20260107), Eq(20260106)},
      {2026y / 1 / 7, "yesterday", Eq(20260106), Eq(20260105)},
      {2026y / 1 / 7, "week", Ge(20260104), In(20251228, 20260103)},
      {2026y / 1 / 7, "lastWeek", In(20251228, 20260103), In(20251221, 20251227)},
      {2026y / 1 / 7, "month", Ge(20260101), In(20251201, 20251231)},
      {2026y / 1 / 7, "lastMonth", In(20251201, 20251231), In(20251101, 20251130)},
      {2026y / 1 / 7, "quarter", Ge(20260101), In(20251001, 20251231)},
      {2026y / 1 / 7, "lastQuarter", In(20251001, 20251231), In(20250701, 20250930)},
      {2026y / 1 / 7, "year", Ge(20260101), In(20250101, 20251231)},
      {2026y / 1 / 7, "lastYear", In(20250101, 20251231), In(20240101, 20241231)},
      {2026y / 1 / 7, "decade", {}, {}},
      {2026y / 1 / 7, "Today", {}, {}},
      // a leap-year 1 March (a Friday): February has 29 days
      {2024y / 3 / 1, "yesterday", Eq(20240229), Eq(20240228)},
      {2024y / 3 / 1, "week", Ge(20240225), In(20240218, 20240224)},
      {2024y / 3 / 1, "month", Ge(20240301), In(20240201, 20240229)},
      {2024y / 3 / 1, "lastMonth", In(20240201, 20240229), In(20240101, 20240131)},
      // a Sunday begins its own week; a Saturday ends it
      {2026y / 3 / 1, "week", Ge(20260301), In(20260222, 20260228)},
      {2026y / 2 / 28, "week", Ge(20260222), In(20260215, 20260221)},
      {2026y / 2 / 28, "lastWeek", In(20260215, 20260221), In(20260208, 20260214)},
      // the last day of a quarter, and the second quarter
      {2026y / 6 / 30, "quarter", Ge(20260401), In(20260101, 20260331)},
      {2026y / 5 / 15, "lastQuarter", In(20260101, 20260331), In(20251001, 20251231)},
      {2026y / 12 / 31, "quarter", Ge(20261001), In(20260701, 20260930)},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(FormatYmd(k.today) + " " + k.key);
    auto [main, contrast] = Periods(k.key, k.today);
    EXPECT_EQ(main, k.main);
    EXPECT_EQ(contrast, k.contrast);
  }
}

TEST(Periods, DayTexts) {
  EXPECT_EQ(FormatYmd(2026y / 1 / 7), "20260107");
  EXPECT_EQ(YmdNumber(2026y / 1 / 7), 20260107u);
  EXPECT_EQ(ParseYmd("20240229"), std::optional(2024y / 2 / 29));
  for (const char* bad : {"", "2026017", "202601071", "20230229", "20261301", "20260100", "2026-1-7", "2026010x",
                          " 20260107"})
    EXPECT_FALSE(ParseYmd(bad)) << bad;
}

class StatDataTest : public ::testing::TestWithParam<kiv::testing::DbBackend> {
 protected:
  void SetUp() override {
    std::string skip;
    if (!db_.Open(GetParam(), "kiv_stats_test", &skip)) GTEST_SKIP() << skip;
  }
  void TearDown() override { db_.Close(); }

  // A day's row with n in every summed field.
  static void Row(uint32_t ymd, uint32_t n) {
    Statistics s;
    s.Ymd = ymd;
    s.Dialog = s.Contact = s.Ticket = s.TicketFinish = s.TicketNotAccept = s.Activities = n;
    s.TelephoneVisit = s.MsgVisit = s.EmailVisit = s.MeetVisit = s.ActVisit = n;
    s.TicketDeadline = 99;  // not summed
    s.CreatedAt = 1000, s.LastUpdatedAt = 2000;
    ASSERT_TRUE(sql::Insert(s).ok());
  }
  // n in every summed field, 0 in the others.
  static void Summed(const Statistics& got, uint32_t n) {
    Statistics want;
    want.Dialog = want.Contact = want.Ticket = want.TicketFinish = want.TicketNotAccept = want.Activities = n;
    want.TelephoneVisit = want.MsgVisit = want.EmailVisit = want.MeetVisit = want.ActVisit = n;
    EXPECT_EQ(json::Encode(got), json::Encode(want));
  }

  kiv::testing::HolderDb db_;
};

TEST_P(StatDataTest, SumsOfAPeriodAndTheOneBefore) {
  // At UTC+8 the evening of 6 January in UTC is already the 7th: "today" is the local date.
  Zone z("CST-8");
  const Time now = Utc(2026, 1, 6, 20, 0, 0);
  Row(20251231, 1000);
  Row(20260105, 100);
  Row(20260106, 10);
  Row(20260107, 1);

  StatData d;
  ASSERT_TRUE(GetStatData("today", d, now).ok());
  Summed(d.Main, 1);
  Summed(d.Contrast, 10);
  ASSERT_TRUE(GetStatData("", d, now).ok());
  Summed(d.Main, 1);
  ASSERT_TRUE(GetStatData("yesterday", d, now).ok());
  Summed(d.Main, 10);
  Summed(d.Contrast, 100);
  // the week from Sunday 4 January; the week before holds 31 December
  ASSERT_TRUE(GetStatData("week", d, now).ok());
  Summed(d.Main, 111);
  Summed(d.Contrast, 1000);
  ASSERT_TRUE(GetStatData("year", d, now).ok());
  Summed(d.Main, 111);
  Summed(d.Contrast, 1000);
  // a period without rows sums to 0
  ASSERT_TRUE(GetStatData("lastYear", d, now).ok());
  Summed(d.Main, 1000);
  Summed(d.Contrast, 0);
  // an unknown key: all rows on both sides
  ASSERT_TRUE(GetStatData("everything", d, now).ok());
  Summed(d.Main, 1111);
  Summed(d.Contrast, 1111);

  auto v = boost::json::parse(json::Encode(d)).as_object();
  std::vector<std::string> keys;
  for (auto& kv : v.at("main").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"statsId", "ymd", "dialog", "contact", "ticket", "ticketFinish",
                                            "ticketNotAccept", "ticketDeadline", "activities", "telephoneVisit",
                                            "msgVisit", "emailVisit", "meetVisit", "actVisit", "createdAt",
                                            "lastUpdatedAt"}));
  EXPECT_TRUE(v.contains("contrast"));
}

TEST_P(StatDataTest, AFailedSumIsReported) {
  ASSERT_TRUE(sql::DB().Exec("DROP TABLE " + sql::DB().TableName("statistics")).status.ok());
  StatData d;
  EXPECT_EQ(GetStatData("today", d).message(), "获取统计结果出错");
}

INSTANTIATE_TEST_SUITE_P(Backends, StatDataTest,
                         ::testing::Values(kiv::testing::DbBackend::SQLite, kiv::testing::DbBackend::MySQL),
                         kiv::testing::DbBackendName);

}  // namespace
}  // namespace kiv::model::stats
