// The period keys of the statistics page and the sums over their daily rows.
#include <fmt/format.h>

#include "model/stats/stats.h"
#include "storage/sql/query.h"
#include "util/log.h"
#include "util/time.h"

namespace kiv::model::stats {
namespace {

using namespace std::chrono;

// Each sum is aliased back to its column's name, so the one result row reads into the same
// Statistics fields as a daily row does.
constexpr const char* kSums =
    "sum(dialog) dialog, sum(contact) contact, sum(ticket) ticket, sum(ticket_finish) ticket_finish, "
    "sum(ticket_not_accept) ticket_not_accept, sum(activities) activities, sum(telephone_visit) telephone_visit, "
    "sum(msg_visit) msg_visit, sum(email_visit) email_visit, sum(meet_visit) meet_visit, sum(act_visit) act_visit";

PeriodBounds On(year_month_day d) { return {"ymd = ?", {YmdNumber(d)}}; }
PeriodBounds From(year_month_day d) { return {"ymd >= ?", {YmdNumber(d)}}; }
PeriodBounds Between(year_month_day a, year_month_day b) { return {"ymd >= ? and ymd <= ?", {YmdNumber(a), YmdNumber(b)}}; }

// The step runs on sys_days, a plain count of days, so it crosses month and year ends: 2024-03-01
// minus 1 day gives 2024-02-29.
year_month_day Plus(year_month_day d, int days) { return year_month_day{sys_days{d} + std::chrono::days{days}}; }

// Sunday of d's week.
year_month_day Sunday(year_month_day d) {
  // c_encoding() runs from 0 for Sunday to 6 for Saturday: Wednesday 2024-05-15 steps back 3 days
  // to 2024-05-12, and a Sunday stays where it is.
  return Plus(d, -int(weekday{sys_days{d}}.c_encoding()));
}
PeriodBounds Week(year_month_day sunday) { return Between(sunday, Plus(sunday, 6)); }

year_month_day FirstOfMonth(year_month_day d) { return d.year() / d.month() / 1; }
// The first of the month `back` months before d's.
year_month_day MonthsBack(year_month_day d, int back) {
  // Counting on year_month leaves the day out, so 31 March minus one month cannot turn into a 31
  // February; January 2024 minus one gives December 2023.
  year_month ym = year_month{d.year(), d.month()} - months{back};
  return ym / 1;
}
PeriodBounds Month(year_month_day first) {
  return Between(first, year_month_day{first.year() / first.month() / last});
}

year_month_day FirstOfQuarter(year_month_day d) {
  // The integer division drops the months past the quarter's start: August gives (8 - 1) / 3 * 3 +
  // 1 = 7, so July.
  unsigned m = (unsigned(d.month()) - 1) / 3 * 3 + 1;
  return d.year() / month{m} / 1;
}
PeriodBounds Quarter(year_month_day first) {
  year_month lastMonth = year_month{first.year(), first.month()} + months{2};
  return Between(first, year_month_day{lastMonth / last});
}

PeriodBounds Year(year y) { return Between(y / January / 1, y / December / 31); }

}  // namespace

std::string FormatYmd(year_month_day d) {
  return fmt::format("{:04}{:02}{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

uint32_t YmdNumber(year_month_day d) {
  // Year, month and day take their own decimal places, 2024-03-05 becoming 20240305, so the
  // numbers sort in date order and the ymd bounds work as integer comparisons.
  return uint32_t(int(d.year()) * 10000 + int(unsigned(d.month())) * 100 + int(unsigned(d.day())));
}

std::optional<year_month_day> ParseYmd(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  for (char ch : text)
    if (ch < '0' || ch > '9') return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  year_month_day d{year{num(0, 4)}, month{unsigned(num(4, 2))}, day{unsigned(num(6, 2))}};
  // Eight digits need not be a date: ok() turns down 20230229 or a month 13.
  if (!d.ok()) return std::nullopt;
  return d;
}

std::pair<PeriodBounds, PeriodBounds> Periods(std::string_view key, year_month_day today) {
  if (key.empty() || key == "today") return {On(today), On(Plus(today, -1))};
  if (key == "yesterday") return {On(Plus(today, -1)), On(Plus(today, -2))};
  if (key == "week") {
    year_month_day sun = Sunday(today);
    // The running period has no upper bound, while the one before it is closed: on 2024-05-15 this
    // gives ymd >= 20240512 against 20240505 to 20240511.
    return {From(sun), Week(Plus(sun, -7))};
  }
  if (key == "lastWeek") return {Week(Sunday(Plus(today, -7))), Week(Sunday(Plus(today, -14)))};
  if (key == "month") return {From(FirstOfMonth(today)), Month(MonthsBack(today, 1))};
  if (key == "lastMonth") return {Month(MonthsBack(today, 1)), Month(MonthsBack(today, 2))};
  if (key == "quarter") {
    year_month_day first = FirstOfQuarter(today);
    return {From(first), Quarter(MonthsBack(first, 3))};
  }
  if (key == "lastQuarter") {
    year_month_day first = FirstOfQuarter(today);
    return {Quarter(MonthsBack(first, 3)), Quarter(MonthsBack(first, 6))};
  }
  if (key == "year") return {From(today.year() / January / 1), Year(today.year() - years{1})};
  if (key == "lastYear") return {Year(today.year() - years{1}), Year(today.year() - years{2})};
  // With empty bounds Sum adds no where-clause, so both sides hold the same totals.
  return {{}, {}};
}

namespace {

Status Sum(const PeriodBounds& b, Statistics& out) {
  out = {};
  auto q = sql::Model<Statistics>().Select(kSums);
  if (b.args.size() == 1) q.Where(b.where, b.args[0]);
  else if (b.args.size() == 2) q.Where(b.where, b.args[0], b.args[1]);
  auto r = q.First(out);
  return r.status;
}

}  // namespace

Status GetStatData(std::string_view key, StatData& out, Time now) {
  auto [main, contrast] = Periods(key, LocalDate(now));
  // Both sums run before either is checked, so the log line can carry both messages; after an
  // error `out` may be partly filled.
  Status a = Sum(main, out.Main);
  Status b = Sum(contrast, out.Contrast);
  if (!a.ok() || !b.ok()) {
    log::Errorf("获取统计结果出错 {}, {}", a.ok() ? "" : a.message(), b.ok() ? "" : b.message());
    return Status::Error("获取统计结果出错");
  }
  return Status::Ok();
}

}  // namespace kiv::model::stats
