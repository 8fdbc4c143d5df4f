/*
 * Stores and queries the agents' accounts together with their user rows, roles, role grants and
 * the application list. Account reads start from the joined query of NewChain. A single-row getter
 * reports a missing row as success with a default value, so callers test an id for 0 as well as
 * the status. Writes that touch several tables run in a transaction, and helpers inside it must
 * use the tx handle they are given. Saving an agent goes from SaveManagerUser, which settles the
 * user row, to SaveManager, which settles the account and its grant.
 */
#include "model/accounts/accounts.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <map>
#include <set>

#include "config/config.h"
#include "util/json.h"
#include "util/password/password.h"
#include "util/validate.h"

namespace kiv::model::accounts {
namespace {

constexpr std::array<std::string_view, 13> kReservedRoles = {
    "admin", "install", "login", "app", "apps", "manager", "workplace", "500", "501", "502", "404", "403", "200"};

uint32_t NowUnix() { return uint32_t(std::time(nullptr)); }

// The value of a failed result is a default one, so the status must be checked before the value is
// used. The type cannot be deduced and has to be named at the call.
template <class T>
Result<T> Fail(Status st) {
  return {std::move(st), {}};
}

}  // namespace

// Compares the whole code exactly, so "apps" is reserved but "apps2" is not.
bool IsReservedRole(std::string_view code) {
  return std::find(kReservedRoles.begin(), kReservedRoles.end(), code) != kReservedRoles.end();
}

// ---- the manager list ----------------------------------------------------------------------

ManagerList NewChain() {
  // The aliases a, b and c are part of the contract: the conditions in the functions below name
  // them. Left joins keep an account that has no user row or avatar. Functions that take only
  // .query leave the order and the page defaults of this list behind.
  ManagerList list{{},
                   sql::DB()
                       .Table("managers", "a")
                       .Select("a.*, b.*, c.*")
                       .LeftJoin("users as b", "a.uid = b.uid")
                       .LeftJoin("resources as c", "b.avatar_rid = c.resource_id"),
                   protocol::Page{},
                   "a.manager_id DESC"};
  list.page->P = 1;
  list.page->Limit = 10;
  return list;
}

Status Query(ManagerList& list, protocol::Page& out) { return sql::RunList(list, out, true); }

// An unknown uid is no error: the query succeeds and info keeps its defaults. IsSuperAdminAccount
// and UpdateUISetting therefore also test ManagerId.
Result<ManagerInfo> GetManagerInfoByUid(uint64_t uid) {
  if (uid == 0) return Fail<ManagerInfo>(Status::Error("获取用户信息失败"));
  ManagerInfo info;
  auto r = NewChain().query.Where("a.uid = ?", uid).First(info);
  if (!r.ok()) return Fail<ManagerInfo>(r.status);
  return {Status::Ok(), std::move(info)};
}

Result<ManagerInfo> GetManagerInfoByUsername(std::string_view username) {
  if (username.empty()) return Fail<ManagerInfo>(Status::Error("获取用户信息失败"));
  ManagerInfo info;
  auto r = NewChain().query.Where("a.username = ?", std::string(username)).First(info);
  if (!r.ok()) return Fail<ManagerInfo>(r.status);
  return {Status::Ok(), std::move(info)};
}

Result<ManagerInfo> Login(std::string_view username, std::string_view pass) {
  if (username.empty() || pass.empty()) return Fail<ManagerInfo>(Status::Error("用户名或密码不能为空"));
  auto r = GetManagerInfoByUsername(username);
  if (!r.ok()) return r;
  const Managers& m = r.value.Manager;
  // A Uid of 0 is how a missing account shows up here. It gets the same message as a wrong
  // password, so the answer does not reveal which user names exist. The password is hashed with
  // the stored salt and the hashes are compared.
  if (m.Uid == 0 || password::MakePassword(pass, m.Salt) != m.Password) {
    return Fail<ManagerInfo>(Status::Error(std::string(kMsgWrongPassword)));
  }
  return r;
}

// Ordered by manager_id ascending, so pages stay stable as accounts are added at the end; the
// total is not counted.
Result<std::vector<ManagerInfo>> FindManager(const protocol::Page& page) {
  std::vector<ManagerInfo> rows;
  auto q = NewChain().query;
  q.Order("a.manager_id").Paginate(page.P, page.Limit);
  if (auto st = q.Find(rows); !st.ok()) return Fail<std::vector<ManagerInfo>>(st);
  return {Status::Ok(), std::move(rows)};
}

// A keyword that parses as an integer matches the uid exactly, or a phone or qq number that
// contains it: "138" finds user 138 and every phone number with 138 in it. Other text is looked
// for in the user name, email and wx. Without a keyword all accounts are listed.
Status Search(std::string_view keywords, protocol::Page& page) {
  auto q = NewChain().query;
  if (!keywords.empty()) {
    std::string like = "%" + std::string(keywords) + "%";
    int64_t n = 0;
    if (validate::ParseInt(keywords, n)) {
      q.Where("(b.uid = ? or b.phone_number like ? or b.qq like ?)", n, like, like);
    } else {
      q.Where("(a.username like ? or b.email like ? or b.wx like ?)", like, like, like);
    }
  }
  // Counted before Paginate, so the total covers all matches and not just one page.
  auto count = q.Count();
  page.Count = count.ok() ? count.value : 0;
  std::vector<ManagerInfo> rows;
  q.Paginate(page.P, page.Limit);
  if (auto st = q.Find(rows); !st.ok()) return st;
  page.SetRows(rows);
  return Status::Ok();
}

// ---- accounts ------------------------------------------------------------------------------

Status SaveManager(sql::Db& db, uint64_t roleId, Managers& row, uint64_t formerUid) {
  if (row.Username.empty()) return Status::Error("用户名不能为空");
  if (row.Uid == 0) return Status::Error("管理员UID不能为空");
  // The uid under which the account is stored now. With formerUid 7 and row.Uid 12, the account is
  // looked up under 7 and saved with 12; a formerUid of 0 means that the uid does not change.
  const uint64_t ownUid = formerUid != 0 ? formerUid : row.Uid;
  return db.Transaction([&](sql::Db& tx) -> Status {
    // The account is the one with this user name; failing that, this agent's account, so that a
    // rename updates the account instead of creating a second one.
    Managers found;
    auto byName = tx.Model<Managers>().Where("username = ?", row.Username).First(found);
    if (!byName.ok()) return byName.status;
    // The name may already belong to this agent, under the new or the former uid. Under a third
    // uid it is someone else's, and taking it over would overwrite that account.
    if (byName.value && found.Uid != row.Uid && found.Uid != ownUid) return Status::Error("用户名已存在");
    if (!byName.value) {
      auto byUid = tx.Model<Managers>().Where("uid = ?", ownUid).Order("manager_id").First(found);
      if (!byUid.ok()) return byUid.status;
    }
    const bool existing = found.ManagerId != 0;
    if (existing) {
      // With the stored id the row replaces the existing account. Its interface settings are
      // carried over because the ui_settings column is written below and would otherwise lose
      // them.
      row.ManagerId = found.ManagerId;
      row.UiSettings = found.UiSettings;
    }
    // A role given here becomes the default and is also granted, unless the grant exists already.
    // Without one the stored default stays, which is 0 for a new account.
    if (roleId > 0) {
      row.RoleId = uint32_t(roleId);
      tables::RolesUsers grant;
      auto has = tx.Model<tables::RolesUsers>().Where("uid = ? and role_id = ?", row.Uid, roleId).First(grant);
      if (!has.ok()) return has.status;
      if (!has.value) {
        grant = {};
        grant.Uid = row.Uid;
        grant.RoleId = uint32_t(roleId);
        if (auto st = tx.Insert(grant); !st.ok()) return st;
      }
    } else {
      row.RoleId = found.RoleId;
    }
    if (existing) {
      // An empty password means "keep the old one". When one is given, the salt must be made first
      // because the hash depends on it. The row then holds the hash instead of the plain text, so
      // passing the same row in again would hash the hash.
      if (!row.Password.empty()) {
        row.Salt = password::NewSalt();
        row.Password = password::MakePassword(row.Password, row.Salt);
        return tx.Save(row);
      }
      // The password and salt are left out of the columns, since the row has only empty values for
      // them.
      return tx.SaveColumns(row, {"uid", "username", "role_id", "ui_settings"});
    }
    // Only an existing account can go without a password, as it has a stored one to keep.
    if (row.Password.empty()) return Status::Error("密码不能为空");
    row.Salt = password::NewSalt();
    row.Password = password::MakePassword(row.Password, row.Salt);
    return tx.Insert(row);
  });
}

Status SaveManager(uint64_t roleId, Managers& row) {
  sql::Db db = sql::DB();
  return SaveManager(db, roleId, row);
}

// The phone number decides which user row is written. A number held by another uid is refused,
// also for a new agent, whose form.Uid is 0; a number held by the same uid updates that row; a
// free number leads to the agent's own row or a new one.
Status SaveManagerUser(uint64_t roleId, const ManagerAccountData& form) {
  tables::Users user;
  user.Scope = tables::ScopeSysUser;
  user.Nickname = form.Nickname;
  user.PhoneNumber = form.PhoneNumber;
  user.AvatarRid = form.AvatarRid;
  user.Gender = form.Gender;
  user.RealName = form.RealName;
  user.Email = form.Email;
  user.CreatedAt = int32_t(NowUnix());

  sql::Db db = sql::DB();
  tables::Users byPhone;
  auto found = db.Model<tables::Users>().Where("phone_number = ?", form.PhoneNumber).First(byPhone);
  if (!found.ok()) return found.status;
  if (found.value) {
    if (byPhone.Uid != form.Uid) return Status::Error("该手机号已存在");
    user.Uid = byPhone.Uid;
  } else if (form.Uid != 0) {
    // A new mobile number of an existing agent changes the agent's own user row: a new row would
    // leave the account pointing elsewhere, its login token and role grants with the old uid.
    Managers own;
    auto mine = db.Model<Managers>().Where("uid = ?", form.Uid).First(own);
    if (!mine.ok()) return mine.status;
    // The submitted uid is reused only if an account exists for it; otherwise user.Uid stays 0 and
    // a new user is inserted below.
    if (mine.value) user.Uid = form.Uid;
  }
  // SaveManager gets tx rather than a handle of its own, so the user row and the account belong to
  // one transaction.
  return db.Transaction([&](sql::Db& tx) -> Status {
    if (user.Uid != 0) {
      if (auto st = tx.Update(user); !st.ok()) return st;
    } else {
      if (auto st = tx.Insert(user); !st.ok()) return st;
      // The insert is expected to fill in the generated uid, and the account cannot be linked
      // without it.
      if (user.Uid == 0) return Status::Error("创建用户失败");
    }
    Managers row;
    row.Username = form.Username;
    row.Password = form.Password;
    row.Uid = user.Uid;
    // form.Uid goes along as the former uid, so the account is still found by it when the user
    // name has changed.
    return SaveManager(tx, roleId, row, form.Uid);
  });
}

// The name is compared first and needs no query. The uid is the fallback for callers whose name
// differs: it is compared with the uid of the configured account. If no name is configured, nobody
// is the super admin, and uid 0 never matches by uid.
bool IsSuperAdminAccount(uint64_t uid, std::string_view username) {
  const std::string admin = config::Get()->SuperAdmin;
  if (admin.empty()) return false;
  if (username == admin) return true;
  if (uid == 0) return false;
  auto current = GetManagerInfoByUsername(admin);
  return current.ok() && current.value.Manager.ManagerId != 0 && current.value.Manager.Uid == uid;
}

// Changes only the account's default; the grants in roles_users stay as they are.
Status UpdateDefaultRole(uint64_t uid, uint64_t roleId) {
  return sql::DB().Model<Managers>().Where("uid = ?", uid).UpdateColumn("role_id", sql::Value(roleId)).status;
}

// Hash and salt go out in one update, because either of them without the other would lock the
// agent out.
Status UpdateManagerPassword(uint64_t uid, std::string_view pass) {
  std::string salt = password::NewSalt();
  return sql::DB()
      .Model<Managers>()
      .Where("uid = ?", uid)
      .UpdateColumns({{"password", sql::Value(password::MakePassword(pass, salt))}, {"salt", sql::Value(salt)}})
      .status;
}

Status Delete(uint64_t managerId) {
  if (managerId == 0) return Status::Error("请指定客服ID");
  return sql::Transaction([&](sql::Db& tx) -> Status {
    // The account is read first because its uid is the key to the user row and the grants. An id
    // that no longer exists counts as done, so deleting twice is harmless.
    Managers m;
    auto r = tx.Model<Managers>().Where("manager_id = ?", managerId).First(m);
    if (!r.ok()) return r.status;
    if (!r.value) return Status::Ok();
    if (auto st = tx.Delete(m); !st.ok()) return st;
    if (auto d = tx.Model<tables::Users>().Where("uid = ?", m.Uid).Delete(); !d.ok()) return d.status;
    return tx.Model<tables::RolesUsers>().Where("uid = ?", m.Uid).Delete().status;
  });
}

// ---- roles ---------------------------------------------------------------------------------

Result<std::vector<Roles>> ManagerUserRoles(uint64_t uid) {
  std::vector<Roles> roles;
  // Roles come in the order in which they were granted. The left join keeps a grant even when its
  // role row is gone.
  Status st = sql::DB()
                  .Table("roles_users", "a")
                  .Select("a.*, b.*")
                  .LeftJoin("roles as b", "a.role_id = b.role_id")
                  .Where("a.uid = ?", uid)
                  .Order("a.role_user_id")
                  .Find(roles);
  if (!st.ok()) return Fail<std::vector<Roles>>(st);
  return {Status::Ok(), std::move(roles)};
}

// An unknown id gives success with an empty role, so callers check RoleId.
Result<Roles> GetRoleById(uint64_t roleId) {
  Roles role;
  auto r = sql::DB().Model<Roles>().Where("role_id = ?", roleId).First(role);
  if (!r.ok()) return Fail<Roles>(r.status);
  return {Status::Ok(), std::move(role)};
}

Result<std::vector<Roles>> RoleList() {
  std::vector<Roles> roles;
  if (auto st = sql::DB().Model<Roles>().Find(roles); !st.ok()) return Fail<std::vector<Roles>>(st);
  return {Status::Ok(), std::move(roles)};
}

// Looks up the code first, then uses the row found to detect a clash. Saving role 3 with a code
// held by role 5 is refused; with a code nobody holds, found.RoleId is 0 and the update goes
// ahead. CreatedAt is set only for a new role.
Status SaveRole(Roles& role) {
  if (role.Role.empty()) return Status::Error("角色编码不能为空");
  if (IsReservedRole(role.Role)) return Status::Error("不能使用保留角色名称(" + role.Role + ")");
  sql::Db db = sql::DB();
  Roles found;
  auto r = db.Model<Roles>().Where("role = ?", role.Role).First(found);
  if (!r.ok()) return r.status;
  if (role.RoleName.empty()) return Status::Error("角色名称不能为空");
  if (role.RoleId != 0) {
    if (found.RoleId != 0 && found.RoleId != role.RoleId) return Status::Error("角色编码已经被占用");
    // Nothing has changed, so no write is made.
    if (found.RoleId == role.RoleId && found.Role == role.Role && found.RoleName == role.RoleName) return Status::Ok();
    return db.Update(role);
  }
  if (found.RoleId != 0) return Status::Error("角色编码已经被占用");
  role.CreatedAt = NowUnix();
  return db.Insert(role);
}

// The users' grants go in the same transaction, so that none is left pointing at a deleted role.
Status DeleteRole(uint64_t roleId) {
  return sql::Transaction([&](sql::Db& tx) -> Status {
    if (auto d = tx.Model<Roles>().Where("role_id = ?", roleId).Delete(); !d.ok()) return d.status;
    return tx.Model<tables::RolesUsers>().Where("role_id = ?", roleId).Delete().status;
  });
}

Result<std::vector<uint64_t>> RoleAppIds(uint64_t roleId) {
  std::vector<uint64_t> ids;
  Status st = sql::DB().Table("roles_apps").Where("role_id = ?", roleId).Order("role_app_id").Pluck("app_id", ids);
  if (!st.ok()) return Fail<std::vector<uint64_t>>(st);
  return {Status::Ok(), std::move(ids)};
}

Result<std::vector<uint64_t>> RoleUserIds(uint64_t roleId) {
  std::vector<uint64_t> ids;
  Status st = sql::DB().Table("roles_users").Where("role_id = ?", roleId).Order("role_user_id").Pluck("uid", ids);
  if (!st.ok()) return Fail<std::vector<uint64_t>>(st);
  return {Status::Ok(), std::move(ids)};
}

// The inner join drops grants whose application no longer exists, whereas RoleAppIds returns their
// ids too.
Result<std::vector<Apps>> RoleApps(uint64_t roleId) {
  std::vector<Apps> apps;
  Status st = sql::DB()
                  .Table("roles_apps", "a")
                  .Select("a.*, b.*")
                  .InnerJoin("apps as b", "a.app_id = b.app_id")
                  .Where("a.role_id = ?", roleId)
                  .Order("a.role_app_id")
                  .Find(apps);
  if (!st.ok()) return Fail<std::vector<Apps>>(st);
  return {Status::Ok(), std::move(apps)};
}

Status RoleUsersPageList(uint64_t roleId, protocol::Page& page) {
  // The condition on d.role_id removes accounts without a matching grant despite the left join,
  // since NULL equals nothing. The select list differs from NewChain by the joined grant.
  auto q = sql::DB()
               .Table("managers", "a")
               .Select("a.*, b.*, c.*, d.*")
               .LeftJoin("users as b", "a.uid = b.uid")
               .LeftJoin("resources as c", "b.avatar_rid = c.resource_id")
               .LeftJoin("roles_users as d", "b.uid = d.uid")
               .Where("d.role_id = ?", roleId);
  // As in Search the count precedes Paginate, but here a failed count ends the call.
  auto count = q.Count();
  if (!count.ok()) return count.status;
  page.Count = count.value;
  std::vector<ManagerInfo> rows;
  q.Paginate(page.P, page.Limit);
  if (auto st = q.Find(rows); !st.ok()) return st;
  page.SetRows(rows);
  return Status::Ok();
}

Result<std::vector<ManagerInfo>> RoleUserList(std::string_view roleCode) {
  std::vector<ManagerInfo> rows;
  // Starts from the role, so a role without users still yields one row, with its user columns
  // NULL. Callers should not take the number of rows for the number of users.
  Status st = sql::DB()
                  .Table("roles", "a")
                  .Select("a.*, b.role_user_id, b.role_id, c.*")
                  .LeftJoin("roles_users as b", "a.role_id = b.role_id")
                  .LeftJoin("users as c", "b.uid = c.uid")
                  .Where("a.role = ?", std::string(roleCode))
                  .Find(rows);
  if (!st.ok()) return Fail<std::vector<ManagerInfo>>(st);
  return {Status::Ok(), std::move(rows)};
}

// Writes only the difference. With 1, 2 and 3 stored and 2 and 4 wanted, 4 is inserted, 1 and 3
// are deleted and the grant for 2 keeps its row. An empty list removes all of the role's grants.
Status SaveRoleAppIds(uint64_t roleId, const std::vector<uint64_t>& appIds) {
  auto current = RoleAppIds(roleId);
  if (!current.ok()) return current.status;
  std::set<uint64_t> have(current.value.begin(), current.value.end());
  std::set<uint64_t> want(appIds.begin(), appIds.end());
  std::vector<uint64_t> drop;
  for (uint64_t id : current.value) {
    if (!want.count(id)) drop.push_back(id);
  }
  return sql::Transaction([&](sql::Db& tx) -> Status {
    for (uint64_t id : appIds) {
      if (have.count(id)) continue;
      tables::RolesApps grant;
      grant.RoleId = uint32_t(roleId);
      grant.AppId = uint32_t(id);
      if (auto st = tx.Insert(grant); !st.ok()) return st;
    }
    // Returns early so that no delete is built with an empty "in" list.
    if (drop.empty()) return Status::Ok();
    return tx.Model<tables::RolesApps>().Where("role_id = ? and app_id in ?", roleId, drop).Delete().status;
  });
}

// Repeating the call changes nothing: an existing grant is reported as success.
Status AddRoleUser(uint64_t uid, uint64_t roleId) {
  sql::Db db = sql::DB();
  tables::RolesUsers grant;
  auto has = db.Model<tables::RolesUsers>().Where("uid = ? and role_id = ?", uid, roleId).First(grant);
  if (!has.ok()) return has.status;
  if (has.value) return Status::Ok();
  grant = {};
  grant.Uid = uint32_t(uid);
  grant.RoleId = uint32_t(roleId);
  return db.Insert(grant);
}

Status DelRoleUser(uint64_t uid, uint64_t roleId) {
  return sql::DB().Model<tables::RolesUsers>().Where("uid = ? and role_id = ?", uid, roleId).Delete().status;
}

Result<std::vector<uint64_t>> FindAppRoleIdList(std::string_view appKey) {
  std::vector<uint64_t> ids;
  Status st = sql::DB()
                  .Table("apps", "a")
                  .LeftJoin("roles_apps as b", "a.app_id=b.app_id")
                  .LeftJoin("roles as c", "b.role_id=c.role_id")
                  .Where("a.app_name = ?", std::string(appKey))
                  .Pluck("c.role_id", ids);
  if (!st.ok()) return Fail<std::vector<uint64_t>>(st);
  std::vector<uint64_t> out;
  // The left joins give an application without roles a row whose role id is NULL. Such ids are
  // dropped, and if none remains, the result is an error, just as for an unknown application.
  for (uint64_t id : ids) {
    if (id > 0) out.push_back(id);
  }
  if (out.empty()) return Fail<std::vector<uint64_t>>(Status::Error("没找到用户"));
  return {Status::Ok(), std::move(out)};
}

// An empty field means "not submitted" and keeps the stored value, so a field cannot be cleared
// this way. MenuFold is taken in any case, so a partial update has to carry the current state.
UiSettings MergeUiSettings(const UiSettings& stored, const UiSettings& next) {
  UiSettings out = stored;
  if (!next.Stats.empty()) out.Stats = next.Stats;
  if (!next.Layout.empty()) out.Layout = next.Layout;
  if (!next.LatestApp.empty()) out.LatestApp = next.LatestApp;
  out.MenuFold = next.MenuFold;
  return out;
}

Status UpdateUISetting(uint64_t uid, const UiSettings& settings) {
  auto info = GetManagerInfoByUid(uid);
  if (!info.ok()) return info.status;
  if (info.value.Manager.ManagerId == 0) return Status::Error("获取用户信息失败");
  const auto& stored = info.value.Manager.UiSettings;
  // An account that has no settings yet takes the submitted ones as they are.
  UiSettings merged = stored ? MergeUiSettings(*stored, settings) : settings;
  return sql::DB()
      .Model<Managers>()
      .Where("uid = ?", uid)
      .UpdateColumn("ui_settings", sql::Value(json::Encode(merged)))
      .status;
}

// ---- applications --------------------------------------------------------------------------

Result<std::vector<Apps>> GetAllApps() {
  std::vector<Apps> apps;
  if (auto st = sql::DB().Model<Apps>().Order("app_id").Find(apps); !st.ok()) return Fail<std::vector<Apps>>(st);
  return {Status::Ok(), std::move(apps)};
}

// Makes the table match the submitted list, with AppName as the key. With a, b and c stored and a,
// c and d submitted, a and c are updated if they differ, d is inserted and b is deleted.
Status UpdateApps(const std::vector<Apps>& apps) {
  auto all = GetAllApps();
  if (!all.ok()) return all.status;
  std::map<std::string, Apps> stored;
  for (const auto& a : all.value) stored[a.AppName] = a;
  std::set<std::string> submitted;
  for (const auto& a : apps) submitted.insert(a.AppName);
  return sql::Transaction([&](sql::Db& tx) -> Status {
    size_t found = 0;
    std::vector<Apps> fresh;
    for (const auto& a : apps) {
      auto it = stored.find(a.AppName);
      if (it == stored.end()) {
        fresh.push_back(a);
        continue;
      }
      ++found;
      // The stored copy is changed, not the submitted one, because it carries the AppId that
      // identifies the row to save.
      Apps& cur = it->second;
      if (cur.Name == a.Name && cur.Icon == a.Icon && cur.Introduce == a.Introduce) continue;
      cur.Name = a.Name;
      cur.Icon = a.Icon;
      cur.Introduce = a.Introduce;
      if (auto st = tx.SaveColumns(cur, {"app_name", "name", "icon", "introduce"}); !st.ok()) return st;
    }
    for (const auto& a : fresh) {
      // Only the descriptive fields are copied, so an id in the submitted entry is not written.
      Apps row;
      row.AppName = a.AppName;
      row.Name = a.Name;
      row.Icon = a.Icon;
      row.Introduce = a.Introduce;
      if (auto st = tx.Insert(row); !st.ok()) return st;
    }
    // found counts the submitted entries that matched a stored one. If it reaches the number
    // stored, there is nothing to look for here.
    if (found < stored.size()) {
      // By id rather than "app_name not in (...)": an empty module list must delete every entry.
      std::vector<uint64_t> gone;
      for (const auto& [name, a] : stored) {
        if (!submitted.count(name)) gone.push_back(a.AppId);
      }
      if (!gone.empty()) {
        if (auto d = tx.Model<Apps>().Where("app_id in ?", gone).Delete(); !d.ok()) return d.status;
      }
    }
    return Status::Ok();
  });
}

}  // namespace kiv::model::accounts
