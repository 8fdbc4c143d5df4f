/*
 * Drives the captcha state behind the password login with hand-made times, so nothing here has to
 * wait. StartCheck stores the boxes and the start time, VerifyClicks judges the dots and updates
 * pending and validated, and PasswordGate turns the result into a refusal text or null. The calls
 * on one HumanCheck build on each other, so their order matters.
 */
#include "app/login/state.h"

#include <gtest/gtest.h>

namespace kiv::app::login {
namespace {

using namespace std::chrono_literals;

// A box's y is its bottom edge: box 0 covers x 10 to 30 and y 30 to 50, so kFirst at (15, 40) lies
// inside it, and kSecond lies inside box 1 in the same way.
const std::map<int, captcha::Box> kBoxes{{0, {10, 50, 20, 20}}, {1, {100, 50, 20, 20}}};
const captcha::Dot kFirst{15, 40}, kSecond{105, 40};
const Time kT0 = Time{} + 1000h;

TEST(HumanCheck, ClicksAndExpiry) {
  struct Step {
    std::vector<captcha::Dot> dots;
    Duration after;  // since the captcha was generated
    CheckReply want;
    bool pendingAfter, validatedAfter;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"right order passes", {{{kFirst, kSecond}, 1s, CheckReply::Ok, false, true}}},
      {"swapped order fails and uses the captcha up",
       {{{kSecond, kFirst}, 1s, CheckReply::Failed4, false, false},
        {{kFirst, kSecond}, 2s, CheckReply::Expired2, false, false}}},
      {"one point too few keeps the captcha",
       {{{kFirst}, 1s, CheckReply::Failed4, true, false}, {{kFirst, kSecond}, 2s, CheckReply::Ok, false, true}}},
      {"a miss clears it", {{{kFirst, {0, 0}}, 1s, CheckReply::Failed4, false, false}}},
      {"at 180 s it has expired", {{{kFirst, kSecond}, 180s, CheckReply::Expired3, true, false}}},
      {"just before 180 s it passes", {{{kFirst, kSecond}, 179s, CheckReply::Ok, false, true}}},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, shared by its steps: the second step shows whether the first
    // one used the captcha up.
    HumanCheck s;
    StartCheck(s, kBoxes, kT0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& st = c.steps[i];
      EXPECT_EQ(VerifyClicks(s, st.dots, kT0 + st.after), st.want) << c.name << " step " << i;
      EXPECT_EQ(s.pending.has_value(), st.pendingAfter) << c.name << " step " << i;
      EXPECT_EQ(s.validated, st.validatedAfter) << c.name << " step " << i;
    }
  }
}

TEST(HumanCheck, NoCaptchaPending) {
  HumanCheck s;
  EXPECT_EQ(VerifyClicks(s, {kFirst}, kT0), CheckReply::Expired2);
}

TEST(HumanCheck, PasswordGate) {
  HumanCheck s;
  EXPECT_STREQ(PasswordGate(s, kT0), "人机验证未通过");
  StartCheck(s, kBoxes, kT0);
  ASSERT_EQ(VerifyClicks(s, {kFirst, kSecond}, kT0 + 1s), CheckReply::Ok);
  EXPECT_EQ(PasswordGate(s, kT0 + 10s), nullptr);
  EXPECT_EQ(PasswordGate(s, kT0 + 100s), nullptr) << "several attempts may use one passed check";
  // The check passed at kT0 + 1s, so exactly 180 s have gone by here.
  EXPECT_STREQ(PasswordGate(s, kT0 + 181s), "人机验证已失效");
  // A new captcha ends the verification.
  StartCheck(s, kBoxes, kT0 + 20s);
  EXPECT_STREQ(PasswordGate(s, kT0 + 21s), "人机验证未通过");
}

}  // namespace
}  // namespace kiv::app::login
