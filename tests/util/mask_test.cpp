/*
 * Pins down how Secrets, AppendSecrets and IsSecretKey treat JSON frames, JSON carried inside a
 * JSON string, and query strings: the value under a secret key becomes *** and the bytes around it
 * stay as they are. Tables fix the key rules by example; sweeps then move keys, single bytes and
 * cut bounds through a range of offsets, because a scan in 16-byte blocks can go wrong at a single
 * alignment. The bounded test takes the unbounded result of Secrets as its reference, so it relies
 * on the tables to show that this result is right.
 */
#include "util/mask.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using kiv::mask::Secrets;

// The expected texts keep the input's layout: blanks around the colon survive, and a number turns
// into a bare ***, which leaves the frame invalid as JSON. The mask has a fixed width, so it does
// not reveal a value's length, but an empty value stays empty. In "a\"b" the value ends at the
// third quote, not at the escaped one.
TEST(MaskSecrets, ValuesOfSecretKeysAreMasked) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"login frame", R"({"action":"login","params":{"username":"admin","password":"Adm1n-pass"}})",
       R"({"action":"login","params":{"username":"admin","password":"***"}})"},
      {"token in a reply", R"({"action":"login","code":0,"data":{"uid":1,"token":"eyJ.a.b"}})",
       R"({"action":"login","code":0,"data":{"uid":1,"token":"***"}})"},
      {"blanks around the colon", R"({"password" :  "x y"})", R"({"password" :  "***"})"},
      {"escaped quote inside the value", R"({"password":"a\"b","n":1})", R"({"password":"***","n":1})"},
      {"params carried as a JSON string",
       R"({"action":"login","params":"{\"username\":\"a\",\"password\":\"secret1\"}"})",
       R"({"action":"login","params":"{\"username\":\"a\",\"password\":\"***\"}"})"},
      {"case and underscores", R"({"Push_Token":"t","jwtSecurity":"s","corpSecret":"c","pwd":"p"})",
       R"({"Push_Token":"***","jwtSecurity":"***","corpSecret":"***","pwd":"***"})"},
      {"installation code", R"({"action":"install","params":{"code":"0a1b2c"}})",
       R"({"action":"install","params":{"code":"***"}})"},
      {"reply codes stay", R"({"action":"install","code":1,"msg":"x"})", R"({"action":"install","code":1,"msg":"x"})"},
      {"a number under a secret key", R"({"password":123456,"p":1})", R"({"password":***,"p":1})"},
      {"cut off by the end of the line", R"({"params":{"password":"Adm1n-pa)", R"({"params":{"password":"***)"},
      {"query parameters", "GET /api/x?t=1&token=abc&sign=f0", "GET /api/x?t=1&token=***&sign=f0"},
      {"nothing secret", R"({"action":"dialog.msg","params":{"text":"my password is long"}})",
       R"({"action":"dialog.msg","params":{"text":"my password is long"}})"},
      {"a key's name as a value", R"({"text":"password","n":"token"})", R"({"text":"password","n":"token"})"},
      {"empty value", R"({"password":""})", R"({"password":""})"},
      {"dotted settings keys", R"({"config":{"mysql.logic.password":"db","redis.store.pwd":"r"}})",
       R"({"config":{"mysql.logic.password":"***","redis.store.pwd":"***"}})"},
      {"plain text", "读取数据出错", "读取数据出错"},
  };
  for (const auto& c : cases) EXPECT_EQ(Secrets(c.in), c.want) << c.name;
}

TEST(MaskSecrets, SecretKeyNames) {
  for (const char* k : {"password", "oldPassword", "new_password", "pwd", "token", "pushToken", "appSecret",
                        "jwtSecurity", "encodingAESKey", "installCode"})
    EXPECT_TRUE(kiv::mask::IsSecretKey(k)) << k;
  // "code" is not a secret key by name, yet Secrets masks "code":"0a1b2c" and leaves "code":1.
  // That key is decided by its value, so IsSecretKey alone does not tell what gets masked.
  for (const char* k : {"username", "code", "text", "sign", "uid", "action"}) EXPECT_FALSE(kiv::mask::IsSecretKey(k)) << k;
}

// The scan jumps between the bytes where a key may start, 16 at a time: every secret part, in
// every spelling the key rules allow, at every offset across such a block, is still found.
TEST(MaskSecrets, EveryPartAtEveryOffset) {
  // "code" fits in this list because v4lue is text; with the number 1 as its JSON value it would
  // be left alone.
  const char* keys[] = {"password", "oldPassword", "new_password", "passwd", "pwd", "user.pwd", "token",
                        "push-token", "appSecret", "jwtSecurity", "encodingAESKey", "apiKey", "install_code",
                        "INSTALLCODE", "code"};
  for (const char* key : keys) {
    // The key's first letter sits at byte 7 + pad of the JSON text (7 to 46) and at byte 11 + pad
    // of the query (11 to 50). Forty offsets in a row cover each position of a 16-byte block at
    // least twice.
    for (size_t pad = 0; pad < 40; ++pad) {
      const std::string lead(pad, 'x');
      const std::string json = "{\"" + lead + "\":1,\"" + key + "\":\"v4lue\",\"n\":2}";
      const std::string jsonWant = "{\"" + lead + "\":1,\"" + key + "\":\"***\",\"n\":2}";
      EXPECT_EQ(Secrets(json), jsonWant) << key << " after " << pad;
      const std::string query = "GET /a" + lead + "?x=1&" + key + "=v4lue&y=2";
      const std::string queryWant = "GET /a" + lead + "?x=1&" + key + "=***&y=2";
      EXPECT_EQ(Secrets(query), queryWant) << key << " after " << pad;
    }
  }
}

// A part counts wherever it occurs in the key, but it must be whole: pwdx is masked, pwx and xpw
// are not. The keys of 100 and more bytes span several blocks, so a limit on key length would show
// here. The last two inputs end on a byte that may start a key, with nothing after it to look at.
TEST(MaskSecrets, NearMissesAndLongKeys) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"parts cut short", R"({"pw":"a","pass":"b","toke":"c","secre":"d","aesk":"e","installcod":"f"})",
       R"({"pw":"a","pass":"b","toke":"c","secre":"d","aesk":"e","installcod":"f"})"},
      {"pw not followed by d", R"({"pwx":"a","xpw":"b","pwdx":"c"})", R"({"pwx":"a","xpw":"b","pwdx":"***"})"},
      {"part at the very end of a long key", "{\"" + std::string(100, 'k') + "token\":\"t\"}",
       "{\"" + std::string(100, 'k') + "token\":\"***\"}"},
      {"long key without a part", "{\"" + std::string(100, 'k') + "\":\"t\"}",
       "{\"" + std::string(100, 'k') + "\":\"t\"}"},
      {"text after a multi-byte character", "{\"名字\":\"张三\",\"password\":\"密码\"}",
       "{\"名字\":\"张三\",\"password\":\"***\"}"},
      {"a lone trigger at the end", "abc&", "abc&"},
      {"quote as the last byte", R"({"password")", R"({"password")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Secrets(c.in), c.want) << c.name;
}

// A key is a run of letters, digits, '_', '-' and '.': every other byte ends it, at every offset
// (the run is classified 16 bytes at a time).
TEST(MaskSecrets, EveryByteValueInsideAKey) {
  for (int b = 0; b < 256; ++b) {
    const char byte = char(b);
    // isalnum gets the int b, not byte: a char may be negative for values from 128 up, and such an
    // argument is undefined behaviour.
    const bool keyByte = std::isalnum(b) || byte == '_' || byte == '-' || byte == '.';
    for (size_t pad = 0; pad < 34; ++pad) {
      // A quote ends the key "a..." (which no colon follows); right after the first quote it
      // opens the key "token".
      const bool masked = keyByte || (byte == '"' && pad == 0);
      // With pad 2, '-' gives the single key aa-token, which is masked. A space gives "aa token",
      // where no quote opens the run before the colon, so the text must stay unchanged.
      const std::string key = std::string(pad, 'a') + byte + "token";
      const std::string in = "{\"" + key + "\":\"v\",\"n\":1}";
      const std::string want = masked ? "{\"" + key + "\":\"***\",\"n\":1}" : in;
      EXPECT_EQ(Secrets(in), want) << "byte " << b << " after " << pad;
    }
  }
}

// Frames whose secrets, escapes and multi-byte characters sit where a cut may fall.
const std::string kFrames[] = {
    R"({"action":"login","params":{"username":"admin","password":"Adm1n-pass"},"n":1})",
    R"({"code":0,"action":"login","data":{"uid":1,"token":"eyJ.a.b","nickname":"客服1"}})",
    R"({"action":"login","params":"{\"username\":\"a\",\"password\":\"secret1\"}"})",
    R"({"password":123456,"pwd":"x","p":1,"code":"0a1b","Push_Token":"t"})",
    "GET /api/x?t=1&token=abc&sign=f0&apiKey=k#frag",
    R"({"text":"see /a?token=abc&x=1","password":"","n":"密码"})",
    R"({"params":{"password":"Adm1n-pa)",
};

// A caller that cuts the masked text lets the scan stop early: up to the cut it gets exactly the
// masked text, at every bound.
TEST(MaskSecrets, BoundedScanKeepsTheTextUpToTheCut) {
  for (const auto& frame : kFrames) {
    const std::string whole = Secrets(frame);
    // Masking can lengthen a text, since a one-byte value becomes three bytes, so the bounds run
    // past frame.size().
    for (size_t max = 0; max <= frame.size() + 2; ++max) {
      // The prefix shows that existing text is kept and that max counts just the appended bytes.
      // It is checked with ASSERT because the erase below would otherwise cut into the result.
      std::string got = "lead ";
      kiv::mask::AppendSecrets(got, frame, max);
      ASSERT_EQ(got.substr(0, 5), "lead ");
      got.erase(0, 5);
      if (whole.size() <= max) {
        EXPECT_EQ(got, whole) << frame << " max " << max;
      } else {
        // A cut result must hold at least max + 1 bytes: with exactly max bytes the caller could
        // not tell it from a text that just fits.
        EXPECT_GT(got.size(), max) << frame << " max " << max;
        // substr stops at the end of whole, so a result longer than whole fails as well.
        EXPECT_EQ(got, whole.substr(0, got.size())) << frame << " max " << max;
      }
    }
  }
}

}  // namespace
