/*
 * Turns bytes from OpenSSL's random generator into hex text.
 */
#include "util/random.h"

#include <vector>

#include <openssl/rand.h>

namespace kiv {

std::string GetRandomString(size_t n) {
  size_t bytes = n / 2;
  // A request for 0 or 1 characters ends here, without asking the generator.
  if (bytes == 0) return {};
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace kiv
