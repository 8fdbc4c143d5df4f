#pragma once
// Console actions over agents, roles and applications.
namespace kiv::ws {
class Context;
}

namespace kiv::app::managers {

void ActionAccountSave(ws::Context& c);                    // "account.save"
void ActionAccountDelete(ws::Context& c);                  // "account.delete"
void ActionManagerSearch(ws::Context& c);                  // "manager.search"
void ActionManagerCustomerList(ws::Context& c);            // "manager.customerList"
void ActionManagerFindCustomerByUid(ws::Context& c);       // "manager.findCustomerByUid"
void ActionManagerRoles(ws::Context& c);                   // "manager.roles"
void ActionManagerRoleUsersSelectOptions(ws::Context& c);  // "manager.roleUsersSelectOptions"
void ActionManagerSetRole(ws::Context& c);                 // "manager.setRole"
void ActionUiUpdate(ws::Context& c);                       // "ui.update"
void ActionRoleList(ws::Context& c);                       // "role.list"
void ActionRoleGetByRoleId(ws::Context& c);                // "role.getByRoleId"
void ActionRoleSaveRole(ws::Context& c);                   // "role.saveRole"
void ActionRoleDelRole(ws::Context& c);                    // "role.delRole"
void ActionRoleGetRoleApps(ws::Context& c);                // "role.getRoleApps"
void ActionRoleSaveRoleApps(ws::Context& c);               // "role.saveRoleApps"
void ActionRoleUserPageList(ws::Context& c);               // "role.userPageList"
void ActionRoleAddRoleUser(ws::Context& c);                // "role.addRoleUser"
void ActionRoleDelRoleUser(ws::Context& c);                // "role.delRoleUser"
void ActionAppList(ws::Context& c);                        // "app.list"
void ActionAppUpdate(ws::Context& c);                      // "app.update"

}  // namespace kiv::app::managers
