#pragma once
// Agents, their roles and the applications granted to roles, over the tables of the relational store.
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "storage/sql/query.h"
#include "tables/composite.h"
#include "tables/records.h"
#include "util/status.h"

namespace kiv::model::accounts {

using tables::Apps;
using tables::ManagerAccountData;
using tables::ManagerInfo;
using tables::Managers;
using tables::Roles;
using tables::UiSettings;

// Codes a role may not take: the console uses them for its own routes.
bool IsReservedRole(std::string_view code);

// ---- the manager list: managers a, users b, resources c ----
using ManagerList = sql::ListQuery<ManagerInfo, protocol::Page>;
ManagerList NewChain();
// Counts, reads one page and sets max.
Status Query(ManagerList& list, protocol::Page& out);

Result<ManagerInfo> GetManagerInfoByUid(uint64_t uid);
Result<ManagerInfo> GetManagerInfoByUsername(std::string_view username);
// The manager whose password matches; kMsgWrongPassword otherwise.
inline constexpr std::string_view kMsgWrongPassword = "用户名或密码错误";
Result<ManagerInfo> Login(std::string_view username, std::string_view password);

// All agents, one page, in storage order (the colleagues of the contact book).
Result<std::vector<ManagerInfo>> FindManager(const protocol::Page& page);

// The page of agents matching the keywords (uid, mobile number, QQ / user name, e-mail, WeChat).
Status Search(std::string_view keywords, protocol::Page& page);

// Writes an account (insert or full update) inside an open transaction; a role id above 0 becomes
// the default role and is granted. A password is stored salted and hashed; without one an existing
// account keeps its hash. `formerUid` is the agent's user before this save when the form moved it to
// a new user row (a changed mobile number): the account of that user is still the agent's own.
Status SaveManager(sql::Db& tx, uint64_t roleId, Managers& row, uint64_t formerUid = 0);
Status SaveManager(uint64_t roleId, Managers& row);
// The account form: the user row (found by mobile number or new) and the account, in one transaction.
Status SaveManagerUser(uint64_t roleId, const ManagerAccountData& form);
Status UpdateDefaultRole(uint64_t uid, uint64_t roleId);
// Whether a change of the account with this user name, or of the agent with this uid, would change
// the super administrator's account. Only a connection holding "superAdmin" may make such a change.
bool IsSuperAdminAccount(uint64_t uid, std::string_view username);
inline constexpr std::string_view kMsgOnlySuperAdmin = "只有超级管理员才能修改超级管理员账号";
Status UpdateManagerPassword(uint64_t uid, std::string_view password);
// Removes the account, its user row and its role grants.
Status Delete(uint64_t managerId);

// ---- roles ----
Result<std::vector<Roles>> ManagerUserRoles(uint64_t uid);
Result<Roles> GetRoleById(uint64_t roleId);
Result<std::vector<Roles>> RoleList();
// Validates and writes a role; `role` gets its new id and creation time after an insert.
Status SaveRole(Roles& role);
Status DeleteRole(uint64_t roleId);
Result<std::vector<uint64_t>> RoleAppIds(uint64_t roleId);
Result<std::vector<uint64_t>> RoleUserIds(uint64_t roleId);
Result<std::vector<Apps>> RoleApps(uint64_t roleId);
Status RoleUsersPageList(uint64_t roleId, protocol::Page& page);
Result<std::vector<ManagerInfo>> RoleUserList(std::string_view roleCode);
// Grants exactly these applications: inserts the missing ones, removes the others.
Status SaveRoleAppIds(uint64_t roleId, const std::vector<uint64_t>& appIds);
Status AddRoleUser(uint64_t uid, uint64_t roleId);
Status DelRoleUser(uint64_t uid, uint64_t roleId);
// The roles granted the application with this key.
Result<std::vector<uint64_t>> FindAppRoleIdList(std::string_view appKey);
// Lays the new preferences over the stored ones and stores the result.
Status UpdateUISetting(uint64_t uid, const UiSettings& settings);
// The merge rule of the preferences: non-empty keys of `next` replace, menuFold always follows `next`.
UiSettings MergeUiSettings(const UiSettings& stored, const UiSettings& next);

// ---- applications ----
Result<std::vector<Apps>> GetAllApps();
// Follows the console's module list: updates changed entries, inserts new ones, deletes the rest.
Status UpdateApps(const std::vector<Apps>& apps);

}  // namespace kiv::model::accounts
