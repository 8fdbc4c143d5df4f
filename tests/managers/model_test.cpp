// Agents, roles and applications on real stores: a SQLite file always, MariaDB when KIV_TEST_MYSQL_* is set.
#include "model/accounts/accounts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <unistd.h>

#include "login/database.h"
#include "storage/sql/holder.h"
#include "util/password/password.h"

namespace kiv::model::accounts {
namespace {

namespace fs = std::filesystem;
enum class Backend { SQLite, MySQL };

// A variable that is set but empty counts as not set.
const char* Env(const char* k) {
  const char* v = std::getenv(k);
  return v && *v ? v : nullptr;
}

// Runs each test once per backend on emptied tables. The helpers below create rows through the
// process-wide connection that SetUp opens, and they report a failure with EXPECT, so the test
// goes on after it.
class ModelTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    sql::ResetHolder();
    sql::DbConfig cfg;
    cfg.prefix = "kiv_";
    if (GetParam() == Backend::SQLite) {
      // The process id keeps parallel runs apart. Tests of one process share the path, so the
      // directory is emptied before use.
      dir_ = fs::temp_directory_path() / ("kiv_managers_" + std::to_string(::getpid()));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      cfg.enable = 0;
      cfg.sqlitePath = (dir_ / "kiv.db").string();
    } else {
      // The skip leaves SetUp before anything is connected, and the test body does not run.
      // TearDown still does, with dir_ empty.
      if (!Env("KIV_TEST_MYSQL_HOST")) GTEST_SKIP() << "KIV_TEST_MYSQL_* not set";
      cfg.enable = 1;
      cfg.host = Env("KIV_TEST_MYSQL_HOST");
      cfg.port = std::atoi(Env("KIV_TEST_MYSQL_PORT"));
      cfg.user = Env("KIV_TEST_MYSQL_USER") ? Env("KIV_TEST_MYSQL_USER") : "root";
      cfg.password = Env("KIV_TEST_MYSQL_PASSWORD") ? Env("KIV_TEST_MYSQL_PASSWORD") : "";
      cfg.database = testing::OwnDatabase();
    }
    sql::ConnectDB(cfg, tables::AllTables());
    ASSERT_TRUE(sql::CanIUseMySQL().ok()) << sql::CanIUseMySQL().message();
    // A clean slate on the shared server: empty every table this suite writes.
    for (const char* t : {"managers", "users", "roles", "roles_users", "apps", "roles_apps", "resources"}) {
      // Several tests count whole tables, for example exactly one row in managers, so rows left by
      // an earlier test would break them.
      ASSERT_TRUE(sql::DB().Exec("DELETE FROM " + sql::TableName(t)).status.ok());
    }
  }
  void TearDown() override {
    // The holder is reset before the directory goes, because the SQLite file it was connected to
    // lives there.
    sql::ResetHolder();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // An agent with a user row, an account and optionally a default role it holds.
  uint32_t Agent(const std::string& username, const std::string& phone, uint32_t roleId = 0) {
    ManagerAccountData form;
    form.Username = username;
    form.Password = "pw-" + username;
    form.Nickname = "nick " + username;
    form.PhoneNumber = phone;
    form.AvatarRid = 1;
    EXPECT_TRUE(SaveManagerUser(roleId, form).ok());
    auto info = GetManagerInfoByUsername(username);
    EXPECT_NE(info.value.Manager.ManagerId, 0u);
    return info.value.Manager.Uid;
  }
  uint32_t Role(const std::string& code) {
    Roles r;
    r.Role = code;
    r.RoleName = "name " + code;
    // SaveRole writes the new id back into r, and that is what the helper returns.
    EXPECT_TRUE(SaveRole(r).ok());
    return r.RoleId;
  }
  uint32_t App(const std::string& key) {
    Apps a;
    a.AppName = key;
    a.Name = "app " + key;
    // Inserted directly, because UpdateApps takes its list as the whole catalogue and would remove
    // the applications added before.
    EXPECT_TRUE(sql::Insert(a).ok());
    return a.AppId;
  }
  Managers Account(const std::string& username) { return GetManagerInfoByUsername(username).value.Manager; }
  // The condition goes into the query as plain SQL text; the default matches every row.
  int64_t Count(const std::string& table, const std::string& where = "1 = 1") {
    return sql::DB().Table(table).Where(where).Count().value;
  }

  fs::path dir_;
};

TEST_P(ModelTest, RoleRules) {
  uint32_t taken = Role("taken");
  struct Case {
    const char* name;
    uint32_t id;
    const char* code;
    const char* roleName;
    const char* error;
  } cases[] = {
      {"empty code", 0, "", "x", "角色编码不能为空"},
      {"reserved admin", 0, "admin", "x", "不能使用保留角色名称(admin)"},
      {"reserved 404", 0, "404", "x", "不能使用保留角色名称(404)"},
      {"reserved workplace", 0, "workplace", "x", "不能使用保留角色名称(workplace)"},
      {"no name", 0, "fresh", "", "角色名称不能为空"},
      {"code of another role on insert", 0, "taken", "x", "角色编码已经被占用"},
      {"new role", 0, "fresh", "Fresh", nullptr},
      {"unchanged resubmit", taken, "taken", "name taken", nullptr},
      {"rename own role", taken, "taken", "Renamed", nullptr},
  };
  // The cases share one store and run in order: the checks after the loop rely on the role "fresh"
  // and on the last rename.
  for (const auto& c : cases) {
    Roles r;
    r.RoleId = c.id;
    r.Role = c.code;
    r.RoleName = c.roleName;
    Status st = SaveRole(r);
    if (c.error) {
      EXPECT_EQ(st.message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
      EXPECT_NE(r.RoleId, 0u) << c.name;
    }
  }
  EXPECT_EQ(GetRoleById(taken).value.RoleName, "Renamed");
  auto all = RoleList().value;
  ASSERT_FALSE(all.empty());
  // Just one case adds a role, so the last entry of the list has to be that one.
  Roles fresh = all.back();
  EXPECT_EQ(fresh.Role, "fresh");
  EXPECT_GT(fresh.CreatedAt, 0u);
  // Taking another role's code on update.
  Roles other;
  // An existing id makes this an update. A role may resubmit its own code, as the table shows, but
  // not take one that belongs to another role.
  other.RoleId = fresh.RoleId;
  other.Role = "taken";
  other.RoleName = "x";
  EXPECT_EQ(SaveRole(other).message(), "角色编码已经被占用");
}

TEST_P(ModelTest, RoleAppGrantsFollowTheRequest) {
  uint32_t role = Role("ops");
  uint32_t a1 = App("a1"), a2 = App("a2"), a3 = App("a3");
  // Starts from grants on a2 and a3, so the first request {a1, a2} has to insert a1, delete a3 and
  // leave a2 alone.
  ASSERT_TRUE(SaveRoleAppIds(role, {a2, a3}).ok());
  struct Case {
    const char* name;
    std::vector<uint64_t> request;
    bool ok;
    std::set<uint64_t> after;
  } cases[] = {
      {"insert 1, delete 3", {a1, a2}, true, {a1, a2}},
      {"same again writes nothing new", {a1, a2}, true, {a1, a2}},
      {"a duplicate id violates the index and changes nothing", {a3, a3}, false, {a1, a2}},
      {"empty deletes every grant", {}, true, {}},
  };
  for (const auto& c : cases) {
    // The request is the full wanted set, not a change to it. {a3, a3} would also remove a1 and
    // a2, yet both are still there after it fails, so deletes and inserts take effect together or
    // not at all.
    EXPECT_EQ(SaveRoleAppIds(role, c.request).ok(), c.ok) << c.name;
    auto ids = RoleAppIds(role).value;
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()), c.after) << c.name;
  }
}

TEST_P(ModelTest, DeletingARoleKeepsItsGrantsAndDropsItsHolders) {
  uint32_t role = Role("ops");
  uint32_t app = App("a1");
  ASSERT_TRUE(SaveRoleAppIds(role, {app}).ok());
  // Saving an agent with a role sets its default role and also adds the link row that RoleUserIds
  // reads.
  uint32_t uid = Agent("ann", "13900000001", role);
  EXPECT_EQ(RoleUserIds(role).value, std::vector<uint64_t>{uid});
  ASSERT_TRUE(DeleteRole(role).ok());
  // A role that is not found reads as an empty record with id 0.
  EXPECT_EQ(GetRoleById(role).value.RoleId, 0u);
  EXPECT_EQ(RoleAppIds(role).value.size(), 1u) << "grants stay as rows";
  EXPECT_TRUE(RoleUserIds(role).value.empty());
}

TEST_P(ModelTest, AccountSaveRules) {
  // A visitor who left a mobile number.
  tables::Users visitor;
  visitor.PhoneNumber = "13700000000";
  visitor.Nickname = "visitor";
  ASSERT_TRUE(sql::Insert(visitor).ok());

  ManagerAccountData fresh;
  fresh.Username = "newbie";
  fresh.Nickname = "Newbie";
  fresh.PhoneNumber = "13700000000";
  fresh.AvatarRid = 1;
  fresh.Password = "secret";
  EXPECT_EQ(SaveManagerUser(0, fresh).message(), "该手机号已存在");

  fresh.PhoneNumber = "13700000001";
  fresh.Password = "";
  EXPECT_EQ(SaveManagerUser(0, fresh).message(), "密码不能为空");
  // The missing password is refused although the number is free; no user row may stay behind, or
  // the next try with this number would be told that it exists.
  EXPECT_EQ(Count("users", "phone_number = '13700000001'"), 0) << "the user row is rolled back";

  uint32_t r3 = Role("r3"), r5 = Role("r5");
  uint32_t uid = Agent("bob", "13700000002", r3);
  Managers before = Account("bob");
  EXPECT_EQ(before.RoleId, r3);

  ManagerAccountData edit;
  // The uid marks this as an edit of an existing agent; the form for a new one leaves it unset.
  edit.Uid = uid;
  edit.Username = "bob";
  edit.Nickname = "Bobby";
  edit.PhoneNumber = "13700000002";
  edit.AvatarRid = 1;
  // Role id 0 and an empty password both mean "leave as it is", so this save changes just the
  // nickname.
  ASSERT_TRUE(SaveManagerUser(0, edit).ok());
  Managers kept = Account("bob");
  EXPECT_EQ(kept.Password, before.Password) << "no password keeps the hash";
  EXPECT_EQ(kept.Salt, before.Salt);
  EXPECT_EQ(kept.RoleId, r3) << "role id 0 keeps the default role";
  EXPECT_EQ(GetManagerInfoByUid(uid).value.User.User.Nickname, "Bobby");

  edit.Password = "changed";
  ASSERT_TRUE(SaveManagerUser(r5, edit).ok());
  Managers changed = Account("bob");
  EXPECT_NE(changed.Salt, before.Salt);
  // The hash depends on the password and the stored salt, so it can be computed again here and
  // compared.
  EXPECT_EQ(changed.Password, password::MakePassword("changed", changed.Salt));
  EXPECT_TRUE(Login("bob", "changed").ok());
  EXPECT_EQ(changed.RoleId, r5) << "the form's role becomes the default";
  auto held = ManagerUserRoles(uid).value;
  std::set<uint32_t> ids;
  for (const auto& r : held) ids.insert(r.RoleId);
  // A new default role is added to the roles held and does not replace the old one: r3 from the
  // creation, r5 from this save.
  EXPECT_EQ(ids, (std::set<uint32_t>{r3, r5})) << "role 3 stays held";

  // A rename updates the account instead of adding a second one.
  edit.Username = "robert";
  edit.Password = "";
  ASSERT_TRUE(SaveManagerUser(0, edit).ok());
  // The account is found by its uid, not by its user name, so the new name lands on the same row.
  EXPECT_EQ(Count("managers", "uid = " + std::to_string(uid)), 1);
  EXPECT_EQ(Account("robert").ManagerId, changed.ManagerId);

  // A new mobile number changes the agent's own user row, alone or with a rename: the account keeps
  // its uid (so its login token and role grants still hold), its hash, and no second user row appears.
  struct Move {
    const char* name;
    const char* username;
    const char* phone;
  } moves[] = {{"new number", "robert", "13700000008"}, {"new number and name", "rob", "13700000009"}};
  // Counted before the moves: a save that added a user row for the new number would raise it.
  const int64_t users = Count("users");
  for (const auto& m : moves) {
    edit.Username = m.username;
    // The form still has the empty password set for the rename, so logging in with "changed" has
    // to work after each move.
    edit.PhoneNumber = m.phone;
    Status st = SaveManagerUser(0, edit);
    ASSERT_TRUE(st.ok()) << m.name << ": " << st.message();
    Managers moved = Account(m.username);
    EXPECT_EQ(moved.ManagerId, changed.ManagerId) << m.name;
    EXPECT_EQ(moved.Uid, uid) << m.name;
    EXPECT_EQ(GetManagerInfoByUid(uid).value.User.User.PhoneNumber, m.phone) << m.name;
    EXPECT_EQ(Count("managers"), 1) << m.name;
    EXPECT_EQ(Count("users"), users) << m.name;
    EXPECT_TRUE(Login(m.username, "changed").ok()) << m.name;
    std::set<uint32_t> still;
    for (const auto& r : ManagerUserRoles(uid).value) still.insert(r.RoleId);
    EXPECT_EQ(still, (std::set<uint32_t>{r3, r5})) << m.name << ": the role links stay with the account";
  }
  uid = edit.Uid;
  // Back to "robert", so that the name is in use when the next agent asks for it.
  edit.Username = "robert";
  ASSERT_TRUE(SaveManagerUser(0, edit).ok());

  // Another agent's user name is not taken over.
  uint32_t other = Agent("carol", "13700000003");
  ManagerAccountData steal;
  // The uid and the number are carol's own, which leaves the user name as the one thing in
  // conflict.
  steal.Uid = other;
  steal.Username = "robert";
  steal.Nickname = "c";
  steal.PhoneNumber = "13700000003";
  steal.AvatarRid = 1;
  EXPECT_EQ(SaveManagerUser(0, steal).message(), "用户名已存在");
  EXPECT_EQ(Account("robert").Uid, uid);
}

TEST_P(ModelTest, LoginAndDelete) {
  uint32_t role = Role("ops");
  uint32_t uid = Agent("dave", "13600000000", role);
  struct Case {
    const char* user;
    const char* pass;
    const char* error;
  } cases[] = {
      {"", "", "用户名或密码不能为空"},
      {"dave", "", "用户名或密码不能为空"},
      {"dave", "wrong", "用户名或密码错误"},
      {"nobody", "pw", "用户名或密码错误"},
      {"dave", "pw-dave", nullptr},
  };
  // A wrong password and an unknown user get the same answer, so the reply does not tell which
  // user names exist.
  for (const auto& c : cases) {
    auto r = Login(c.user, c.pass);
    if (c.error) {
      EXPECT_EQ(r.status.message(), c.error) << c.user << "/" << c.pass;
    } else {
      EXPECT_EQ(r.value.Manager.Uid, uid);
    }
  }
  EXPECT_EQ(Delete(0).message(), "请指定客服ID");
  // Delete takes the account's id and removes the account, its user row and its role links, as the
  // three counts show.
  ASSERT_TRUE(Delete(Account("dave").ManagerId).ok());
  EXPECT_EQ(Count("managers"), 0);
  EXPECT_EQ(Count("users", "uid = " + std::to_string(uid)), 0);
  EXPECT_EQ(Count("roles_users"), 0);
}

TEST_P(ModelTest, RolesOfAnAgentIncludeVanishedOnes) {
  uint32_t a = Role("ra"), b = Role("rb");
  uint32_t uid = Agent("erin", "13500000000", a);
  ASSERT_TRUE(AddRoleUser(uid, b).ok());
  ASSERT_TRUE(AddRoleUser(uid, b).ok()) << "adding twice is harmless";
  // The role row is deleted directly: DeleteRole would drop the link to the agent too, and that
  // link without a role is what this test needs.
  ASSERT_TRUE(sql::DB().Model<Roles>().Where("role_id = ?", b).Delete().ok());
  auto roles = ManagerUserRoles(uid).value;
  // Two entries also show that adding role b twice made one link, not two.
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].Role, "ra");
  EXPECT_EQ(roles[1].RoleId, 0u) << "a grant whose role is gone reads as role 0";
  ASSERT_TRUE(DelRoleUser(uid, a).ok());
  // The default role is stored on the account, apart from the links, so after this the agent has a
  // default it no longer holds.
  EXPECT_EQ(Account("erin").RoleId, a) << "removing a role leaves the default unchanged";
}

TEST_P(ModelTest, AppCatalogueFollowsTheConsole) {
  auto entry = [](const char* key, const char* name) {
    Apps a;
    a.AppName = key;
    a.Name = name;
    a.Icon = "i";
    a.Introduce = "t";
    return a;
  };
  // The submitted list is the whole catalogue. AppName is the key that rows are matched by, while
  // Name is the text shown, so a changed Name is a rename and a missing AppName a removal.
  ASSERT_TRUE(UpdateApps({entry("customer", "接待"), entry("tickets", "工单"), entry("stats", "统计")}).ok());
  auto first = GetAllApps().value;
  ASSERT_EQ(first.size(), 3u);
  struct Case {
    const char* name;
    std::vector<Apps> submit;
    std::vector<std::string> keys;
  } cases[] = {
      {"same list", {entry("customer", "接待"), entry("tickets", "工单"), entry("stats", "统计")},
       {"customer", "tickets", "stats"}},
      {"one removed", {entry("customer", "接待"), entry("tickets", "工单")}, {"customer", "tickets"}},
      {"one new, one renamed", {entry("customer", "客服"), entry("tickets", "工单"), entry("users", "用户")},
       {"customer", "tickets", "users"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    // Each case works on what the one before left: "users" is new to the third case because the
    // second ended with "customer" and "tickets".
    ASSERT_TRUE(UpdateApps(c.submit).ok()) << c.name;
    std::vector<std::string> keys;
    for (const auto& a : GetAllApps().value) keys.push_back(a.AppName);
    // Compared as lists, so the order of the catalogue counts as well.
    EXPECT_EQ(keys, c.keys) << c.name;
    if (std::string(c.name) == "same list") {
      EXPECT_EQ(GetAllApps().value[0].AppId, first[0].AppId) << "kept rows keep their ids";
    }
    if (std::string(c.name) == "one new, one renamed") {
      EXPECT_EQ(GetAllApps().value[0].Name, "客服");
      EXPECT_EQ(GetAllApps().value[0].AppId, first[0].AppId);
    }
  }
}

TEST_P(ModelTest, ReceptionRolesAndCustomerLookup) {
  // With no such application in the store this is an error, not an empty list.
  EXPECT_EQ(FindAppRoleIdList("customer").status.message(), "没找到用户");
  uint32_t app = App("customer");
  uint32_t role = Role("front");
  ASSERT_TRUE(SaveRoleAppIds(role, {app}).ok());
  EXPECT_EQ(FindAppRoleIdList("customer").value, std::vector<uint64_t>{role});

  std::vector<uint64_t> uids;
  // The numbers run from 13400001000 to 13400001149, since two agents cannot share one.
  for (int i = 0; i < 150; ++i) uids.push_back(Agent("u" + std::to_string(i), "1340000" + std::to_string(1000 + i)));
  protocol::Page second;
  second.P = 2;
  second.Limit = 100;
  // Page 1 holds the first 100 of the 150 agents, which leaves 50 for page 2.
  EXPECT_EQ(FindManager(second).value.size(), 50u) << "all agents, paged";

  ManagerList list = NewChain();
  // The limit of 200 is above what one read returns, which separates the two rules checked below:
  // Max is 150 / 200 rounded up, so 1, while the rows stop at 100. With a limit of 100 Max would
  // be 2.
  list.page->Limit = 200;
  list.query.Where("a.uid in ?", uids);
  protocol::Page page;
  ASSERT_TRUE(Query(list, page).ok());
  EXPECT_EQ(page.Count, 150);
  EXPECT_EQ(page.Max, 1) << "max uses the page's own limit";
  EXPECT_EQ(list.rows.size(), 100u) << "the paging scope reads at most 100 rows";
}

TEST_P(ModelTest, UiSettingsMerge) {
  uint32_t uid = Agent("fay", "13300000000");
  UiSettings first;
  first.MenuFold = true;
  first.Layout = "wide";
  first.Stats = {"a"};
  ASSERT_TRUE(UpdateUISetting(uid, first).ok());
  UiSettings next;  // menuFold false, layout empty
  // Only this field is set. Empty text and an empty list keep what is stored, so "wide" and "a"
  // survive, but a false flag does overwrite: menuFold was true and is gone from the encoded
  // result.
  next.LatestApp = "tickets";
  ASSERT_TRUE(UpdateUISetting(uid, next).ok());
  auto stored = Account("fay").UiSettings;
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(json::Encode(*stored), R"({"stats":["a"],"layout":"wide","latestApp":"tickets"})");
  // No account has this uid, so there is nothing to merge into and the update is refused.
  EXPECT_EQ(UpdateUISetting(999999, next).message(), "获取用户信息失败");
}

std::string Name(const ::testing::TestParamInfo<Backend>& i) { return i.param == Backend::SQLite ? "SQLite" : "MySQL"; }
// Name supplies the suffix of each test's name, so a failure shows which backend it ran on.
INSTANTIATE_TEST_SUITE_P(Backends, ModelTest, ::testing::Values(Backend::SQLite, Backend::MySQL), Name);

}  // namespace
}  // namespace kiv::model::accounts
