#pragma once
// The daily business figures: the hourly job that compiles one statistics row per local day, and
// the sums of a period next to those of the period before it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tables/records.h"
#include "util/json.h"
#include "util/status.h"
#include "util/types.h"

namespace kiv::model::stats {

using tables::Statistics;

// The sums of the chosen period and of the one it is compared with; only the summed fields are set.
struct StatData {
  Statistics Main;
  Statistics Contrast;
  KIV_FIELDS(StatData, KIV_FIELD(Main, "main"), KIV_FIELD(Contrast, "contrast"))
};

// A day as the rows hold it: yyyymmdd, as text and as the number of the ymd column.
std::string FormatYmd(std::chrono::year_month_day d);
uint32_t YmdNumber(std::chrono::year_month_day d);
// Eight digits naming a real date, else none.
std::optional<std::chrono::year_month_day> ParseYmd(std::string_view text);

// One side of a period: a where-clause on ymd and its bounds, or no clause (all rows).
struct PeriodBounds {
  std::string where;
  std::vector<uint32_t> args;
  bool operator==(const PeriodBounds&) const = default;
};
// The bounds of a period key ("today" when empty; "yesterday", "week", "lastWeek", "month",
// "lastMonth", "quarter", "lastQuarter", "year", "lastYear"; any other: all rows) and of the period
// before it, counted on the local calendar from `today`. Weeks run Sunday to Saturday.
std::pair<PeriodBounds, PeriodBounds> Periods(std::string_view key, std::chrono::year_month_day today);

// The sums of a period key and of its preceding period, on the local date of `now`.
Status GetStatData(std::string_view key, StatData& out, Time now = std::chrono::system_clock::now());

// The hourly job.
struct StatsCron {
  // Compiles today; in the hour after midnight, yesterday first (its last hour is still open).
  void Run() const { RunAt(std::chrono::system_clock::now()); }
  void RunAt(Time now) const;

  // Compiles one local day (yyyymmdd) into its row: dialogs and tickets of that date, contacts and
  // activities made from its local midnight up to the next one, open tickets overdue at its start.
  static Status DailyStats(std::string_view ymd, Time now = std::chrono::system_clock::now());

  // At start-up: compiles the days no run has finished since their end (the server was down over
  // their last hours, or the whole day), back to the last compiled day and at most `maxDays` back.
  static void CatchUp(Time now = std::chrono::system_clock::now(), int maxDays = 31);
};

}  // namespace kiv::model::stats
