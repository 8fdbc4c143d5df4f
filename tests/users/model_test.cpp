// Users, contacts and tickets through their models, on a SQLite file and on the test MariaDB.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "model/accounts/accounts.h"
#include "model/contacts/contacts.h"
#include "model/tickets/tickets.h"
#include "model/users/users.h"
#include "storage/sql/query.h"
#include "support/holder_db.h"
#include "util/json.h"
#include "util/time.h"

namespace kiv {
namespace {

namespace users = model::users;
namespace contacts = model::contacts;
namespace tickets = model::tickets;
using testing::DbBackend;
using namespace tables;

// Seconds cut to 32 bits, the width of the time fields the tests compare with or fill from it.
uint32_t Now() { return uint32_t(std::time(nullptr)); }

// Runs each test below once per backend. The model calls take no connection argument, so they
// depend on db_ having been opened first. Several tests count whole tables or expect small ids, so
// they need tables that start out empty.
class ModelTest : public ::testing::TestWithParam<DbBackend> {
 protected:
  void SetUp() override {
    std::string skip;
    // Open failing with a reason means the backend is not available and the test is skipped;
    // failing without one is a real failure. Either way the test body does not run, but GoogleTest
    // still calls TearDown, so Close also follows a failed Open.
    if (!db_.Open(GetParam(), "kiv_test_users", &skip)) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL();
    }
  }
  void TearDown() override { db_.Close(); }

  // A normal user inserted as it is (no merging), for fixtures.
  uint32_t User(Users u) {
    // Scope 0 stands for "not given" here, so a fixture that wants an agent sets ScopeSysUser
    // itself.
    if (u.Scope == 0) u.Scope = ScopeNormalUser;
    EXPECT_TRUE(sql::Insert(u).ok());
    // The uid was filled in by Insert on this function's own copy. The caller's record keeps its
    // old Uid, so callers must use the return value.
    return u.Uid;
  }
  uint32_t Agent(const std::string& name, const std::string& phone) {
    model::accounts::ManagerAccountData form;
    form.Username = name;
    form.Password = "pw-" + name;
    form.Nickname = "nick " + name;
    form.PhoneNumber = phone;
    form.AvatarRid = 1;
    // Goes through the account model instead of a plain insert, so that the manager row and its
    // system user both exist. The uid is then read back by username.
    EXPECT_TRUE(model::accounts::SaveManagerUser(0, form).ok());
    return model::accounts::GetManagerInfoByUsername(name).value.Manager.Uid;
  }
  static Users Read(uint32_t uid) {
    Users u;
    (void)sql::Model<Users>().Where("uid = ?", uid).First(u);
    return u;
  }
  // Takes the bare table name. Raw SQL has to put db_.prefix() in front itself, as the DROP TABLE
  // further down does.
  static int64_t CountOf(const char* table) { return sql::Table(table).Count().value; }

  testing::HolderDb db_;
};

// ---- users -------------------------------------------------------------------------------------

TEST_P(ModelTest, PatternsOfTheIdentityFields) {
  // Each row pairs a check with one value, and most refused values sit just past a limit. The 33
  // letters before "@bc.com" make 40 characters in total, so there it is the local part that is
  // too long; the last row keeps that part at 32 and reaches 32 + 1 + 28 + 4 = 65.
  struct Case {
    Status (*check)(std::string_view);
    std::string value;
    bool ok;
  } cases[] = {
      {users::CheckPhoneNumber, "13800138000", true},
      {users::CheckPhoneNumber, "12800138000", false},   // second digit 2
      {users::CheckPhoneNumber, "1380013800", false},    // ten digits
      {users::CheckPhoneNumber, "138001380001", false},  // twelve
      {users::CheckPhoneNumber, "1380013800a", false},
      {users::CheckQq, "ab12345", true},                 // five digits anywhere
      {users::CheckQq, "1234", false},
      {users::CheckQq, "12345678901234567", false},      // longer than the column
      {users::CheckWx, "abcde", false},                  // a letter and four more
      {users::CheckWx, "abcdef", true},
      {users::CheckWx, "a-b_c9", true},
      {users::CheckWx, "1abcdef", false},
      {users::CheckWx, std::string(32, 'w'), true},
      {users::CheckWx, std::string(33, 'w'), false},     // longer than the column
      {users::CheckEmail, "a@bc.com", true},
      {users::CheckEmail, "x.y-z_1@mail.example.cn", true},
      {users::CheckEmail, "a@b.com", false},             // a one-character label
      {users::CheckEmail, "A@bc.com", false},            // upper case
      {users::CheckEmail, "a@bc", false},
      {users::CheckEmail, "a@bc.comcn", false},          // top level of five letters
      {users::CheckEmail, "a@b@c.com", false},
      {users::CheckEmail, "a@aa.bb.cc.dd.ee.com", false},  // five labels
      {users::CheckEmail, "a@aa.bb.cc.dd.com", true},
      {users::CheckEmail, std::string(33, 'a') + "@bc.com", false},
      {users::CheckEmail, std::string(32, 'a') + "@" + std::string(28, 'b') + ".com", false},  // 65 characters
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.value).ok(), c.ok) << c.value;
  // The message depends on the field and not on what is wrong with the value, so one bad value per
  // check is enough.
  EXPECT_EQ(users::CheckPhoneNumber("1").message(), "手机号格式验证失败");
  EXPECT_EQ(users::CheckEmail("x").message(), "请输入正确的电子邮件");
  EXPECT_EQ(users::CheckQq("x").message(), "请输入正确的QQ号");
  EXPECT_EQ(users::CheckWx("x").message(), "请输入正确的微信号");

  // The nested quantifier of the WeChat pattern would backtrack for ever on this; the check is linear.
  std::string wx = "a" + std::string(10000, '_') + "!";
  // A steady clock is used because a change of the system time must not affect the measured span.
  // The value has 10002 characters and fails at its last one, so the whole text has to be read.
  auto start = std::chrono::steady_clock::now();
  Users u;
  u.Wx = wx;
  // Timed through Save, not CheckWx, so that a slow check anywhere on the saving path would show
  // as well.
  EXPECT_EQ(users::Save(u).message(), "请输入正确的微信号");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_P(ModelTest, SaveMergesIdentities) {
  Users a;
  a.PhoneNumber = "13800000001";
  a.Nickname = "A";
  // Inserted directly because Save would merge. The two rows must exist separately before the
  // merge is tested.
  uint32_t ua = User(a);
  Users b;
  b.Email = "bb@bb.com";
  b.Nickname = "B";
  b.RealName = "Bee";
  b.Qq = "1234567";
  uint32_t ub = User(b);

  // Only A's mobile number: A, nothing else filled in.
  Users only;
  only.PhoneNumber = "13800000001";
  // Save works on the caller's record: it finds the row by the mobile number and fills Uid and the
  // stored fields back in.
  ASSERT_TRUE(users::Save(only).ok());
  EXPECT_EQ(only.Uid, ua);
  EXPECT_EQ(only.Nickname, "A");
  EXPECT_EQ(only.Email, "");

  // A's mobile and B's e-mail: A, taking B's data only where A has none.
  Users both;
  both.PhoneNumber = "13800000001";
  both.Email = "bb@bb.com";
  // The mobile number outranks the e-mail, so A is the target. A keeps its nickname "A", while
  // real name, e-mail and QQ are empty there and come from B.
  ASSERT_TRUE(users::Save(both).ok());
  EXPECT_EQ(both.Uid, ua);
  Users stored = Read(ua);
  EXPECT_EQ(stored.Nickname, "A");
  EXPECT_EQ(stored.RealName, "Bee");
  EXPECT_EQ(stored.Email, "bb@bb.com");
  EXPECT_EQ(stored.Qq, "1234567");
  // Merging copies and does not move: B's row remains, so the same e-mail is now stored in two
  // rows.
  EXPECT_EQ(Read(ub).Nickname, "B") << "B stays as it was";

  // A value equal to the found user's is not validated again (the stored QQ passes anyway);
  // a new identity inserts a row with its creation time.
  Users fresh;
  fresh.Wx = "wechat01";
  fresh.Scope = ScopeNormalUser;
  ASSERT_TRUE(users::Save(fresh).ok());
  EXPECT_NE(fresh.Uid, 0u);
  EXPECT_NE(fresh.Uid, ua);
  // The creation time was not set above, so a positive value shows that Save supplied it on
  // insert.
  EXPECT_GT(Read(fresh.Uid).CreatedAt, 0);

  // Business id first, newest row of that id.
  Users biz;
  // A business id alone is enough of an identity to insert a row; no phone, e-mail, QQ or WeChat
  // id is needed.
  biz.BusinessUid = "site-7";
  ASSERT_TRUE(users::Save(biz).ok());
  Users again;
  again.BusinessUid = "site-7";
  again.Nickname = "named";
  // The second save finds the first row by its business id and updates it, which is why the
  // nickname appears under the old uid.
  ASSERT_TRUE(users::Save(again).ok());
  EXPECT_EQ(again.Uid, biz.Uid);
  EXPECT_EQ(Read(biz.Uid).Nickname, "named");

  Users none;
  // A nickname does not identify anybody, so Save refuses instead of inserting a row that could
  // not be found again.
  none.Nickname = "nobody";
  EXPECT_EQ(users::Save(none).message(), "请添加联系方式");
  Users bad;
  bad.PhoneNumber = "12800138000";
  EXPECT_EQ(users::Save(bad).message(), "手机号格式验证失败");
  Users longName;
  // The phone number is valid so that the nickname is the one thing left to refuse: 129 characters
  // against a limit of 128.
  longName.PhoneNumber = "13800000009";
  longName.Nickname = std::string(129, 'n');
  EXPECT_EQ(users::Save(longName).message(), "昵称不能超过128个字符");
  Users ghost;
  // A given uid has to exist. Save reports the missing user and does not fall back to inserting
  // one, although the phone number is valid.
  ghost.Uid = 999999;
  ghost.PhoneNumber = "13800000010";
  EXPECT_EQ(users::Save(ghost).message(), "获取用户信息失败");
}

TEST_P(ModelTest, SaveKeepsScopeAndSaveAccountKeepsOffAgents) {
  uint32_t agent = Agent("alice", "13900000001");
  ASSERT_NE(agent, 0u);
  // A contact typed with an agent's mobile number merges, but the agent's row stays a system user.
  Users typed;
  typed.PhoneNumber = "13900000001";
  typed.Scope = ScopeNormalUser;
  // Save succeeds for an agent's number, but the requested normal scope is ignored. Otherwise
  // typing in a contact could turn an agent into an ordinary user.
  ASSERT_TRUE(users::Save(typed).ok());
  EXPECT_EQ(typed.Uid, agent);
  EXPECT_EQ(Read(agent).Scope, ScopeSysUser);
  EXPECT_EQ(typed.Scope, ScopeSysUser) << "the record shows the stored scope";

  // The robot's bind step never writes an agent's row.
  DialogRecords rec;
  // A dialog record of the visitor must exist first, because a successful SaveAccount writes the
  // user's uid into it, as checked below.
  rec.VisitorId = "visitor-1";
  rec.DialogId = "d1";
  rec.SessionId = "s1";
  rec.StartUser = json::Raw{"{}"};
  ASSERT_TRUE(sql::Insert(rec).ok());
  // Unlike Save, which merges into an agent's row, SaveAccount refuses when the account belongs to
  // one.
  auto refused = users::SaveAccount("phone_number", "13900000001", "visitor-1");
  EXPECT_EQ(refused.message(), "创建联系人失败");
  EXPECT_EQ(Read(agent).Nickname, "nick alice");

  auto bound = users::SaveAccount("email", "vv@vv.com", "visitor-1");
  ASSERT_TRUE(bound.ok()) << bound.message();
  EXPECT_EQ(Read(bound.value).Scope, ScopeNormalUser);
  DialogRecords back;
  ASSERT_TRUE(sql::Model<DialogRecords>().Where("visitor_id = ?", "visitor-1").First(back).ok());
  // Binding has a second effect besides the user row: the visitor's dialog record now points to
  // that user.
  EXPECT_EQ(back.Uid, bound.value);
  // The same account again is the same user.
  EXPECT_EQ(users::SaveAccount("email", "vv@vv.com", "visitor-2").value, bound.value);
  EXPECT_EQ(users::SaveAccount("fax", "1", "v").message(), "不支持的账号类型");
  EXPECT_EQ(users::SaveAccount("qq", "12", "v").message(), "请输入正确的QQ号");

  // A system user needs no contact detail: a nickname alone is refused by Save but accepted here,
  // and SaveSysUser sets the scope itself.
  Users robot;
  robot.Nickname = "robot";
  ASSERT_TRUE(users::SaveSysUser(robot).ok());
  EXPECT_EQ(Read(robot.Uid).Scope, ScopeSysUser);
}

TEST_P(ModelTest, ReadFailuresInSaveAreReported) {
  Users u;
  u.PhoneNumber = "13800000001";
  User(u);
  // Dropping the table makes the lookup inside Save fail. The raw statement needs the full
  // prefixed name.
  ASSERT_TRUE(sql::DB().Exec("DROP TABLE " + db_.prefix() + "users").status.ok());
  Users again;
  again.PhoneNumber = "13800000001";
  Status st = users::Save(again);
  EXPECT_FALSE(st.ok());
  // The error must not be the one for a record without contact details, since this record has a
  // phone number; a failed read is not the same as having nothing to search by.
  EXPECT_NE(st.message(), "请添加联系方式");
}

TEST_P(ModelTest, FindByKeywordsAndScope) {
  // Builds a user from the searchable columns; an empty string leaves that column without a match.
  auto add = [&](const char* phone, const char* qq, const char* email, const char* wx, Scope scope) {
    Users u;
    u.PhoneNumber = phone;
    u.Qq = qq;
    u.Email = email;
    u.Wx = wx;
    u.Scope = scope;
    return User(u);
  };
  uint32_t p138 = add("13812345678", "", "", "", ScopeNormalUser);
  uint32_t q138 = add("", "1389999", "", "", ScopeNormalUser);
  add("13912345678", "2138000", "", "", ScopeNormalUser);  // 138 only inside: no prefix match
  uint32_t mail = add("", "", "abc@x.com", "", ScopeNormalUser);
  uint32_t wx = add("", "", "", "abcdefg", ScopeNormalUser);
  add("13800000000", "", "abd@x.com", "", ScopeSysUser);  // an agent: never listed

  auto uids = [](const std::vector<UsersAvatarAndChannel>& rows) {
    std::vector<uint32_t> v;
    for (const auto& r : rows) v.push_back(r.User.Uid);
    return v;
  };
  int64_t count = 0;
  // Matches one user by phone prefix and one by QQ prefix. The agent's 13800000000 also starts
  // with 138 but its scope keeps it out of both count and rows.
  auto rows = users::Find(1, 10, "138", count);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(uids(rows), (std::vector<uint32_t>{q138, p138})) << "newest first";
  rows = users::Find(1, 10, "ab", count);
  EXPECT_EQ(uids(rows), (std::vector<uint32_t>{wx, mail}));
  EXPECT_EQ(uids(users::Find(1, 10, "AB", count)), (std::vector<uint32_t>{wx, mail})) << "either case";
  EXPECT_EQ(uids(users::Find(1, 10, "abc@", count)), (std::vector<uint32_t>{mail}));
  EXPECT_EQ(uids(users::Find(1, 10, "a%g", count)), (std::vector<uint32_t>{wx})) << "as LIKE reads it";
  EXPECT_TRUE(users::Find(1, 10, "bc", count).empty()) << "a prefix, not a part";
  // The fourth user inserted has uid 4 in a new table. No phone number or QQ above starts with 4,
  // so the match can come only from the uid.
  rows = users::Find(1, 10, std::to_string(mail), count);
  EXPECT_EQ(uids(rows), (std::vector<uint32_t>{mail})) << "a number is a uid too";
  // An empty keyword means no filter besides the scope: six users were added, and without the
  // agent five remain.
  rows = users::Find(1, 10, "", count);
  EXPECT_EQ(count, 5);
  // Page 2 of size 2 covers the third and fourth of the five users, so it is full.
  rows = users::Find(2, 2, "", count);
  EXPECT_EQ(rows.size(), 2u);

  auto byUid = users::GetUserByUid(mail);
  ASSERT_TRUE(byUid.ok());
  EXPECT_EQ(byUid.value.User.Email, "abc@x.com");
  // Uid 0 is an error, unlike the uid of a deleted user further down, which yields an empty record
  // with Uid 0.
  EXPECT_EQ(users::GetUserByUid(0).message(), "获取用户信息失败");
  // Unknown uids are left out without an error, so the result can be shorter than the list passed
  // in: three asked for, two returned.
  EXPECT_EQ(users::GetByUidList({mail, wx, 4242}).size(), 2u);
  EXPECT_TRUE(users::GetByUidList({}).empty());
  Users gone;
  // Delete needs just the uid; the remaining fields of the record stay at their defaults.
  gone.Uid = mail;
  ASSERT_TRUE(users::Delete(gone).ok());
  EXPECT_EQ(users::GetUserByUid(mail).value.User.Uid, 0u);
}

// A keyword matching one user in several columns (phone and qq, uid and phone): counted and listed
// once, and every page of one row takes the next user in uid order.
TEST_P(ModelTest, KeywordOfSeveralColumnsListsEachUserOnce) {
  Users byUid;
  // The uid is set by hand so that keyword 138 matches it as a number as well as the phone prefix.
  // It is inserted first because auto-increment goes on above it, which makes it the lowest uid of
  // the four.
  byUid.Uid = 138;
  byUid.PhoneNumber = "13800002222";  // the uid and the phone
  uint32_t uid138 = User(byUid);
  Users u;
  u.PhoneNumber = "13800001111";
  u.Qq = "1380000";
  uint32_t both = User(u);
  u = Users{};
  u.Qq = "13899";
  uint32_t qq = User(u);
  u = Users{};
  u.PhoneNumber = "13812345678";
  uint32_t phone = User(u);
  const std::vector<uint32_t> all{phone, qq, both, uid138};  // uid order, highest first

  int64_t count = 0;
  std::vector<uint32_t> paged;
  // Runs one page past the end. Four matches on pages of one row leave page 5 empty, and its count
  // must still be 4; a user repeated or passed over on another page would change the collected
  // list.
  for (int64_t page = 1; page <= 5; ++page) {
    auto rows = users::Find(page, 1, "138", count);
    EXPECT_EQ(count, 4) << "page " << page;
    for (const auto& r : rows) paged.push_back(r.User.Uid);
  }
  EXPECT_EQ(paged, all);
  // Page 2 of size 3 skips three of the four matches and leaves the lowest uid.
  auto rows = users::Find(2, 3, "138", count);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].User.Uid, uid138);
}

// ---- contacts ----------------------------------------------------------------------------------

TEST_P(ModelTest, ContactListKeys) {
  uint32_t me = Agent("alice", "13900000001");
  uint32_t other = Agent("bob", "13900000002");
  // The boundaries are taken once and used for the fixtures, so that they lie exactly on, or one
  // second beyond, the edges of today.
  auto [midnight, next] = TodayStartAndEndTime();
  struct Fixture {
    const char* phone;
    uint32_t owner;
    ContactsFollow follow;
    uint64_t nextContact;
  } fixtures[] = {
      {"13800000001", me, ContactsWasFollow, next},          // to be contacted: exactly the next midnight
      {"13800000002", me, ContactsUnFollow, midnight},       // and exactly today's midnight
      {"13800000003", me, ContactsUnFollow, next + 1},       // tomorrow
      {"13800000004", me, ContactsWasFollow, midnight - 1},  // yesterday
      {"13800000005", other, ContactsWasFollow, next},       // someone else's
  };
  std::vector<uint32_t> ids;
  for (const auto& f : fixtures) {
    Users u;
    u.PhoneNumber = f.phone;
    Contacts c;
    // The user row must come first, since the contact refers to it by uid.
    c.ContactUid = User(u);
    c.OwnUid = c.CreateUid = f.owner;
    c.IsFollow = f.follow;
    c.NextContactTime = uint32_t(f.nextContact);
    ASSERT_TRUE(contacts::SaveContact(c).ok());
    // SaveContact has filled in the new id. Later checks refer to contacts by their position in
    // the fixture table: ids[0] is the first fixture, ids[3] yesterday's.
    ids.push_back(c.ContactId);
  }
  auto list = [&](const char* key, const char* kw = "") {
    auto r = contacts::ContactList(me, key, kw, 1, 10);
    EXPECT_TRUE(r.ok()) << key;
    std::vector<uint32_t> v;
    for (const auto& i : r.value.rows) {
      EXPECT_FALSE(i.IsColleague);
      // Contact may be empty, so it is tested before use; a 0 in the list would then fail the
      // comparison instead of crashing the test.
      v.push_back(i.Contact ? i.Contact->ContactId : 0);
    }
    return v;
  };
  // Ordered by next contact time, latest first: next + 1, next, midnight, midnight - 1. The
  // contact owned by the other agent is missing.
  EXPECT_EQ(list("customer"), (std::vector<uint32_t>{ids[2], ids[0], ids[1], ids[3]}));
  // The followed contacts of this owner, in the same time order. The fifth fixture is followed too
  // but belongs to someone else.
  EXPECT_EQ(list("important"), (std::vector<uint32_t>{ids[0], ids[3]}));
  // Both ends of the day count: a time equal to either midnight is listed, one second outside is
  // not.
  EXPECT_EQ(list("tobeContacted"), (std::vector<uint32_t>{ids[0], ids[1]}));
  EXPECT_EQ(list("search", "13800000003"), (std::vector<uint32_t>{ids[2]}));
  // Contact search finds a part of the number, unlike users::Find, which matches prefixes.
  // "8000000" begins at the third digit of 13800000001.
  EXPECT_EQ(list("search", "8000000"), (std::vector<uint32_t>{ids[2], ids[0], ids[1], ids[3]})) << "anywhere in the number";
  EXPECT_EQ(list("search", "13800000005"), std::vector<uint32_t>{}) << "another owner's";
  // An empty key is refused; there is no default list.
  EXPECT_EQ(contacts::ContactList(me, "", "", 1, 10).message(), "获取联系人失败");
  // Colleagues are the agents, including the one asking. The count covers both although the page
  // holds one, and the rows carry no Contact.
  auto colleagues = contacts::ContactList(me, "colleague", "", 1, 1);
  EXPECT_EQ(colleagues.value.count, 2);
  ASSERT_EQ(colleagues.value.rows.size(), 1u);
  EXPECT_TRUE(colleagues.value.rows[0].IsColleague);
  EXPECT_EQ(colleagues.value.rows[0].Uid, me) << "storage order";
  EXPECT_FALSE(colleagues.value.rows[0].Contact);
  // Page 2 of size 3 over four contacts leaves the one with the earliest time, which is ids[3].
  auto paged = contacts::ContactList(me, "customer", "", 2, 3);
  EXPECT_EQ(paged.value.count, 4);
  ASSERT_EQ(paged.value.rows.size(), 1u);
  EXPECT_EQ(paged.value.rows[0].Contact->ContactId, ids[3]);
  EXPECT_EQ(paged.value.rows[0].PhoneNumber, "13800000004");
}

TEST_P(ModelTest, SavingTheSamePersonTwice) {
  uint32_t me = Agent("alice", "13900000001");
  Users u;
  u.PhoneNumber = "13800000001";
  Contacts c;
  c.ContactUid = User(u);
  c.OwnUid = c.CreateUid = me;
  c.ContactId = 4294967295u;  // a client-chosen id is not taken
  c.Positions = "buyer";
  ASSERT_TRUE(contacts::SaveContact(c).ok());
  // Ids in a new table are small, so a value below 1000 shows that the database chose it. Storing
  // the largest 32-bit number would leave auto-increment no room to go on.
  EXPECT_LT(c.ContactId, 1000u);
  const uint32_t first = c.ContactId;
  uint32_t created = c.CreatedAt;

  // No ContactId is given here: the existing row has to be found from the person and the agent.
  Contacts again;
  again.ContactUid = c.ContactUid;
  again.OwnUid = again.CreateUid = me;
  again.Positions = "chief buyer";
  ASSERT_TRUE(contacts::SaveContact(again).ok());
  EXPECT_EQ(again.ContactId, first);
  // The second save updates the row, so the original creation time must survive and be handed back
  // in the record.
  EXPECT_EQ(again.CreatedAt, created);
  EXPECT_EQ(CountOf("contacts"), 1);
  std::vector<ContactsActivities> acts;
  // Sorted by activity id so that the create activity is at index 0 and the edit at index 1.
  ASSERT_TRUE(sql::Model<ContactsActivities>().Order("activity_id").Find(acts).ok());
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].ActivityType, ActivityTypeCreate);
  EXPECT_EQ(acts[0].ContactId, first) << "the create activity carries the new contact's id";
  EXPECT_EQ(acts[1].ActivityType, ActivityTypeEdit);
  // Allows five seconds between saving and checking. The margin is added on the left so that no
  // unsigned subtraction can wrap below zero.
  EXPECT_GE(acts[1].CreatedAt + 5, Now()) << "the edit is dated now";
  EXPECT_EQ(contacts::GetContactInfo(first).value.Positions, "chief buyer");

  Contacts bad;
  // One requirement is broken at a time: first the contact uid is missing, then it is set and the
  // creator is cleared.
  bad.CreateUid = me;
  EXPECT_EQ(contacts::SaveContact(bad).message(), "联系人UID不能为空");
  bad.ContactUid = 5;
  bad.CreateUid = 0;
  EXPECT_EQ(contacts::SaveContact(bad).message(), "创建者UID不能为空");

  auto info = contacts::GetUserContactInfo(me, c.ContactUid);
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(info.value);
  // Alice is both creator and owner but appears once, so two people are listed and not three.
  EXPECT_EQ(info.value->RelationUsers.size(), 2u) << "the contact and the agent (creator and owner)";
  // For an agent without this contact the result is an empty value, so callers must test it before
  // reading.
  EXPECT_FALSE(contacts::GetUserContactInfo(me + 1000, c.ContactUid).value);
}

TEST_P(ModelTest, TransferAndTheFormerOwner) {
  uint32_t me = Agent("alice", "13900000001");
  uint32_t other = Agent("bob", "13900000002");
  Users u;
  u.PhoneNumber = "13800000001";
  Contacts c;
  c.ContactUid = User(u);
  c.OwnUid = c.CreateUid = me;
  c.IsFollow = ContactsWasFollow;
  ASSERT_TRUE(contacts::SaveContact(c).ok());

  // Parses the text of a change into the JSON object that UpdateContact takes; the keys are column
  // names, not the camel-case JSON names.
  auto obj = [](std::string_view text) { return json::Parse(text).value.as_object(); };
  const uint8_t transfer = ActivityTypeTransform;
  // A transfer checks its target before writing: 4242 is no agent, and an empty object names
  // nobody.
  EXPECT_EQ(contacts::UpdateContact(me, c.ContactId, transfer, obj(R"({"own_uid":4242})")).message(), "新的负责人不是客服");
  EXPECT_EQ(contacts::UpdateContact(me, c.ContactId, transfer, obj("{}")).message(), "请指定新的负责人");
  // Covers fields that must not change, a key that merely begins with a valid column name, a value
  // of the wrong type and a negative time. Keys have to match a permitted column exactly, since
  // they name what gets updated.
  for (const char* bad : {R"({"contact_uid":1})", R"({"create_uid":1})", R"({"created_at":1})", R"({"contact_id":9})",
                          R"({"own_uid = 1, x":1})", R"({"positions":7})", R"({"next_contact_time":-1})"}) {
    EXPECT_FALSE(contacts::CheckContactData(obj(bad)).ok()) << bad;
    // The same input goes through UpdateContact too, because callers that do not run
    // CheckContactData first must get the same refusal.
    EXPECT_FALSE(contacts::UpdateContact(me, c.ContactId, ActivityTypeEdit, obj(bad)).ok()) << bad;
  }
  EXPECT_EQ(contacts::CheckContactData(obj(R"({"contact_uid":1})")).message(), "不能修改的字段: contact_uid");
  EXPECT_EQ(contacts::CheckContactData(obj(R"({"positions":")" + std::string(129, 'p') + R"("})")).message(),
            "职位不能超过128个字符");
  EXPECT_EQ(contacts::GetContactInfo(c.ContactId).value.ContactUid, c.ContactUid);

  // A number may arrive as a string: "77" is accepted and stored as 77.
  ASSERT_TRUE(contacts::UpdateContact(me, c.ContactId, ActivityTypeEdit, obj(R"({"positions":"boss","next_contact_time":"77"})")).ok());
  EXPECT_EQ(contacts::GetContactInfo(c.ContactId).value.NextContactTime, 77u);
  const std::string to = R"({"own_uid":)" + std::to_string(other) + "}";
  ASSERT_TRUE(contacts::UpdateContact(me, c.ContactId, transfer, obj(to.c_str())).ok());
  Contacts moved = contacts::GetContactInfo(c.ContactId).value;
  EXPECT_EQ(moved.OwnUid, other);
  // A transfer clears the follow mark that the former owner had set, while other data such as the
  // position stays with the contact.
  EXPECT_EQ(moved.IsFollow, ContactsUnFollow);
  EXPECT_EQ(moved.Positions, "boss");

  // Being the creator gives no rights after the transfer: alice may no longer edit, delete, read
  // the history or add to it.
  EXPECT_EQ(contacts::UpdateContact(me, c.ContactId, ActivityTypeEdit, obj(R"({"positions":"x"})")).message(), "没有修改权限");
  EXPECT_EQ(contacts::DeleteContact(me, c.ContactId).message(), "没有删除权限");
  EXPECT_EQ(contacts::ActivitiesPageList(me, c.ContactId, 1, 10).message(), "没有修改权限");
  ContactsActivities visit;
  visit.ContactId = c.ContactId;
  visit.ActivityType = ActivityTypeVisitTelephone;
  EXPECT_EQ(contacts::AddActivity(me, 100, visit).message(), "没有修改权限");
  // An unknown contact gives a different message from a contact of somebody else.
  visit.ContactId = 999999;
  EXPECT_EQ(contacts::AddActivity(other, 100, visit).message(), "获取联系人信息失败");
  EXPECT_EQ(contacts::ActivitiesPageList(other, 999999, 1, 10).message(), "获取联系人信息失败");

  // The new owner's history: create, edit, transfer with its data, and the people it mentions.
  auto page = contacts::ActivitiesPageList(other, c.ContactId, 1, 10);
  ASSERT_TRUE(page.ok()) << page.message();
  // Newest first: transfer, edit, create. The refused updates above left no activity, otherwise
  // there would be more than three.
  ASSERT_EQ(page.value.rows.size(), 3u);
  EXPECT_EQ(page.value.rows[0].ActivityType, ActivityTypeTransform);
  // The stored data holds what the transfer changed, including is_follow, which was not in the
  // request.
  auto data = json::Parse(page.value.rows[0].ActivityData.text).value.as_object();
  EXPECT_EQ(data.at("own_uid").to_number<int64_t>(), other);
  EXPECT_EQ(data.at("is_follow").to_number<int64_t>(), ContactsUnFollow);
  EXPECT_EQ(page.value.related.size(), 2u) << "alice recorded, bob received";

  ASSERT_TRUE(contacts::DeleteContact(other, c.ContactId).ok());
  EXPECT_EQ(CountOf("contacts"), 0);
  // A second delete reports the missing contact instead of succeeding silently.
  EXPECT_EQ(contacts::DeleteContact(other, c.ContactId).message(), "获取联系人信息失败");
  EXPECT_EQ(CountOf("contacts_activities"), 3) << "activities stay";
}

TEST_P(ModelTest, ActivitiesPerContact) {
  uint32_t me = Agent("alice", "13900000001");
  std::vector<uint32_t> ids;
  for (const char* phone : {"13800000001", "13800000002"}) {
    Users u;
    u.PhoneNumber = phone;
    Contacts c;
    c.ContactUid = User(u);
    c.OwnUid = c.CreateUid = me;
    ASSERT_TRUE(contacts::SaveContact(c).ok());
    ids.push_back(c.ContactId);
  }
  uint32_t last = 0;
  for (int i = 0; i < 12; ++i) {
    ContactsActivities a;
    // Alternates between the two contacts, so each gets six of the twelve visits: even i to
    // ids[0], odd i to ids[1].
    a.ContactId = ids[i % 2];
    a.ActivityType = ActivityTypeVisitMeet;
    a.ActivityId = 4294967295u;
    a.CreateUid = 1;  // the agent is the creator whatever the request says
    ASSERT_TRUE(contacts::AddActivity(me, 1000 + i, a).ok());
    EXPECT_LT(a.ActivityId, 1000u);
    EXPECT_EQ(a.CreateUid, me);
    last = a.ActivityId;
  }
  Contacts second = contacts::GetContactInfo(ids[1]).value;
  // Adding an activity also updates its contact: the last activity id, and the next contact time
  // from the second argument. The final visit has i = 11, so the second contact ends with 1000 +
  // 11 = 1011.
  EXPECT_EQ(second.LastAid, last);
  EXPECT_EQ(second.NextContactTime, 1011u);
  auto page = contacts::ActivitiesPageList(me, ids[0], 1, 4);
  ASSERT_TRUE(page.ok());
  // The count is taken per contact: 6 visits + 1 creation = 7, which makes 4 rows on the first
  // page and 3 on the second.
  EXPECT_EQ(page.value.count, 7) << "six visits and the creation of this contact only";
  EXPECT_EQ(page.value.rows.size(), 4u);
  EXPECT_GT(page.value.rows[0].ActivityId, page.value.rows[1].ActivityId);
  EXPECT_EQ(contacts::ActivitiesPageList(me, ids[0], 2, 4).value.rows.size(), 3u);
  EXPECT_EQ(contacts::ActivitiesPageList(me, 0, 1, 4).message(), "联系人ID不能为空");

  ContactsActivities bad;
  bad.ContactId = ids[0];
  EXPECT_EQ(contacts::AddActivity(me, 1, bad).message(), "请指定活动类型");
  bad.ActivityType = ActivityTypeAct;
  bad.ContactId = 0;
  EXPECT_EQ(contacts::AddActivity(me, 1, bad).message(), "请指定联系人ID");
  // The contact id is still 0 here, so this also fixes the order of the checks: a missing agent is
  // reported before a missing contact.
  EXPECT_EQ(contacts::AddActivity(0, 1, bad).message(), "请指定创建活动人员UID");

  // The argument is the earliest creation time counted. A minute back takes in both contacts, a
  // minute ahead none; the margins absorb the running time of the test.
  EXPECT_EQ(contacts::ContactCountByCreateTime(Now() - 60).value, 2);
  EXPECT_EQ(contacts::ContactCountByCreateTime(Now() + 60).value, 0);
  // 12 visits + 2 creations = 14, so the three refused activities wrote nothing.
  EXPECT_EQ(contacts::AllActivitiesByCreateTime(Now() - 60).value.size(), 14u);
}

// ---- tickets -----------------------------------------------------------------------------------

Tickets NewTicket(uint32_t creator, const std::string& title = "printer on fire") {
  // Sets what CreateTicket insists on: creator, source, title and deadline. TicketRefusals takes
  // this valid ticket and spoils one of them at a time.
  Tickets t;
  t.CreateUid = creator;
  t.Source = TicketSourceCustomer;
  t.TicketTitle = title;
  t.Deadline = Now() + 3600;
  return t;
}

TEST_P(ModelTest, TicketLife) {
  uint32_t me = Agent("alice", "13900000001");
  uint32_t other = Agent("bob", "13900000002");
  Tickets t = NewTicket(me);
  t.TicketStatus = TicketStatusClose;  // whatever the request says: open, unprocessed, unaccepted
  t.ProcessStatus = TicketProcessStateFinished;
  t.TicketId = 4294967295u;
  t.AcceptUid = other;
  t.AcceptedAt = 5;
  t.LastRid = 77;
  ASSERT_TRUE(tickets::CreateTicket(t).ok());
  EXPECT_LT(t.TicketId, 1000u);
  Tickets stored;
  // The value of First tells whether a row was found, so the test stops here if there is none and
  // does not compare an empty record.
  ASSERT_TRUE(sql::Model<Tickets>().Where("ticket_id = ?", t.TicketId).First(stored).value);
  EXPECT_EQ(stored.TicketStatus, TicketStatusOpen);
  EXPECT_EQ(stored.ProcessStatus, TicketProcessStateUnprocessed);
  EXPECT_EQ(stored.AcceptUid, 0u);
  EXPECT_EQ(stored.AcceptedAt, 0u);
  EXPECT_EQ(stored.LastRid, 0u);
  // The day is stored as one number, year, month and day in turn, so later dates compare greater.
  EXPECT_GT(stored.CreatedYmd, 20200101u);
  // CreateTicket writes the first event itself, by the creator and with the ticket's own creation
  // time.
  auto events = tickets::TicketEventList(t.TicketId, 1, 10);
  ASSERT_EQ(events.value.rows.size(), 1u);
  EXPECT_EQ(events.value.rows[0].Event.EventType, TicketEventCreate);
  EXPECT_EQ(events.value.rows[0].Event.ProcessUid, me);
  EXPECT_EQ(events.value.rows[0].Event.ProcessAt, stored.CreatedAt);
  EXPECT_EQ(events.value.rows[0].User.User.Uid, me);

  // Returns the result together with the event, because AddTicketEvent changes the event it is
  // given: it sets the id and may rewrite EventData.
  auto event = [&](TicketEventType type, uint32_t by, std::string data = {}) {
    TicketsEvents e;
    e.TicketId = t.TicketId;
    e.EventType = type;
    e.ProcessUid = by;
    e.EventData = std::move(data);
    e.TicketEventId = 4294967295u;
    auto r = tickets::AddTicketEvent(e);
    if (r.ok()) {
      EXPECT_LT(e.TicketEventId, 1000u);
    }
    return std::make_pair(r, e);
  };
  auto encode = [](const std::vector<TicketChangeData>& c) { return json::Encode(c); };
  const std::string assign = R"({"assignUid":)" + std::to_string(other) + "}";

  auto [a1, e1] = event(TicketEventAssignUid, me, assign);
  ASSERT_TRUE(a1.ok()) << a1.message();
  // The changes list what the client has to update. Assigning to a user also empties the role,
  // since the two kinds of assignment replace each other.
  EXPECT_EQ(encode(a1.value), R"([{"name":"assignRole","value":""},{"name":"assignUid","value":)" + std::to_string(other) + "}]");
  // The request data was a JSON object; what is kept in the event is the bare uid.
  EXPECT_EQ(e1.EventData, std::to_string(other));
  // The ticket is already assigned to bob, so the same assignment is refused and writes no event.
  EXPECT_EQ(event(TicketEventAssignUid, me, assign).first.message(), "请不要重复指派");
  EXPECT_EQ(event(TicketEventAssignUid, me, R"({"assignRole":"x"})").first.message(), "指派用户UID不能为空");
  EXPECT_FALSE(event(TicketEventAssignUid, me, "not json").first.ok());

  auto [a2, e2] = event(TicketEventAccept, other);
  ASSERT_TRUE(a2.ok());
  EXPECT_EQ(encode(a2.value), R"([{"name":"acceptUid","value":)" + std::to_string(other) + "}]");
  auto [a3, e3] = event(TicketEventFinished, other);
  EXPECT_EQ(encode(a3.value), R"([{"name":"processStatus","value":1}])");
  auto [a4, e4] = event(TicketEventClose, other);
  EXPECT_EQ(encode(a4.value), R"([{"name":"ticketStatus","value":2}])");
  ASSERT_TRUE(sql::Model<Tickets>().Where("ticket_id = ?", t.TicketId).First(stored).value);
  EXPECT_EQ(stored.TicketStatus, TicketStatusClose);
  EXPECT_EQ(stored.ProcessStatus, TicketProcessStateFinished);
  EXPECT_EQ(stored.AcceptUid, other);
  // The ticket keeps the id of its latest state-changing event, here the close.
  EXPECT_EQ(stored.LastRid, e4.TicketEventId);
  auto [a5, e5] = event(TicketEventReopen, me);
  EXPECT_EQ(encode(a5.value), R"([{"name":"ticketStatus","value":1}])");
  auto [a6, e6] = event(TicketEventUnprocessed, me);
  EXPECT_EQ(encode(a6.value), R"([{"name":"processStatus","value":0}])") << "0 is sent as 0";

  // A reply is recorded and changes nothing.
  Tickets before;
  ASSERT_TRUE(sql::Model<Tickets>().Where("ticket_id = ?", t.TicketId).First(before).value);
  // An unknown type, 99, is treated like a reply: it is stored and returns no changes.
  for (auto type : {TicketEventReply, TicketEventType(99)}) {
    auto [r, e] = event(type, me, "a note");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value.empty());
  }
  Tickets after;
  ASSERT_TRUE(sql::Model<Tickets>().Where("ticket_id = ?", t.TicketId).First(after).value);
  // Comparing the encoded records covers every field that reaches the JSON, not just the two
  // states.
  EXPECT_EQ(json::Encode(after), json::Encode(before));

  // A role assignment keeps the acceptance; a user assignment clears it.
  auto [r1, re1] = event(TicketEventAssignRole, me, R"({"assignRole":"sales"})");
  EXPECT_EQ(encode(r1.value), R"([{"name":"assignRole","value":"sales"},{"name":"assignUid","value":0}])");
  EXPECT_EQ(re1.EventData, "sales");
  ASSERT_TRUE(sql::Model<Tickets>().Where("ticket_id = ?", t.TicketId).First(stored).value);
  // Bob stays the accepter although the ticket now waits for a role and AssignUid has gone back to
  // 0.
  EXPECT_EQ(stored.AcceptUid, other);
  EXPECT_EQ(stored.AssignUid, 0u);
  // This assignment was refused as a repeat earlier. It is allowed now because the role assignment
  // reset AssignUid, so bob is a new value again.
  ASSERT_TRUE(event(TicketEventAssignUid, me, assign).first.ok());
  ASSERT_TRUE(sql::Model<Tickets>().Where("ticket_id = ?", t.TicketId).First(stored).value);
  EXPECT_EQ(stored.AcceptUid, 0u);
  EXPECT_EQ(stored.AcceptedAt, 0u);

  auto page = tickets::TicketEventList(t.TicketId, 1, 100);
  // Create, assign, accept, finish, close, reopen and unprocessed make 7; the reply and type 99
  // make 9; the role and the second user assignment make 11.
  EXPECT_EQ(page.value.count, 11) << "the refused events wrote nothing";
  EXPECT_EQ(page.value.rows[0].Event.EventType, TicketEventAssignUid);
  // Bob was assigned twice on this page but is listed once.
  ASSERT_EQ(page.value.assigned.size(), 1u);
  EXPECT_EQ(page.value.assigned[0].User.Uid, other);
}

TEST_P(ModelTest, TicketRefusals) {
  // Each ticket is valid except for one field, so the message can be traced to that field. The
  // lambdas are called on the spot to build the values.
  struct Case {
    Tickets t;
    const char* msg;
  } cases[] = {
      {[] { auto t = NewTicket(0); return t; }(), "提交工单用户UID未指定"},
      {[] { auto t = NewTicket(1); t.Source = TicketSource(0); return t; }(), "工单来源未设置"},
      {[] { auto t = NewTicket(1, ""); return t; }(), "工单标题未设置"},
      {[] { auto t = NewTicket(1); t.Deadline = 0; return t; }(), "请设置截止时间"},
      {[] { auto t = NewTicket(1, std::string(256, 't')); return t; }(), "工单标题不能超过255个字符"},
  };
  // The loop variable is a non-const reference because CreateTicket writes into the ticket it is
  // given.
  for (auto& c : cases) EXPECT_EQ(tickets::CreateTicket(c.t).message(), c.msg);
  EXPECT_EQ(CountOf("tickets"), 0);

  // The ticket table is empty here. Ticket 1 therefore does not exist either, yet a missing type
  // or user is what gets reported: the fields are checked before the ticket is looked up.
  struct EventCase {
    uint32_t ticket;
    TicketEventType type;
    uint32_t uid;
    const char* msg;
  } events[] = {
      {0, TicketEventAccept, 1, "请指定工单ID"},
      {1, TicketEventType(0), 1, "请指定事件类型"},
      {1, TicketEventAccept, 0, "请指定用户"},
      {424242, TicketEventAccept, 1, "工单不存在"},
      {424242, TicketEventReply, 1, "工单不存在"},
  };
  for (const auto& e : events) {
    TicketsEvents ev;
    ev.TicketId = e.ticket;
    ev.EventType = e.type;
    ev.ProcessUid = e.uid;
    EXPECT_EQ(tickets::AddTicketEvent(ev).message(), e.msg);
  }
  EXPECT_EQ(CountOf("tickets_events"), 0) << "nothing written";
}

TEST_P(ModelTest, TicketListKeysAndDeadlines) {
  const uint32_t me = 500, other = 600;
  // Read once so that the deadlines and the later counts share the same instant and the edge at
  // exactly now can be tested.
  const uint32_t now = Now();
  auto make = [&](uint32_t creator, uint32_t assign, std::string role, uint32_t accept, TicketStatus status,
                  TicketProcessStatus process, uint32_t deadline) {
    // Written directly: the list reads states that events produce.
    Tickets t = NewTicket(creator);
    t.AssignUid = assign;
    t.AssignRole = std::move(role);
    t.AcceptUid = accept;
    t.TicketStatus = status;
    t.ProcessStatus = process;
    t.Deadline = deadline;
    t.CreatedYmd = 20260102;
    EXPECT_TRUE(sql::Insert(t).ok());
    return t.TicketId;
  };
  // The trailing numbers are the order of insertion. Lists come back highest id first, so the
  // expected vectors read from 8 down to 1.
  uint32_t mine = make(me, 0, "", 0, TicketStatusOpen, TicketProcessStateUnprocessed, now + 100);         // 1
  uint32_t pending = make(other, me, "", me, TicketStatusOpen, TicketProcessStateUnprocessed, now - 10);  // 2
  uint32_t solved = make(other, 0, "", me, TicketStatusClose, TicketProcessStateNoProcess, now + 100);    // 3
  uint32_t done = make(other, 0, "", me, TicketStatusClose, TicketProcessStateFinished, 0);               // 4
  uint32_t byRole = make(other, 0, "sales", 0, TicketStatusOpen, TicketProcessStateUnprocessed, 0);       // 5
  uint32_t byRole2 = make(other, 0, "support", 0, TicketStatusOpen, TicketProcessStateUnprocessed, now);  // 6
  uint32_t toMe = make(other, me, "", 0, TicketStatusOpen, TicketProcessStateUnprocessed, now + 100);     // 7
  uint32_t closedOld = make(other, 0, "", 0, TicketStatusClose, TicketProcessStateUnprocessed, now - 100);  // 8

  auto ids = [&](const char* key, std::vector<std::string> roles = {}, uint64_t val = 0) {
    auto r = tickets::FindByKey(key, val, me, roles, 1, 100);
    EXPECT_TRUE(r.ok()) << key << r.message();
    std::vector<uint32_t> v;
    for (const auto& row : r.value.rows) v.push_back(row.Ticket.TicketId);
    // A page of 100 holds all eight tickets, so the count must equal the number of rows; this
    // catches a count query whose condition differs from that of the list.
    EXPECT_EQ(r.value.count, int64_t(v.size())) << key;
    return v;
  };
  using V = std::vector<uint32_t>;
  // This key takes its ticket id from the val argument; the other keys here are called with 0.
  EXPECT_EQ(ids("#id#", {}, solved), V{solved});
  EXPECT_EQ(tickets::FindByKey("#id#", 0, me, {}, 1, 10).message(), "工单ID不能为空");
  EXPECT_EQ(ids("pending"), V{pending});
  EXPECT_EQ(ids("myCreate"), V{mine});
  EXPECT_EQ(ids("solution"), V{solved});
  EXPECT_EQ(ids("completed"), V{done});
  // Not accepted is not enough, the ticket must be open as well: closedOld has no accepter and is
  // missing.
  EXPECT_EQ(ids("#noAccept"), (V{toMe, byRole2, byRole, mine}));
  EXPECT_EQ(ids("assignToMe"), (V{toMe, pending}));
  EXPECT_EQ(ids("waitAssign"), V{toMe});
  EXPECT_EQ(ids("waitAssign", {"superAdmin", "support", "sales"}), (V{toMe, byRole2, byRole})) << "every role";
  // The superAdmin role brings in no tickets of other roles; the result is the same as with no
  // roles.
  EXPECT_EQ(ids("waitAssign", {"superAdmin"}), V{toMe});
  EXPECT_EQ(ids("#statusOpen"), (V{toMe, byRole2, byRole, pending, mine}));
  // Overdue: open, a deadline set and passed (the deadline equal to now included, 0 never).
  EXPECT_EQ(ids("#deadlineExpire"), (V{byRole2, pending}));
  // An unrecognised key puts no condition on the list, and neither does an empty one.
  EXPECT_EQ(ids("anything"), (V{closedOld, toMe, byRole2, byRole, done, solved, pending, mine}));
  EXPECT_EQ(ids(""), ids("other"));

  EXPECT_EQ(tickets::DeadlineTicketCount(now).value, 2);
  EXPECT_EQ(tickets::DeadlineTicketCount(now - 1).value, 1) << "the deadline at the instant counts";
  // At now + 100 the tickets mine and toMe join pending and byRole2, which gives 4. The closed
  // ticket with the same deadline is not counted.
  EXPECT_EQ(tickets::DeadlineTicketCount(now + 100).value, 4);
  EXPECT_EQ(tickets::AllTicketsByYmd("20260102").value.size(), 8u);
  EXPECT_EQ(tickets::AllTicketsByYmd("20260103").value.size(), 0u);

  auto paged = tickets::FindByKey("anything", 0, me, {}, 2, 3);
  EXPECT_EQ(paged.value.count, 8);
  EXPECT_EQ(paged.value.rows.size(), 3u);
  // With ids 8 down to 1 and three per page, page 2 holds 5, 4 and 3, so it starts with byRole.
  EXPECT_EQ(paged.value.rows[0].Ticket.TicketId, byRole);
}

// Waiting tickets of me and of my roles: a ticket of both counted and listed once, a role given
// twice read once, each page the next ones in id order.
TEST_P(ModelTest, WaitingTicketsOfMeAndMyRolesOnce) {
  const uint32_t me = 500;
  auto make = [&](uint32_t assign, std::string role, uint32_t accept) {
    Tickets t = NewTicket(600);
    t.AssignUid = assign;
    t.AssignRole = std::move(role);
    t.AcceptUid = accept;
    EXPECT_TRUE(sql::Insert(t).ok());
    return t.TicketId;
  };
  // This ticket matches twice, by my uid and by my role, and would appear twice if the two lists
  // were simply joined.
  uint32_t both = make(me, "sales", 0);
  uint32_t sales = make(0, "sales", 0);
  make(me, "sales", 7);  // accepted
  // Assigned to another user, yet it is in my list because of its role.
  uint32_t support = make(601, "support", 0);
  make(0, "vip", 0);  // not my role
  uint32_t mine = make(me, "", 0);
  // The repeated role must not make its tickets count twice.
  const std::vector<std::string> roles{"sales", "support", "sales"};
  const std::vector<uint32_t> all{mine, support, sales, both};

  std::vector<uint32_t> paged;
  // Four tickets on pages of one row leave page 5 empty. The collected ids equal the full list
  // only if no page repeats or misses a ticket, and the count must hold past the end.
  for (int64_t page = 1; page <= 5; ++page) {
    auto r = tickets::FindByKey("waitAssign", 0, me, roles, page, 1);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value.count, 4) << "page " << page;
    for (const auto& row : r.value.rows) paged.push_back(row.Ticket.TicketId);
  }
  EXPECT_EQ(paged, all);
  // Page 2 of size 3 leaves the lowest id, the ticket that matches in both ways.
  auto r = tickets::FindByKey("waitAssign", 0, me, roles, 2, 3);
  ASSERT_EQ(r.value.rows.size(), 1u);
  EXPECT_EQ(r.value.rows[0].Ticket.TicketId, both);
}

// The TEST_P bodies run only through this instantiation. A new backend is added to Values here and
// gets its test name from DbBackendName.
INSTANTIATE_TEST_SUITE_P(Stores, ModelTest, ::testing::Values(DbBackend::SQLite, DbBackend::MySQL),
                         testing::DbBackendName);

}  // namespace
}  // namespace kiv
