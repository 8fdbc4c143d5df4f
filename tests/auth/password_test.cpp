/*
 * Pins the password hash to known values, including multi-byte text in both password and salt, and
 * checks that generated salts and auth codes are lowercase hex of 12 and 16 characters.
 */
#include "util/password/password.h"

#include <gtest/gtest.h>

#include <regex>

namespace kiv::password {
namespace {

TEST(Password, HashOfSaltPasswordSalt) {
  // Known values: stored hashes made elsewhere must keep verifying.
  EXPECT_EQ(MakePassword("secret", "abcdef123456"), "e4110137e1493048513be5f9756a9beabaf5e70e");
  EXPECT_EQ(MakePassword("密码", "盐"), "8bdda43f576f494379e1f8ed9e4985761d0af27a");
}

TEST(Password, SaltsAndAuthCodesAreFreshHex) {
  const std::regex salt("[0-9a-f]{12}"), code("[0-9a-f]{16}");
  std::string a = NewSalt(), b = NewSalt();
  EXPECT_TRUE(std::regex_match(a, salt)) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(NewAuthCode(), code));
}

}  // namespace
}  // namespace kiv::password
