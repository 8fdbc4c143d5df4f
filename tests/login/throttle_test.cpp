// The login's guards on their own: the back-off after failed passwords, the captcha rate per
// address and the captcha slots of the process.
#include "app/login/throttle.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kiv::app::login {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Time is passed in to every call, so waits of minutes are tested at once. Fail returns the
// running count for the key, and Wait tells how long that key is still held back.
TEST(LoginBackoff, FiveFreeFailuresThenDoublingFromOneSecondToFiveMinutes) {
  Backoff b;
  SteadyTime t0{};
  SteadyTime t = t0 + 1h;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(b.Fail("alice", t), i);
    EXPECT_EQ(b.Wait("alice", t), 0ms) << i << " failures";
  }
  b.Fail("alice", t);
  EXPECT_EQ(b.Wait("alice", t), milliseconds(1s)) << "after the fifth failure";
  EXPECT_EQ(b.Wait("alice", t + 400ms), 600ms);
  EXPECT_EQ(b.Wait("alice", t + 1s), 0ms);
  EXPECT_EQ(b.Wait("bob", t), 0ms) << "keys are separate";
  // Failures 6 to 15: the wait is 2^(n-5) seconds, so the 13th gives 256 s, and the 14th would
  // give 512 s but stops at 300 s.
  const milliseconds want[] = {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  for (auto w : want) {
    // The failures come one second apart, mostly inside the running wait. They still count, and
    // the wait is measured anew from the latest one.
    t += 1s;
    b.Fail("alice", t);
    EXPECT_EQ(b.Wait("alice", t), w);
  }
  b.Clear("alice");
  EXPECT_EQ(b.Wait("alice", t), 0ms) << "a success clears the key";
  // A key quiet for long starts afresh.
  for (int i = 0; i < 6; ++i) b.Fail("carl", t);
  EXPECT_GT(b.Wait("carl", t), 0ms);
  EXPECT_EQ(b.Fail("carl", t + 1h), 1);
}

TEST(LoginBackoff, StaleEntriesAreForgotten) {
  Backoff b;
  SteadyTime t = SteadyTime{} + 1h;
  for (int i = 0; i < 5000; ++i) b.Fail("addr" + std::to_string(i), t);
  // One failure an hour later must sweep out old keys; if nothing were dropped, Size would be
  // 5001.
  b.Fail("late", t + 1h);
  EXPECT_LT(b.Size(), 5000u);
}

TEST(CaptchaRate, BurstOfTheRateThenRefilledOverTime) {
  RatePerKey r;
  SteadyTime t = SteadyTime{} + 1h;
  // The rate is per minute: 20 can be taken at once, and then one returns every 60 / 20 = 3
  // seconds.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(r.Take("10.0.0.1", 20, t)) << i;
  EXPECT_FALSE(r.Take("10.0.0.1", 20, t));
  EXPECT_TRUE(r.Take("10.0.0.2", 20, t)) << "another address has its own budget";
  EXPECT_FALSE(r.Take("10.0.0.1", 20, t + 2s)) << "one comes back every 3 seconds";
  EXPECT_TRUE(r.Take("10.0.0.1", 20, t + 3s));
  EXPECT_FALSE(r.Take("10.0.0.1", 20, t + 3s));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(r.Take("10.0.0.1", 20, t + 4min)) << "a full bucket after a minute";
}

TEST(CaptchaSlot, AFewAtOnceInTheProcess) {
  // The slots are held through pointers so that a single one can be released later; a CaptchaSlot
  // keeps its place until it is destroyed.
  std::vector<std::unique_ptr<CaptchaSlot>> held;
  for (size_t i = 0; i < CaptchaConcurrency(); ++i) {
    held.push_back(std::make_unique<CaptchaSlot>());
    EXPECT_TRUE(held.back()->ok()) << i;
  }
  {
    CaptchaSlot over;
    EXPECT_FALSE(over.ok()) << "the process draws at most " << CaptchaConcurrency() << " at once";
  }
  // Destroying one holder frees one place, which the next slot then takes.
  held.pop_back();
  CaptchaSlot now;
  EXPECT_TRUE(now.ok()) << "a released slot is free again";
}

}  // namespace
}  // namespace kiv::app::login
