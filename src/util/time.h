#pragma once
// Time types shared by every module, the duration text form (48h0m0s, 10s, 300ms), day bounds and
// the date-based upload directories.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/status.h"
#include "util/types.h"

namespace kiv {

// Writes a duration as text: hours, minutes and seconds as far as they reach (48h0m0s, 10m0s, 35s,
// 1.5s), smaller units only below one second (300ms, 1.5µs, 12ns), 0s for zero.
std::string FormatDuration(Duration d);

// Reads the text form: an optional sign, then one or more numbers with optional fraction and a unit
// (h, m, s, ms, us, µs, ns). "0" alone is zero; any other number without a unit is refused.
Result<Duration> ParseDuration(std::string_view text);

// Unix seconds of today's local midnight and that value + 86400.
std::pair<uint64_t, uint64_t> TodayStartAndEndTime();
// The same for the local day that contains `at` (used by the above; testable).
std::pair<uint64_t, uint64_t> DayStartAndEndTime(Time at);

// The local calendar date of `at` (the process's zone, TZ).
std::chrono::year_month_day LocalDate(Time at);
// Unix seconds of the local midnight that begins date d; the next day's is the day's end (23 or 25
// hours later on the days the clocks change).
int64_t LocalMidnight(std::chrono::year_month_day d);

// "/yyyy/mm/dd/" of today's local date, after `prefix` without its trailing "/".
std::string GetFilenamePath(std::string_view prefix);
std::string GetFilenamePathAt(std::string_view prefix, Time at);

}  // namespace kiv
