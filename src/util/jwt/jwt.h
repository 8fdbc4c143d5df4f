#pragma once
// Login tokens: JWS compact form signed with HMAC-SHA256. Only HS256 is accepted; expiry is ours to check.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/status.h"

namespace kiv::jwt {

struct StandardClaims {
  int64_t ExpiresAt = 0;  // "exp", Unix seconds
  KIV_FIELDS(StandardClaims, KIV_FIELD(ExpiresAt, "exp", kiv::json::OmitEmpty))
};

// The payload: {"Channel", "UID", "AuthCode", "StandardClaims": {"exp"}}.
struct LoginClaims {
  std::string Channel;
  std::string UID;
  std::string AuthCode;
  StandardClaims Standard;
  KIV_FIELDS(LoginClaims, KIV_FIELD(Channel, "Channel"), KIV_FIELD(UID, "UID"), KIV_FIELD(AuthCode, "AuthCode"),
             KIV_FIELD(Standard, "StandardClaims"))

  // The claims check run while parsing.
  Status Valid(int64_t nowUnix) const;
};

// Header {"alg":"HS256","typ":"JWT"}, the claims, and the signature keyed by the secret's bytes.
std::string Sign(const LoginClaims& claims, std::string_view secret);

// Parses and verifies a token. A bad signature is reported in preference to a claims failure.
Result<LoginClaims> Verify(std::string_view token, std::string_view secret, int64_t nowUnix);

}  // namespace kiv::jwt
