/*
 * Runs the validators on small records whose KIV_RULES give each checked member a label and a rule
 * list. Validate walks the rules in order, goes into member records, and reports the first failure
 * as a Status whose message is the label followed by the translated text.
 */
#include <gtest/gtest.h>

#include <optional>

#include "util/validate.h"

namespace {

// An empty Email passes, because omitempty ends the checks before required is reached.
struct Account {
  std::string Username;
  std::string Nickname;
  std::string Email;
  KIV_FIELDS(Account, KIV_FIELD(Username, "username"), KIV_FIELD(Nickname, "nickname"), KIV_FIELD(Email, "email"))
  KIV_RULES(KIV_RULE(Username, "用户名", "required"), KIV_RULE(Nickname, "昵称", "required"),
            KIV_RULE(Email, "电子邮件", "omitempty,required"))
};

// required_with and required_without name the other member as declared in C++ (Token, Mail), not
// by its JSON key. Token and Mail have no rule of their own.
struct Save {
  int64_t RoleId = 0;
  Account Acc;
  std::string Password;
  std::string Token;
  std::string Mobile;
  std::string Mail;
  std::optional<Account> Extra;
  KIV_FIELDS(Save, KIV_FIELD(RoleId, "roleId"), KIV_FIELD(Acc, "account"), KIV_FIELD(Password, "password"),
             KIV_FIELD(Token, "token"), KIV_FIELD(Mobile, "mobile"), KIV_FIELD(Mail, "mail"),
             KIV_FIELD(Extra, "extra", kiv::json::OmitEmpty))
  KIV_RULES(KIV_RULE(RoleId, "角色ID", "required"), KIV_RULE(Acc, "账号信息", "required"),
            KIV_RULE(Password, "密码", "required_with=Token"),
            KIV_RULE(Mobile, "手机号", "required_without=Mail"), KIV_RULE(Extra, "附加", "omitempty"))
};

// Mobile has to be set because Mail is empty; Token stays empty, so Password may be empty too.
Save Valid() {
  Save s;
  s.RoleId = 1;
  s.Acc = {"u", "n", ""};
  s.Mobile = "138";
  return s;
}

TEST(Validate, FirstFailingFieldInChinese) {
  kiv::validate::InitTranslator("zh");
  struct Case {
    const char* what;
    void (*change)(Save&);
    const char* message;  // empty: valid
  };
  // An all-zero Acc fails its own required rule and reports the record's label, before the rules
  // inside Account are tried. Extra has just omitempty, yet once present its members are checked,
  // so the empty Nickname is reported.
  const Case cases[] = {
      {"valid", [](Save&) {}, ""},
      {"required integer", [](Save& s) { s.RoleId = 0; }, "角色ID为必填字段"},
      {"required record that is all zero", [](Save& s) { s.Acc = {}; }, "账号信息为必填字段"},
      {"rules of a member record", [](Save& s) { s.Acc.Nickname.clear(); }, "昵称为必填字段"},
      {"first failing field wins", [](Save& s) { s.RoleId = 0; s.Acc.Username.clear(); }, "角色ID为必填字段"},
      {"required_with, other set", [](Save& s) { s.Token = "t"; }, "密码为必填字段"},
      {"required_with, both set", [](Save& s) { s.Token = "t"; s.Password = "p"; }, ""},
      {"required_without, other empty", [](Save& s) { s.Mobile.clear(); }, "手机号为必填字段"},
      {"required_without, other set", [](Save& s) { s.Mobile.clear(); s.Mail = "m"; }, ""},
      {"absent optional record is not checked", [](Save& s) { s.Extra.reset(); }, ""},
      {"present optional record is checked", [](Save& s) { s.Extra = Account{"x", "", ""}; }, "昵称为必填字段"},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh valid record, so a failure comes from that change alone.
    Save s = Valid();
    c.change(s);
    kiv::Status st = kiv::validate::Normal().Validate(s);
    if (*c.message == 0) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.message();
    } else {
      EXPECT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.message(), c.message) << c.what;
    }
  }
}

struct Unknown {
  std::string A;
  KIV_FIELDS(Unknown, KIV_FIELD(A, "a"))
  KIV_RULES(KIV_RULE(A, "甲", "len=3"))
};

TEST(Validate, UnknownRuleIsACheckingError) {
  // "abc" does have length 3, so the failure comes from the rule's name being unknown. The message
  // gives the name without its "=3".
  kiv::Status st = kiv::validate::GinBinding().Validate(Unknown{"abc"});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "未知的校验规则 len");
}

struct NoLabel {
  std::string A;
  KIV_FIELDS(NoLabel, KIV_FIELD(A, "a"))
  KIV_RULES(KIV_RULE(A, "", "required"))
};

TEST(Validate, FieldWithoutLabelHasNoName) {
  // An empty label is not replaced by the member name or the JSON key.
  EXPECT_EQ(kiv::validate::Normal().Validate(NoLabel{}).message(), "为必填字段");
}

}  // namespace
