/*
 * Builds salted password digests as hex text and draws the random salts and codes; all hashing
 * goes through one SHA-1 helper.
 */
#include "util/password/password.h"

#include <openssl/evp.h>

#include "util/random.h"

namespace kiv::password {

std::string MakePassword(std::string_view password, std::string_view salt) {
  std::string input;
  input.reserve(salt.size() * 2 + password.size());
  input.append(salt).append(password).append(salt);
  return Sha1Hex(input);
}

std::string Sha1Hex(std::string_view input) {
  // Sized for the largest digest OpenSSL has; len receives the 20 bytes SHA-1 really fills.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so byte 0xAF becomes "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string NewSalt() { return GetRandomString(12); }

std::string NewAuthCode() { return GetRandomString(16); }

}  // namespace kiv::password
