/*
 * Tables of inputs and expected results pin how comma-separated id lists are filtered, stripped
 * and parsed. Further tests cover random hex strings, day bounds and dated upload folders. The day
 * and folder tests build their instants with LocalTime, so they follow the zone of the process.
 */
#include <gtest/gtest.h>

#include "util/ids.h"
#include "util/random.h"
#include "util/time.h"

namespace {

TEST(Ids, FilterStringId) {
  struct Case {
    const char* list;
    uint64_t drop;
    const char* want;
  };
  // Pieces are compared as parsed integers and not as text: with drop 4, "+4,4" leaves nothing,
  // while -1 stays when 1 is dropped.
  const Case cases[] = {
      {"3,x,3,5", 5, "3,3"},  // the bad piece is skipped (and logged)
      {"1,2,3", 2, "1,3"},
      {"5", 5, ""},
      {"", 1, ""},
      {"7,,8", 9, "7,8"},
      {"1, 2", 9, "1"},  // " 2" is not an integer
      {"+4,4", 4, ""},
      {"-1,2", 1, "-1,2"},
  };
  for (const auto& c : cases) EXPECT_EQ(kiv::FilterStringId(c.list, c.drop), c.want) << c.list;
}

TEST(Ids, Strip) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Only digits and commas survive, and a run of commas becomes one, even in front: ",,1" gives
  // ",1".
  const Case cases[] = {
      {"-5", "5"}, {"1, 2,,3", "1,2,3"}, {"a,b", ","}, {",,1", ",1"}, {"", ""}, {"12 34", "1234"},
  };
  for (const auto& c : cases) EXPECT_EQ(kiv::Strip(c.in), c.want) << c.in;
}

TEST(Ids, StringToIntArray) {
  struct Case {
    const char* in;
    std::vector<int64_t> want;
  };
  // A repeated number keeps its first place, the minus sign is lost, and a number too large for
  // int64_t empties the result.
  const Case cases[] = {
      {" 1, 2, 2, 3,, ", {1, 2, 3}},
      {"a,b", {}},
      {"1,007", {}},  // JSON numbers may not start with 0: the whole list fails
      {"", {}},
      {"0", {0}},
      {"3,1,3,2,1", {3, 1, 2}},
      {",,5,,", {5}},
      {"-4,x9", {4, 9}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kiv::StringToIntArray(c.in), c.want) << c.in;
}

TEST(Random, LengthsAreTwiceHalfTheRequest) {
  struct Case {
    size_t n, len;
  };
  // Halving drops the odd one: 39 / 2 = 19, and 19 * 2 = 38, while 1 gives an empty string.
  for (auto c : {Case{0, 0}, Case{1, 0}, Case{8, 8}, Case{16, 16}, Case{32, 32}, Case{39, 38}}) {
    std::string s = kiv::GetRandomString(c.n);
    EXPECT_EQ(s.size(), c.len) << c.n;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  EXPECT_NE(kiv::GetRandomString(32), kiv::GetRandomString(32));
}

std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 leaves mktime to find out whether daylight saving applies; 0 would claim standard time.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(DayBounds, StartIsLocalMidnightAndEndOneDayLater) {
  auto midnight = LocalTime(2024, 3, 15, 0, 0, 0);
  auto [s0, e0] = kiv::DayStartAndEndTime(midnight);
  EXPECT_EQ(s0, static_cast<uint64_t>(std::chrono::system_clock::to_time_t(midnight)));
  EXPECT_EQ(e0, s0 + 86400);
  auto [s1, e1] = kiv::DayStartAndEndTime(LocalTime(2024, 3, 15, 23, 59, 59));
  EXPECT_EQ(s1, s0);
  EXPECT_EQ(e1, e0);
  auto [today, end] = kiv::TodayStartAndEndTime();
  auto now = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_LE(today, now);
  EXPECT_GT(end, now);
}

TEST(FilenamePath, DateFoldersAfterThePrefix) {
  auto at = LocalTime(2024, 3, 15, 9, 30, 0);
  EXPECT_EQ(kiv::GetFilenamePathAt("/uploads/images/", at), "/uploads/images/2024/03/15/");
  // Slashes ending the prefix fold into one.
  EXPECT_EQ(kiv::GetFilenamePathAt("/uploads//", at), "/uploads/2024/03/15/");
  EXPECT_EQ(kiv::GetFilenamePathAt("", at), "/2024/03/15/");
}

}  // namespace
