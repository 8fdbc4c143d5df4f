// The action table: every WebSocket action, its gate and its handler, in one place.
// Adding an action is one row; the handler named in the row is the function that serves it.
// An action absent from the table answers 1030.
#include "router/actions.h"

#include "app/channels/actions.h"
#include "app/contact/actions.h"
#include "app/install/actions.h"
#include "app/login/actions.h"
#include "app/managers/actions.h"
#include "app/resources/actions.h"
#include "app/robots/actions.h"
#include "app/stats/actions.h"
#include "app/system/actions.h"
#include "app/tickets/actions.h"
#include "app/users/actions.h"
#include "dialog/actions.h"
#include "http/server.h"
#include "robot/engine.h"
#include "ws/action_table.h"
#include "ws/actions.h"
#include "ws/endpoint.h"
#include "ws/stats/action.h"

namespace kiv::router {

using ws::Gate;
namespace install = app::install;
namespace login = app::login;
namespace mgr = app::managers;
namespace sys = app::system;
namespace channels = app::channels;
namespace resources = app::resources;
namespace users = app::users;
namespace contact = app::contact;
namespace tickets = app::tickets;
namespace bot = app::robots;

namespace {

// clang-format off
const ws::Route kActions[] = {
    // action                    gate          handler
    {"login",                    Gate::None,   login::ActionLogin},
    {"captcha",                  Gate::None,   login::ActionCaptcha, /*solo=*/true},
    {"captcha.check",            Gate::None,   login::ActionCaptchaCheck},
    {"systems.status",           Gate::None,   sys::ActionStatus},
    {"systems.agents",           Gate::None,   sys::ActionDiscover},
    {"install",                  Gate::None,   install::ActionIndex},
    {"install.redisCheck",       Gate::None,   install::ActionCheckRedis},
    {"install.mySQLCheck",       Gate::None,   install::ActionCheckMysql},
    {"install.saveSuperAdmin",   Gate::None,   install::ActionSaveSuperAdmin},
    {"install.saveApps",         Gate::None,   install::ActionSaveApps},
    {"sys:status",               Gate::None,   ws::stats::SysStatus},
    {"account.delete",           Gate::Super,  mgr::ActionAccountDelete},
    {"logout",                   Gate::Bound,  login::ActionLogout},
    {"session.start",            Gate::None,   dialog::ActionSessionStart},
    {"initialize",               Gate::None,   dialog::ActionInitialize},
    {"clients.list",             Gate::Agent,  ws::ActionClientsList},
    {"clients.ban",              Gate::Agent,  ws::ActionClientsBan},
    {"clients.banInfo",          Gate::Agent,  ws::ActionClientsBanInfo},
    {"clients.changeStatus",     Gate::Agent,  ws::ActionClientsChangeStatus},
    {"app.list",                 Gate::Agent,  mgr::ActionAppList},
    {"app.update",               Gate::Agent,  mgr::ActionAppUpdate},
    {"account.save",             Gate::Agent,  mgr::ActionAccountSave},
    {"manager.roles",            Gate::Agent,  mgr::ActionManagerRoles},
    {"manager.roleUsersSelectOptions", Gate::Agent, mgr::ActionManagerRoleUsersSelectOptions},
    {"manager.search",           Gate::Agent,  mgr::ActionManagerSearch},
    {"manager.setRole",          Gate::Agent,  mgr::ActionManagerSetRole},
    {"manager.customerList",     Gate::Agent,  mgr::ActionManagerCustomerList},
    {"manager.findCustomerByUid", Gate::Agent, mgr::ActionManagerFindCustomerByUid},
    {"role.addRoleUser",         Gate::Agent,  mgr::ActionRoleAddRoleUser},
    {"role.delRole",             Gate::Agent,  mgr::ActionRoleDelRole},
    {"role.delRoleUser",         Gate::Agent,  mgr::ActionRoleDelRoleUser},
    {"role.getByRoleId",         Gate::Agent,  mgr::ActionRoleGetByRoleId},
    {"role.getRoleApps",         Gate::Agent,  mgr::ActionRoleGetRoleApps},
    {"role.list",                Gate::Agent,  mgr::ActionRoleList},
    {"role.saveRole",            Gate::Agent,  mgr::ActionRoleSaveRole},
    {"role.saveRoleApps",        Gate::Agent,  mgr::ActionRoleSaveRoleApps},
    {"role.userPageList",        Gate::Agent,  mgr::ActionRoleUserPageList},
    {"ui.update",                Gate::Agent,  mgr::ActionUiUpdate},
    {"dialog.msg",               Gate::Bound,  dialog::ActionDialogMsg, /*solo=*/false, /*quick=*/true},
    {"dialog.resMsg",            Gate::Bound,  dialog::ActionDialogResMsg},
    {"dialog.event",             Gate::Bound,  dialog::ActionDialogEvent},
    {"dialog.switch",            Gate::Bound,  dialog::ActionDialogSwitch},
    {"dialog.assume",            Gate::Agent,  dialog::ActionDialogAssume},
    {"dialog.close",             Gate::Agent,  dialog::ActionDialogClose},
    {"session.list",             Gate::Agent,  dialog::ActionSessionList},
    {"session.count",            Gate::Agent,  dialog::ActionSessionCount},
    {"records.findByIds",        Gate::Agent,  dialog::ActionRecordsFindByIds},
    {"records.findRecords",      Gate::Agent,  dialog::ActionRecordsFindRecords},
    {"records.pageList",         Gate::Agent,  dialog::ActionRecordsPageList},
    {"knowledge.reload",         Gate::Agent,  dialog::ActionKnowledgeReload},
    {"subscriber",               Gate::Agent,  ws::ActionSubscriber},
    {"systems.configs",          Gate::Super,  sys::ActionConfigs},
    {"systems.updates",          Gate::Super,  sys::ActionUpdates},
    {"channel.list",             Gate::Agent,  channels::ActionList},
    {"channel.update",           Gate::Agent,  channels::ActionUpdate},
    {"channel.pageList",         Gate::Agent,  channels::ActionPageList},
    {"channel.delete",           Gate::Agent,  channels::ActionDelete},
    {"resource.uploadImg",       Gate::Bound,  resources::ActionUploadImg},
    {"resource.uploadFile",      Gate::Agent,  resources::ActionUploadFile},
    {"resource.delFile",         Gate::Agent,  resources::ActionDelFile},
    {"resource.fileList",        Gate::Agent,  resources::ActionFileList},
    {"user.list",                Gate::Agent,  users::ActionList},
    {"user.info",                Gate::Agent,  users::ActionInfo},
    {"user.update",              Gate::Agent,  users::ActionUpdate},
    {"user.delete",              Gate::Agent,  users::ActionDelete},
    {"contact.findContactList",  Gate::Agent,  contact::ActionFindContactList},
    {"contact.getInfo",          Gate::Agent,  contact::ActionGetInfo},
    {"contact.saveContact",      Gate::Agent,  contact::ActionSaveContact},
    {"contact.update",           Gate::Agent,  contact::ActionUpdate},
    {"contact.delete",           Gate::Agent,  contact::ActionDelete},
    {"cActivity.pageList",       Gate::Agent,  contact::ActionActivityPageList},
    {"cActivity.addActivity",    Gate::Agent,  contact::ActionAddActivity},
    {"ticket.save",              Gate::Agent,  tickets::ActionSave},
    {"ticket.addEvent",          Gate::Agent,  tickets::ActionAddEvent},
    {"ticket.eventData",         Gate::Agent,  tickets::ActionEventData},
    {"ticket.findByKey",         Gate::Agent,  tickets::ActionFindByKey},
    {"sysStats",                 Gate::Agent,  app::stats::ActionIndex},
    {"robot.list",               Gate::Agent,  bot::ActionRobotList},
    {"robot.enableList",         Gate::Agent,  bot::ActionRobotEnableList},
    {"robot.save",               Gate::Agent,  bot::ActionRobotSave},
    {"robot.changeStatus",       Gate::Agent,  bot::ActionRobotChangeStatus},
    {"robot.delete",             Gate::Agent,  bot::ActionRobotDelete},
    {"event.allEvents",          Gate::Agent,  bot::ActionEventAllEvents},
    {"event.save",               Gate::Agent,  bot::ActionEventSave},
    {"script.pageList",          Gate::Agent,  bot::ActionScriptPageList},
    {"script.detail",            Gate::Agent,  bot::ActionScriptDetail},
    {"script.update",            Gate::Agent,  bot::ActionScriptUpdate},
    {"script.delete",            Gate::Agent,  bot::ActionScriptDelete},
    {"scriptMsg.pageList",       Gate::Agent,  bot::ActionMsgPageList},
    {"scriptMsg.findByIds",      Gate::Agent,  bot::ActionMsgFindByIds},
    {"scriptMsg.save",           Gate::Agent,  bot::ActionMsgSave},
    {"scriptMsg.delete",         Gate::Agent,  bot::ActionMsgDelete},
};
// clang-format on

}  // namespace

// Hands the whole table over in one call and then installs the robot engine, so start-up needs
// only this function for both. A handler name that does not exist stops the build, but a mistyped
// action string or a wrong gate compiles, so check those two columns by eye when adding a row.
void RegisterActions() {
  // kActions has static storage, so its rows stay valid until the process ends. Its length comes
  // from the initializer, so a new row needs no count to be updated. The flags at the end of a row
  // are filled by position: captcha needs only solo, while dialog.msg has to spell out solo=false
  // to reach quick.
  ws::Register(kActions);
  // The robot engine serves the dialogs these actions start.
  robot::Install();
}

// Adapts an HTTP upgrade to the WebSocket endpoint: the handler repacks the request as the type
// ws::Accept takes, then gives away both socket and request. Its body runs later, when a
// connection asks for the upgrade, so it must not count on anything local to this function.
void RegisterWebSocket(http::Server& server) {
  // The lambda captures nothing, not even server, so connections share no state through it. socket
  // and req arrive by value: the handler owns both, which is why each part can be moved out below
  // instead of copied.
  server.Upgrade("/ws", [](boost::asio::ip::tcp::socket socket, http::UpgradeRequest req) {
    // The HTTP and WebSocket sides each have their own request type, and this is where one becomes
    // the other. Three fields are carried over: target, hold and headers. A field added to the
    // WebSocket type keeps its default until it is filled here as well.
    ws::UpgradeRequest up;
    // The target goes across as it is: nothing is split or decoded here, so the receiver gets the
    // same text that rawTarget held.
    up.target = std::move(req.rawTarget);
    // Has to travel with the request: req is destroyed when the lambda returns, and without this
    // line what hold keeps would end with it.
    up.hold = std::move(req.hold);
    // The number of headers is known, so one allocation is enough: with 12 headers there is room
    // for 12 and the loop does not reallocate. With none, the loop is skipped and the list stays
    // empty.
    up.headers.reserve(req.headers.size());
    // Each header becomes one name and value entry, in the order of the request. Nothing is merged
    // or changed in case, so a name sent twice gives two entries. The loop variable must stay a
    // non-const reference: with const the moves would quietly turn into copies.
    for (auto& h : req.headers) up.headers.emplace_back(std::move(h.name), std::move(h.value));
    // Must come last, since it gives up both the socket and the filled request, and neither may be
    // touched afterwards. The handler itself reads and writes nothing on the socket; from here on
    // the connection belongs to the ws side.
    ws::Accept(std::move(socket), std::move(up));
  });
}

}  // namespace kiv::router
