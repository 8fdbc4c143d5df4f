// A login token presented by anyone who connects: it verifies only with a valid HS256 signature and
// valid claims, and a token we signed verifies to the claims it carries.
#include "fuzz.h"
#include "util/jwt/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kSecret = "fuzz-secret-0123456789abcdef";
  constexpr int64_t kNow = 1'800'000'000;
  std::string_view text = kiv::fuzz::Text(data, size);

  auto v = kiv::jwt::Verify(text, kSecret, kNow);
  if (v.ok()) {
    KIV_FUZZ_CHECK(v.value.Valid(kNow).ok(), std::string(text));
    KIV_FUZZ_CHECK(!kiv::jwt::Verify(text, "another secret", kNow).ok(), std::string(text));
  }

  // The input's lines as claims: signed by us, they verify to the same claims; with another secret
  // they never do. (Texts that are not UTF-8 are written with U+FFFD, as every JSON text is.)
  auto parts = kiv::fuzz::Split(text, 4);
  for (auto p : parts)
    if (!kiv::fuzz::ValidUtf8(p)) return 0;
  kiv::jwt::LoginClaims c;
  c.Channel = std::string(parts[0]);
  c.UID = std::string(parts[1]);
  c.AuthCode = std::string(parts[2]);
  c.Standard.ExpiresAt = kNow + int64_t(parts[3].size()) - 8;
  std::string token = kiv::jwt::Sign(c, kSecret);
  auto back = kiv::jwt::Verify(token, kSecret, kNow);
  KIV_FUZZ_CHECK(back.ok() == c.Valid(kNow).ok(), token + " " + back.status.message());
  if (back.ok()) {
    KIV_FUZZ_CHECK(back.value.Channel == c.Channel && back.value.UID == c.UID && back.value.AuthCode == c.AuthCode &&
                       back.value.Standard.ExpiresAt == c.Standard.ExpiresAt,
                   token);
  }
  KIV_FUZZ_CHECK(!kiv::jwt::Verify(token, "another secret", kNow).ok(), token);
  return 0;
}
