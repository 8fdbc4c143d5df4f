/*
 * Puts a handler behind an MD5 signature made over a timestamp's text and the push token from the
 * configuration. The wrapper takes both values from the query, and the check goes through
 * presence, number syntax, time window and digest in that order, so the first failure decides the
 * message. An empty refusal is what lets the request through.
 */
#include "http/check_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <cstdint>

#include "config/config.h"
#include "protocol/errors.h"

namespace kiv::http {

std::string Md5Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string CheckSignature(std::string_view t, std::string_view sign, std::string_view pushToken,
                           bool isTest, std::chrono::system_clock::time_point now) {
  if (t.empty() || sign.empty()) return "无访问权限";

  // from_chars takes no leading plus, so one is stripped: "+5" reads as 5, while "+-5" is refused
  // below.
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t ts = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ts);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (t.front() == '+' && digits.front() == '-'))
    return "签名参数验证失败";

  // The calendar's zero time.
  if (ts == -62135596800LL) return "签名参数校验失败";

  if (!isTest) {
    using namespace std::chrono;
    // 128 bits, because ts may be any 64-bit number and times 1000000000 it would overflow 64
    // bits.
    __int128 nowNs = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    __int128 tNs = static_cast<__int128>(ts) * 1000000000;
    constexpr __int128 kWindow = static_cast<__int128>(180) * 1000000000;
    if (nowNs - tNs > kWindow) return "签名已过期";
    // A time far ahead would make a captured signature replayable until then: the same window
    // holds in both directions (clocks of the two servers may differ a little).
    if (tNs - nowNs > kWindow) return "签名已过期";
  }

  // The digest covers t as sent, not the parsed number: "5" and "+5" need different signatures.
  std::string want = Md5Hex(std::string(t) + std::string(pushToken));
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  if (sign.size() != want.size() || CRYPTO_memcmp(sign.data(), want.data(), want.size()) != 0)
    return "签名验证失败";
  return {};
}

Handler Signed(Handler next) {
  return [next = std::move(next)](const Request& req, Response& res) {
    auto cfg = config::Get();
    std::string refusal = CheckSignature(req.Query("t"), req.Query("sign"), cfg->PushToken, cfg->IsTest);
    if (!refusal.empty()) {
      return WriteJson(res, protocol::Code(protocol::ErrSys.WithMsg(refusal)));
    }
    next(req, res);
  };
}

}  // namespace kiv::http
