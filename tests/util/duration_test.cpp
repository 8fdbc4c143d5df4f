/*
 * Pins the text form of durations in both directions: exact output of FormatDuration, accepted
 * input and exact error messages of ParseDuration, and finally that what one writes the other
 * reads back unchanged. Durations are signed 64-bit counts of nanoseconds, so the limits of that
 * range appear in each direction.
 */
#include <gtest/gtest.h>

#include "util/time.h"

namespace {
using namespace std::chrono_literals;
using kiv::Duration;

struct FormatCase {
  Duration d;
  const char* text;
};

TEST(Duration, FormatsLikeTheTextForm) {
  // Below one second a single unit with decimals is used; from there on hours, minutes and
  // seconds, with zero parts kept after the largest, as in "1h0m0s". INT64_MIN has no positive
  // counterpart, so it cannot simply be negated before printing.
  const FormatCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {1us, "1µs"},
      {300ms, "300ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {35s, "35s"},
      {90s, "1m30s"},
      {10min, "10m0s"},
      {600s, "10m0s"},
      {1h, "1h0m0s"},
      {48h, "48h0m0s"},
      {1h + 1min + 1s + 1ns, "1h1m1.000000001s"},
      {-5s, "-5s"},
      {-1500ns, "-1.5µs"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(kiv::FormatDuration(c.d), c.text) << c.d.count();
}

struct ParseCase {
  const char* text;
  Duration want;
};

TEST(Duration, ParsesTheTextForm) {
  // Units may come in any order, and a bare number passes only when it is zero. The
  // 0.3333333333333333333h case lies a fraction of a nanosecond under 20 minutes, so cutting
  // decimals off would give one nanosecond too few.
  const ParseCase cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12µs", 12us},
      {"12μs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"48h0m0s", 48h},
      {"10m0s", 10min},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto r = kiv::ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
    EXPECT_EQ(r.value, c.want) << c.text;
  }
}

TEST(Duration, RefusesWhatIsNotADuration) {
  struct Case {
    const char* text;
    const char* message;
  };
  // 3000000h is about 1.08e19 ns, beyond the limit of about 9.22e18. The last two cases are both
  // INT64_MAX plus one; that magnitude is accepted only with a minus sign.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"30", "time: missing unit in duration \"30\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
  };
  for (const auto& c : cases) {
    auto r = kiv::ParseDuration(c.text);
    EXPECT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.message) << c.text;
  }
}

TEST(Duration, TextRoundTrips) {
  // For example, 1500 becomes "1.5µs" and must parse to 1500 again.
  for (Duration d : {Duration(0), Duration(1), Duration(1500), Duration(300'000'000), Duration(35'000'000'000),
                     Duration(172'800'000'000'000), Duration(-7'654'321), Duration(INT64_MAX)}) {
    auto r = kiv::ParseDuration(kiv::FormatDuration(d));
    ASSERT_TRUE(r.ok()) << kiv::FormatDuration(d);
    EXPECT_EQ(r.value, d);
  }
}

}  // namespace
