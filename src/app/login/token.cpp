#include "app/login/token.h"

#include <chrono>

#include "config/config.h"
#include "util/log.h"

namespace kiv::app::login {
namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Result<std::string> GenerateToken(std::string_view uid, std::string_view authCode, std::string_view channel) {
  auto cfg = config::Get();
  if (cfg->JwtSecurity.empty()) return {Status::Error("JwtSecurity未配置"), {}};
  Duration lifetime = cfg->JwtLifetime;
  if (lifetime == Duration::zero()) {
    lifetime = std::chrono::hours(48);
    log::Info("Jwt有效期已设置为48小时");
  }
  jwt::LoginClaims claims;
  claims.Channel = std::string(channel);
  claims.UID = std::string(uid);
  claims.AuthCode = std::string(authCode);
  claims.Standard.ExpiresAt = NowUnix() + std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  return {Status::Ok(), jwt::Sign(claims, cfg->JwtSecurity)};
}

Result<jwt::LoginClaims> ValidToken(std::string_view token) {
  auto cfg = config::Get();
  // Without a secret anyone could sign with the empty key.
  if (cfg->JwtSecurity.empty()) return {Status::Error("JwtSecurity未配置"), {}};
  auto r = jwt::Verify(token, cfg->JwtSecurity, NowUnix());
  if (!r.ok()) return r;
  return r;
}

}  // namespace kiv::app::login
