#pragma once

#include <optional>
#include <string>
#include <string_view>

// Standard Base64 (RFC 4648 alphabet, "=" padding).
namespace kiv::base64 {

std::string Encode(std::string_view bytes);

// Strict decoding: padding required, no characters outside the alphabet (line breaks "\r" and "\n"
// are skipped, as mail-style encoders insert them). nullopt on malformed input; *error (when given)
// receives a short description such as "illegal base64 data at input byte 7".
std::optional<std::string> Decode(std::string_view text, std::string* error = nullptr);

// URL-safe alphabet ("-" and "_") without padding, as in JSON Web Tokens. Decoding refuses padding,
// line breaks and characters of the standard alphabet.
std::string UrlEncode(std::string_view bytes);
std::optional<std::string> UrlDecode(std::string_view text);

}  // namespace kiv::base64
