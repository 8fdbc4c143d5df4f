#include "app/managers/actions.h"

#include <charconv>

#include "model/accounts/accounts.h"
#include "util/validate.h"
#include "ws/context.h"

namespace kiv::app::managers {

using namespace model::accounts;

namespace {

// The request of "account.save".
struct ManagerReq {
  uint64_t RoleId = 0;
  std::optional<ManagerAccountData> Account;
  KIV_FIELDS(ManagerReq, KIV_FIELD(RoleId, "roleId"), KIV_FIELD(Account, "account"))
  KIV_RULES(KIV_RULE(RoleId, "角色ID", "required"), KIV_RULE(Account, "账号信息", "required"))
  Status Validate() const { return validate::Normal().Validate(*this); }
};

struct SelectOption {
  std::string Label;
  uint64_t Value = 0;
  KIV_FIELDS(SelectOption, KIV_FIELD(Label, "label"), KIV_FIELD(Value, "value"))
};

struct RoleAppsRes {
  std::vector<Apps> AppsList;
  std::vector<uint64_t> UseIds;
  KIV_FIELDS(RoleAppsRes, KIV_FIELD(AppsList, "apps"), KIV_FIELD(UseIds, "useIds"))
};

const std::string kEmptyText;

}  // namespace

void ActionAccountSave(ws::Context& c) {
  ManagerReq req;
  if (auto st = c.BindingJson(req); !st.ok()) return c.SendCode(1, st.message());
  if (!req.Account) return c.SendCode(1, "账号信息为必填字段");
  // Only the super administrator may change the super administrator's account; otherwise any agent
  // could take it over by resetting its password.
  if (IsSuperAdminAccount(req.Account->Uid, req.Account->Username) && !c.client.HasRole("superAdmin")) {
    return c.SendCode(2, kMsgOnlySuperAdmin);
  }
  if (auto st = SaveManagerUser(req.RoleId, *req.Account); !st.ok()) return c.SendCode(2, st.message());
  c.SendOk();
}

void ActionAccountDelete(ws::Context& c) {
  uint64_t managerId = c.GetId("managerId");
  if (managerId == 0) return c.SendCode(1, "客服ID不能为空");
  if (auto st = Delete(managerId); !st.ok()) return c.SendCode(2, st.message());
  c.SendOk();
}

void ActionManagerSearch(ws::Context& c) {
  protocol::Page page = c.GetPage(100);
  if (auto st = Search(c.Get("keywords"), page); !st.ok()) return c.SendCode(1, st.message());
  auto holders = RoleUserIds(c.GetId("roleId"));
  if (!holders.ok()) return c.SendCode(1, holders.status.message());
  page.SetExd(holders.value);
  c.Send(page);
}

void ActionManagerCustomerList(ws::Context& c) {
  auto roleIds = FindAppRoleIdList("customer");
  if (!roleIds.ok()) return c.SendCode(1, roleIds.status.message());
  ManagerList list = NewChain();
  if (auto st = c.GetJson(*list.page); !st.ok()) return c.SendCode(2, st.message());
  list.query.Where("a.role_id in ?", roleIds.value);
  protocol::Page page;
  if (auto st = Query(list, page); !st.ok()) return c.SendCode(3, st.message());
  c.Send(page);
}

void ActionManagerFindCustomerByUid(ws::Context& c) {
  std::vector<std::string> uidTexts;
  if (auto st = c.GetJson(uidTexts); !st.ok()) return c.SendCode(2, st.message());
  std::vector<uint64_t> uids;
  for (const auto& t : uidTexts) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && p == t.data() + t.size()) uids.push_back(v);
  }
  ManagerList list = NewChain();
  list.page->Limit = 200;
  list.query.Where("a.uid in ?", uids);
  protocol::Page page;
  if (auto st = Query(list, page); !st.ok()) return c.SendCode(3, st.message());
  c.Send(page);
}

void ActionManagerRoles(ws::Context& c) {
  auto roles = RoleList();
  if (!roles.ok()) return c.SendCode(1, roles.status.message());
  c.Send(roles.value);
}

void ActionManagerRoleUsersSelectOptions(ws::Context& c) {
  std::string role = c.Get("role");
  if (role.empty()) return c.SendCode(1, "角色不能为空");
  auto rows = RoleUserList(role);
  if (!rows.ok()) return c.SendCode(1, rows.status.message());
  std::vector<SelectOption> options;
  for (const auto& r : rows.value) {
    if (r.User.User.Uid == 0) continue;
    options.push_back({r.User.User.Nickname, r.User.User.Uid});
  }
  if (options.empty()) return c.SendOk();
  c.Send(options);
}

void ActionManagerSetRole(ws::Context& c) {
  uint64_t uid = c.client.GetUintUniqueId();
  if (uid == 0) return c.SendCode(1, "用户ID不是数字: " + c.client.UniqueId());
  uint64_t roleId = c.GetId("roleId");
  if (roleId == 0) return c.SendCode(2, "角色ID不能为空");
  auto roles = ManagerUserRoles(uid);
  if (!roles.ok()) return c.SendCode(6, "登录失败");
  for (const auto& r : roles.value) {
    if (r.RoleId != 0 && r.RoleId == roleId) {
      if (auto st = UpdateDefaultRole(uid, roleId); !st.ok()) return c.SendCode(2, st.message());
      return c.SendOk();
    }
  }
  c.SendCode(2, "请确认角色是否存在");
}

void ActionUiUpdate(ws::Context& c) {
  UiSettings settings;
  if (auto st = c.GetJson(settings); !st.ok()) return c.SendCode(1, "获取参数失败");
  uint64_t uid = c.client.GetUintUniqueId();
  if (uid == 0) return c.SendCode(2, "获取用户ID失败");
  if (auto st = UpdateUISetting(uid, settings); !st.ok()) return c.SendCode(3, st.message());
  c.Send(settings);
}

void ActionRoleList(ws::Context& c) { ActionManagerRoles(c); }

void ActionRoleGetByRoleId(ws::Context& c) {
  uint64_t roleId = c.GetId("roleId");
  if (roleId == 0) return c.SendCode(1, "角色ID不能为空");
  auto role = GetRoleById(roleId);
  if (!role.ok()) return c.SendCode(2, role.status.message());
  c.Send(role.value);
}

void ActionRoleSaveRole(ws::Context& c) {
  Roles role;
  if (auto st = c.GetJson(role); !st.ok()) return c.SendCode(1, st.message());
  if (auto st = SaveRole(role); !st.ok()) return c.SendCode(2, st.message());
  c.Send(role);
}

void ActionRoleDelRole(ws::Context& c) {
  uint64_t roleId = c.GetId("roleId");
  if (roleId == 0) return c.SendCode(1, "角色ID不能为空");
  auto holders = RoleUserIds(roleId);
  if (!holders.ok()) return c.SendCode(2, holders.status.message());
  if (!holders.value.empty()) return c.SendCode(3, "不能删除该角色");
  if (auto st = DeleteRole(roleId); !st.ok()) return c.SendCode(4, st.message());
  c.Send(kEmptyText);
}

void ActionRoleGetRoleApps(ws::Context& c) {
  uint64_t roleId = c.GetId("roleId");
  if (roleId == 0) return c.SendCode(1, "角色不能为空");
  auto ids = RoleAppIds(roleId);
  if (!ids.ok()) return c.SendCode(2, ids.status.message());
  auto apps = GetAllApps();
  if (!apps.ok()) return c.SendCode(3, apps.status.message());
  c.Send(RoleAppsRes{std::move(apps.value), std::move(ids.value)});
}

void ActionRoleSaveRoleApps(ws::Context& c) {
  std::vector<uint64_t> appIds;
  if (auto st = json::Decode(c.Get("appIds"), appIds); !st.ok()) return c.SendCode(1, st.message());
  uint64_t roleId = c.GetId("roleId");
  if (roleId == 0) return c.SendCode(1, "角色ID不能为空");
  if (auto st = SaveRoleAppIds(roleId, appIds); !st.ok()) return c.SendCode(1, st.message());
  c.Send(kEmptyText);
}

void ActionRoleUserPageList(ws::Context& c) {
  uint64_t roleId = c.GetId("roleId");
  if (roleId == 0) return c.SendCode(1, "角色不能为空");
  protocol::Page page = c.GetPage(100);
  if (auto st = RoleUsersPageList(roleId, page); !st.ok()) return c.SendCode(2, st.message());
  c.Send(page);
}

void ActionRoleAddRoleUser(ws::Context& c) {
  uint64_t uid = c.GetId("uid"), roleId = c.GetId("roleId");
  if (uid == 0 || roleId == 0) return c.SendCode(1, "用户或角色ID不能为空");
  if (auto st = AddRoleUser(uid, roleId); !st.ok()) return c.SendCode(2, st.message());
  c.SendOk();
}

void ActionRoleDelRoleUser(ws::Context& c) {
  uint64_t uid = c.GetId("uid"), roleId = c.GetId("roleId");
  if (uid == 0 || roleId == 0) return c.SendCode(1, "用户或角色ID不能为空");
  if (auto st = DelRoleUser(uid, roleId); !st.ok()) return c.SendCode(2, st.message());
  c.SendOk();
}

void ActionAppList(ws::Context& c) {
  auto apps = GetAllApps();
  if (!apps.ok()) return c.SendCode(1, apps.status.message());
  c.Send(apps.value);
}

void ActionAppUpdate(ws::Context& c) {
  std::vector<Apps> apps;
  if (auto st = c.GetJson(apps); !st.ok()) return c.SendCode(1, st.message());
  if (auto st = UpdateApps(apps); !st.ok()) return c.SendCode(1, st.message());
  c.SendOk();
}

}  // namespace kiv::app::managers
