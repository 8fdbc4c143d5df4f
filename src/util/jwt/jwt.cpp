/*
 * Builds and checks three-part login tokens of the form header.payload.signature. Sign encodes the
 * claims and appends an HMAC over the first two parts; Verify splits the token, decodes both JSON
 * parts and recomputes that HMAC over the received text. Claims reach the caller only when the
 * signature and LoginClaims::Valid both pass.
 */
#include "util/jwt/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "util/base64.h"

namespace kiv::jwt {
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

std::string Hmac(std::string_view secret, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  // The MAC is raw bytes that may include zeros, so the length is passed explicitly.
  return std::string(reinterpret_cast<const char*>(mac), len);
}

Result<std::string> DecodeSegment(std::string_view segment, const char* what) {
  auto bytes = base64::UrlDecode(segment);
  if (!bytes) return {Status::Error(std::string("token的") + what + "不是合法的base64url编码"), {}};
  return {Status::Ok(), std::move(*bytes)};
}

}  // namespace

Status LoginClaims::Valid(int64_t nowUnix) const {
  if (UID.empty() || Channel.empty()) return Status::Error("不合法的token");
  // A token still passes in its expiry second: with exp 1000 it is accepted at 1000 and refused at
  // 1001. A missing exp stays 0 and so counts as expired.
  if (Standard.ExpiresAt < nowUnix) return Status::Error("token已过期");
  return Status::Ok();
}

std::string Sign(const LoginClaims& claims, std::string_view secret) {
  std::string signing = base64::UrlEncode(kHeader) + "." + base64::UrlEncode(json::Encode(claims));
  std::string sig = base64::UrlEncode(Hmac(secret, signing));
  return signing + "." + sig;
}

Result<LoginClaims> Verify(std::string_view token, std::string_view secret, int64_t nowUnix) {
  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots are required; "a.b" and "a.b.c.d" are both refused.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return {Status::Error("token格式错误"), {}};
  }
  auto header = DecodeSegment(token.substr(0, dot1), "头部");
  if (!header.ok()) return {header.status, {}};
  struct Header {
    std::string alg;
    KIV_FIELDS(Header, KIV_FIELD(alg, "alg"))
  } head;
  if (auto st = json::Decode(std::string_view(header.value), head); !st.ok()) return {st, {}};
  if (head.alg != "HS256") return {Status::Error("不支持的token签名算法"), {}};
  auto payload = DecodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), "载荷");
  if (!payload.ok()) return {payload.status, {}};
  LoginClaims claims;
  if (auto st = json::Decode(std::string_view(payload.value), claims); !st.ok()) return {st, {}};

  // Kept rather than returned at once, so that a signature failure can replace it below.
  Status verdict = claims.Valid(nowUnix);
  auto given = base64::UrlDecode(token.substr(dot2 + 1));
  std::string want = Hmac(secret, token.substr(0, dot2));
  // Sizes must match first, since CRYPTO_memcmp reads want.size() bytes from both sides. Its
  // running time does not depend on where they differ.
  if (!given || given->size() != want.size() || CRYPTO_memcmp(given->data(), want.data(), want.size()) != 0) {
    verdict = Status::Error("token签名无效");
  }
  if (!verdict.ok()) return {verdict, {}};
  return {Status::Ok(), std::move(claims)};
}

}  // namespace kiv::jwt
