#pragma once
// Stored credentials: salted SHA-1 hashes and the random salts and codes that go with them.
#include <string>
#include <string_view>

namespace kiv::password {

// SHA-1 of salt + password + salt as 40 lowercase hexadecimal characters.
std::string MakePassword(std::string_view password, std::string_view salt);

// SHA-1 of a text as 40 lowercase hexadecimal characters.
std::string Sha1Hex(std::string_view text);

// 6 random bytes as 12 lowercase hexadecimal characters; empty when the random source fails.
std::string NewSalt();

// 8 random bytes as 16 lowercase hexadecimal characters (the code carried in a login token).
std::string NewAuthCode();

}  // namespace kiv::password
