#pragma once
// Login tokens with the running configuration's secret and lifetime.
#include <string>
#include <string_view>

#include "util/jwt/jwt.h"
#include "util/status.h"

namespace kiv::app::login {

// Issues a token; "JwtSecurity未配置" without a secret. A lifetime of 0 means 48 hours.
Result<std::string> GenerateToken(std::string_view uid, std::string_view authCode, std::string_view channel);
// Checks a token against the current secret; a token whose claims or signature fail is refused.
Result<jwt::LoginClaims> ValidToken(std::string_view token);

}  // namespace kiv::app::login
