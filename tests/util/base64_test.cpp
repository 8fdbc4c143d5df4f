/*
 * Checks standard Base64 against fixed pairs and over all byte values, then its error text, then
 * the unpadded URL-safe form, which is stricter about its input.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodeDecodeRoundTrip) {
  const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* coded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(kiv::base64::Encode(plain[i]), coded[i]);
    EXPECT_EQ(kiv::base64::Decode(coded[i]), plain[i]);
  }
  // 256 bytes leave one over after 85 groups of three, so padding is covered as well.
  std::string bin;
  for (int i = 0; i < 256; ++i) bin += static_cast<char>(i);
  EXPECT_EQ(kiv::base64::Decode(kiv::base64::Encode(bin)), bin);
  // Line breaks are skipped here, whereas UrlDecode refuses them.
  EXPECT_EQ(kiv::base64::Decode("Zm9v\r\nYmFy"), "foobar");
}

TEST(Base64, MalformedIsRefusedWithPosition) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "Zm9-", "Zg=a", "====", "A"}) {
    std::string err;
    EXPECT_EQ(kiv::base64::Decode(bad, &err), std::nullopt) << bad;
    EXPECT_NE(err.find("illegal base64 data at input byte"), std::string::npos) << bad;
  }
}

TEST(Base64, UrlSafeWithoutPadding) {
  // These bytes split into the six-bit values 62, 63, 62, 63, which the standard alphabet writes
  // as "+/+/".
  EXPECT_EQ(kiv::base64::UrlEncode("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(kiv::base64::UrlEncode("fo"), "Zm8");
  EXPECT_EQ(kiv::base64::UrlDecode("-_-_"), "\xfb\xff\xbf");
  EXPECT_EQ(kiv::base64::UrlDecode("Zm8"), "fo");
  for (const char* bad : {"Zm8=", "+/+/", "Z", "Zm9v\n"}) EXPECT_EQ(kiv::base64::UrlDecode(bad), std::nullopt) << bad;
}

}  // namespace
