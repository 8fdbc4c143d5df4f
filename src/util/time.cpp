/*
 * Converts durations to and from text and finds the calendar day a moment falls on in the local
 * zone. The duration half works on unsigned nanosecond counts, so that the most negative value has
 * a magnitude too, and applies the sign last. The calendar half goes through localtime_r and
 * mktime; TodayStartAndEndTime and GetFilenamePath only pass the current time on.
 */
#include "util/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace kiv {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// Fraction v / 10^prec without trailing zeros (and without the point when nothing is left), written
// in front of the text built so far; returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Digits come off the low end and the first nonzero one turns printing on, so trailing zeros
    // vanish while inner zeros stay. 1500 with prec 3 drops two zeros, keeps 5 and returns 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

Status Invalid(std::string_view orig) { return Status::Error("time: invalid duration " + Quote(orig)); }

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating after the cast to unsigned wraps instead of overflowing, so the minimum int64 count
  // yields 2^63.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < kSecond) {
    int prec = 0;
    if (u < kMicrosecond) {
      out = "ns";
    } else if (u < kMillisecond) {
      prec = 3;
      out = "µs";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    // The text grows from the right, each larger unit going in front. 90500000000 ns leaves 90
    // whole seconds, giving 30.5s and then 1m30.5s; hours are not split into days.
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(orig);
  // 2^63 does not fit int64 as a positive count but is the magnitude of its minimum, so it stays
  // allowed until the sign is applied at the end.
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || isDigit(s[0]))) return Invalid(orig);
    // Integer part.
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Checked before multiplying: the largest v let through gives at most 2^63 + 1, which fits
      // uint64 and is caught below.
      if (v > (kLimit - 1) / 10) return Invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Invalid(orig);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); j++) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;  // further digits cannot change the value meaningfully
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Invalid(orig);
    // The unit runs to the next digit or point, which splits 1h30m into two rounds; in 1h-30m it
    // becomes "h-" and is refused.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) u++;
    if (u == 0) return Status::Error("time: missing unit in duration " + Quote(orig));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unitText == "ns") unit = kNanosecond;
    else if (unitText == "us" || unitText == "µs" /* U+00B5 */ || unitText == "μs" /* U+03BC */)
      unit = kMicrosecond;
    else if (unitText == "ms") unit = kMillisecond;
    else if (unitText == "s") unit = kSecond;
    else if (unitText == "m") unit = kMinute;
    else if (unitText == "h") unit = kHour;
    else
      return Status::Error("time: unknown unit " + Quote(unitText) + " in duration " + Quote(orig));
    // Dividing the limit avoids an overflowing product: 2562047h passes, 2562048h is refused.
    if (v > kLimit / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale 10, so 1800000000000 ns join the hour's 3600000000000. The cast
      // truncates, so 0.5ns adds nothing.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid(orig);
    }
    d += v;
    if (d > kLimit) return Invalid(orig);
  }
  // Unsigned wraparound turns the magnitude 2^63 into the minimum int64, while the positive case
  // below has to refuse it.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return Invalid(orig);
  return Duration(static_cast<int64_t>(d));
}

std::pair<uint64_t, uint64_t> DayStartAndEndTime(Time at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // localtime_r set this flag for `at`, but midnight may lie on the other side of a clock change,
  // so mktime has to work it out anew.
  tm.tm_isdst = -1;
  auto start = static_cast<uint64_t>(std::mktime(&tm));
  return {start, start + 86400};
}

std::chrono::year_month_day LocalDate(Time at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  using namespace std::chrono;
  return year_month_day{year{tm.tm_year + 1900}, month{unsigned(tm.tm_mon + 1)}, day{unsigned(tm.tm_mday)}};
}

int64_t LocalMidnight(std::chrono::year_month_day d) {
  std::tm tm{};
  tm.tm_year = int(d.year()) - 1900;
  tm.tm_mon = int(unsigned(d.month())) - 1;
  tm.tm_mday = int(unsigned(d.day()));
  tm.tm_isdst = -1;  // whatever the zone says for that moment
  return int64_t(std::mktime(&tm));
}

std::pair<uint64_t, uint64_t> TodayStartAndEndTime() {
  return DayStartAndEndTime(std::chrono::system_clock::now());
}

std::string GetFilenamePathAt(std::string_view prefix, Time at) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  // A prefix of "/" alone is empty by now and gives /2024/01/05/. The result is only text; no
  // directory is created.
  return fmt::format("{}/{:04}/{:02}/{:02}/", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string GetFilenamePath(std::string_view prefix) {
  return GetFilenamePathAt(prefix, std::chrono::system_clock::now());
}

}  // namespace kiv
