/*
 * Converts bytes to Base64 text and back, three bytes to four symbols at a time, in the standard
 * and the URL-safe alphabet. The URL-safe pair is a thin layer: it translates symbols and padding
 * and leaves the bit work to Encode and Decode. Both directions rest on one alphabet string, from
 * which the reverse table is built at compile time. No state is kept between calls.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace kiv::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  // -1 marks bytes outside the alphabet; zero would not do, as it is the value of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = MakeTable();

}  // namespace

std::string Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte fills two symbols and two leave three: "M" becomes "TQ==".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Decode(std::string_view text, std::string* error) {
  auto fail = [&](size_t at) -> std::optional<std::string> {
    if (error) *error = "illegal base64 data at input byte " + std::to_string(at);
    return std::nullopt;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quad[4];
  int n = 0;
  int pad = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only in the last two places of the final quantum.
      if (n < 2) return fail(i);
      // n is 2 or 3 here, so two or one '=' must follow, with only line breaks between or after
      // them.
      pad = 4 - n;
      int seen = 1;
      size_t j = i + 1;
      for (; j < text.size(); ++j) {
        unsigned char d = static_cast<unsigned char>(text[j]);
        if (d == '\r' || d == '\n') continue;
        if (d != '=' || seen >= pad) return fail(j);
        ++seen;
      }
      // Too few signs, as in "TQ=", are reported at the end of the input, here byte 3.
      if (seen != pad) return fail(text.size());
      break;
    }
    int8_t v = kTable[c];
    if (v < 0) return fail(i);
    quad[n++] = static_cast<uint32_t>(v);
    if (n == 4) {
      uint32_t w = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out += static_cast<char>((w >> 16) & 255);
      out += static_cast<char>((w >> 8) & 255);
      out += static_cast<char>(w & 255);
      n = 0;
    }
  }
  // Without padding, a partly filled group means truncated input. Empty input passes and gives an
  // empty string, not nullopt.
  if (pad == 0) {
    if (n != 0) return fail(text.size());
    return out;
  }
  if (n == 2) {
    uint32_t w = (quad[0] << 18) | (quad[1] << 12);
    out += static_cast<char>((w >> 16) & 255);
  } else {  // n == 3
    uint32_t w = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6);
    out += static_cast<char>((w >> 16) & 255);
    out += static_cast<char>((w >> 8) & 255);
  }
  return out;
}

std::string UrlEncode(std::string_view bytes) {
  std::string out = Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> UrlDecode(std::string_view text) {
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string std;
  std.reserve(text.size() + 2);
  for (char c : text) {
    // These must be refused before translation, since Decode would accept them.
    if (c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n') return std::nullopt;
    std += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // Restores the padding Decode insists on: lengths 2, 3 and 4 get 2, 1 and 0 signs, the outer
  // modulo turning 4 into 0.
  std.append((4 - std.size() % 4) % 4, '=');
  return Decode(std);
}

}  // namespace kiv::base64
