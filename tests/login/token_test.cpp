/*
 * Issues login tokens with GenerateToken and reads them back with ValidToken, both of which follow
 * the configuration in force at the time of the call. UseSecret replaces that configuration for
 * the whole process, so it has to run before the calls it is meant for. This is how a token issued
 * under one secret comes to be checked under another.
 */
#include "app/login/token.h"

#include <gtest/gtest.h>

#include <ctime>

#include "config/config.h"

namespace kiv::app::login {
namespace {

using namespace std::chrono_literals;

void UseSecret(std::string secret, Duration lifetime) {
  config::Config c = config::Defaults();
  c.JwtSecurity = std::move(secret);
  c.JwtLifetime = lifetime;
  config::Set(c);
}

TEST(LoginToken, LifetimeAndSecret) {
  struct Case {
    const char* name;
    Duration lifetime;
    int64_t seconds;
  } cases[] = {{"zero means 48 hours", 0s, 48 * 3600}, {"configured", 90min, 5400}};
  for (const auto& c : cases) {
    UseSecret("s3cret", c.lifetime);
    // The clock is read before and after issuing, so a second that ticks over in between does not
    // fail the test.
    int64_t before = std::time(nullptr);
    auto token = GenerateToken("7", "0123456789abcdef", "customer");
    ASSERT_TRUE(token.ok()) << c.name;
    auto claims = ValidToken(token.value);
    ASSERT_TRUE(claims.ok()) << c.name << ": " << claims.status.message();
    EXPECT_GE(claims.value.Standard.ExpiresAt, before + c.seconds) << c.name;
    EXPECT_LE(claims.value.Standard.ExpiresAt, std::time(nullptr) + c.seconds) << c.name;
    EXPECT_EQ(claims.value.UID, "7");
  }
  // Changing the secret invalidates every token issued before.
  auto old = GenerateToken("7", "x", "customer").value;
  UseSecret("other", 0s);
  EXPECT_EQ(ValidToken(old).status.message(), "token签名无效");
  // Without a secret nothing is issued, and nothing signed with the empty key is accepted.
  UseSecret("", 0s);
  EXPECT_EQ(GenerateToken("7", "x", "customer").status.message(), "JwtSecurity未配置");
  // Signed directly, since GenerateToken refuses without a secret; the expiry lies ahead, so it
  // cannot be the reason for the refusal.
  EXPECT_FALSE(ValidToken(jwt::Sign({"customer", "7", "x", {std::time(nullptr) + 60}}, "")).ok());
}

}  // namespace
}  // namespace kiv::app::login
