/*
 * Checks a request signature, the MD5 of the timestamp text followed by a shared token, against a
 * fixed clock. The signOf helper builds matching signatures, so a row can fail on its timestamp
 * while its signature is right, or the reverse. An empty result means accepted; otherwise the
 * exact message shows which check refused.
 */
#include "http/check_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace std::chrono;
using kiv::http::CheckSignature;
using kiv::http::Md5Hex;

TEST(Md5Hex, KnownValue) { EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e"); }

TEST(CheckSignature, RefusalsInOrder) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  // Passing the time in keeps the 180 and 181 second rows exact, however slowly the test runs.
  const auto now = system_clock::from_time_t(1700000000);
  auto signOf = [&](const std::string& t) { return Md5Hex(t + token); };
  const std::string fresh = "1700000000";
  const std::string old = std::to_string(1700000000 - 181);
  const std::string edge = std::to_string(1700000000 - 180);
  const std::string ahead = std::to_string(1700000000 + 180);
  const std::string future = std::to_string(1700000000 + 181);
  const std::string farFuture = std::to_string(1700000000 + 100000000);
  std::string upper = signOf(fresh);
  // The digest is compared case-sensitively. This row needs a digest with at least one letter, or
  // the upper-case copy would be equal to it.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  struct Case {
    const char* name;
    std::string t, sign;
    bool test;
    std::string want;
  };
  // Rows with sign "x" show that the timestamp is judged first: 9223372036854775807 gives the
  // expired message, not the wrong-signature one. At both 64-bit limits a plain subtraction from
  // now could overflow. Test mode lifts the age limit, but not the zero time refusal.
  const Case cases[] = {
      {"missing t", "", signOf(fresh), false, "无访问权限"},
      {"missing sign", fresh, "", false, "无访问权限"},
      {"non-numeric t", "12a", signOf("12a"), false, "签名参数验证失败"},
      {"fraction t", "1.5", signOf("1.5"), false, "签名参数验证失败"},
      {"overflowing t", "99999999999999999999", "x", false, "签名参数验证失败"},
      {"zero time", "-62135596800", signOf("-62135596800"), true, "签名参数校验失败"},
      {"expired 181 s", old, signOf(old), false, "签名已过期"},
      {"181 s in test mode", old, signOf(old), true, ""},
      {"exactly 180 s", edge, signOf(edge), false, ""},
      {"180 s ahead (clock skew)", ahead, signOf(ahead), false, ""},
      {"181 s ahead", future, signOf(future), false, "签名已过期"},
      {"years ahead: a captured signature never expires", farFuture, signOf(farFuture), false, "签名已过期"},
      {"ahead in test mode", farFuture, signOf(farFuture), true, ""},
      {"very late t does not overflow", "9223372036854775807", "x", false, "签名已过期"},
      {"very old t does not overflow", "-9223372036854775808", "x", false, "签名已过期"},
      {"upper-case sign", fresh, upper, false, "签名验证失败"},
      {"wrong sign", fresh, signOf(fresh + "0"), false, "签名验证失败"},
      {"short sign", fresh, "abc", false, "签名验证失败"},
      {"good sign", fresh, signOf(fresh), false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckSignature(c.t, c.sign, token, c.test, now), c.want) << c.name;
}

}  // namespace
