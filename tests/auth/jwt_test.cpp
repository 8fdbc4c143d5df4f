/*
 * Covers signing and verifying of login tokens: the exact signed text, a round trip, the refusals
 * and the expiry limit. The current time is passed to Verify as a fixed value and expiries are
 * offsets from it, so no result depends on the clock.
 */
#include "util/jwt/jwt.h"

#include <gtest/gtest.h>

#include "util/base64.h"

namespace kiv::jwt {
namespace {

constexpr int64_t kNow = 1'700'000'000;

LoginClaims Claims(int64_t exp) { return {"customer", "7", "0123456789abcdef", {exp}}; }

TEST(Jwt, SignsTheExactCompactForm) {
  // Header, payload with nested StandardClaims.exp, and HMAC-SHA256 signature.
  EXPECT_EQ(Sign(Claims(4102444800), "k3y"),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJDaGFubmVsIjoiY3VzdG9tZXIiLCJVSUQiOiI3IiwiQXV0aENvZGUiOiIwMTIzNDU2Nzg5YWJjZGVmIiwiU3RhbmRhcmRDbGFp"
            "bXMiOnsiZXhwIjo0MTAyNDQ0ODAwfX0.N8myqy4UcOJjrA5303JfwXb9227bs1OwiVgtFuee2vg");
}

TEST(Jwt, RoundTrip) {
  auto r = Verify(Sign(Claims(kNow + 60), "s"), "s", kNow);
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_EQ(r.value.UID, "7");
  EXPECT_EQ(r.value.Channel, "customer");
  EXPECT_EQ(r.value.AuthCode, "0123456789abcdef");
  EXPECT_EQ(r.value.Standard.ExpiresAt, kNow + 60);
}

// Encodes one handwritten segment, so a case can carry a header or payload that Sign would not
// produce.
std::string Part(std::string_view json) { return base64::UrlEncode(json); }

TEST(Jwt, Refusals) {
  const std::string good = Sign(Claims(kNow + 60), "s");
  // The payload lies between the first and last dot: in "aa.bbb.cc" these are at 2 and 6, giving
  // start 3 and length 3.
  const std::string body = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  // The trailing dot leaves an empty third segment, so the token passes the segment count and
  // fails on its algorithm.
  const std::string none = Part(R"({"alg":"none","typ":"JWT"})") + "." + body + ".";
  const std::string hs384 = Part(R"({"alg":"HS384","typ":"JWT"})") + "." + body + "." + good.substr(good.rfind('.') + 1);
  std::string tampered = good;
  // Flips the lowest bit of the payload's third character, 'J' to 'K'. That is still a base64url
  // letter, but the signature no longer matches.
  tampered[good.find('.') + 3] ^= 1;
  struct Case {
    const char* name;
    std::string token;
    std::string secret;
    // Null accepts any non-empty message, for tokens where the test leaves open which check
    // refuses first.
    const char* message;
  } cases[] = {
      {"other key", good, "t", "token签名无效"},
      {"tampered payload", tampered, "s", nullptr},
      {"alg none", none, "s", "不支持的token签名算法"},
      {"alg HS384", hs384, "s", "不支持的token签名算法"},
      {"two segments", "a.b", "s", "token格式错误"},
      {"four segments", good + ".x", "s", "token格式错误"},
      {"garbage header", "%%%." + body + ".x", "s", nullptr},
      {"expired", Sign(Claims(kNow - 1), "s"), "s", "token已过期"},
      {"expired and bad signature", Sign(Claims(kNow - 1), "t"), "s", "token签名无效"},
      {"no uid", Sign({"customer", "", "x", {kNow + 60}}, "s"), "s", "不合法的token"},
      {"no channel", Sign({"", "7", "x", {kNow + 60}}, "s"), "s", "不合法的token"},
      {"uid not text", Part(R"({"alg":"HS256","typ":"JWT"})") + "." + Part(R"({"UID":7})") + ".x", "s", nullptr},
  };
  // The token that is both expired and wrongly signed must report the signature, which fixes the
  // order: signature before expiry.
  for (const auto& c : cases) {
    auto r = Verify(c.token, c.secret, kNow);
    EXPECT_FALSE(r.ok()) << c.name;
    if (c.message) {
      EXPECT_EQ(r.status.message(), c.message) << c.name;
    } else {
      EXPECT_FALSE(r.status.message().empty()) << c.name;
    }
  }
}

// With the expired case at kNow - 1, this pins the limit to the second: a token is valid while exp
// >= now.
TEST(Jwt, ExpiryIsInclusiveOfNow) {
  EXPECT_TRUE(Verify(Sign(Claims(kNow), "s"), "s", kNow).ok());
}

}  // namespace
}  // namespace kiv::jwt
