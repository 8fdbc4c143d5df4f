#include "util/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

// A service manager often starts us with a soft limit of 1,024 under a far higher hard one: raised
// to the hard one at start, so idle connections cannot use the descriptors up that early.
TEST(RaiseFdLimit, SoftUpToTheHardLimit) {
  rlimit r{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower";
  rlimit low = r;
  low.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  kiv::FdLimit got = kiv::RaiseFdLimit();
  EXPECT_TRUE(got.raised);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, r.rlim_max);
  EXPECT_EQ(got.soft, got.hard);
  EXPECT_FALSE(kiv::RaiseFdLimit().raised) << "nothing left to raise";
}

}  // namespace
