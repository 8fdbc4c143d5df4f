#pragma once
// The installation wizard: behind the installation code printed on the server's console.
namespace kiv::ws {
class Context;
}

namespace kiv::app::install {

void ActionIndex(ws::Context& c);           // "install"
void ActionCheckMysql(ws::Context& c);      // "install.mySQLCheck"
void ActionCheckRedis(ws::Context& c);      // "install.redisCheck"
void ActionSaveSuperAdmin(ws::Context& c);  // "install.saveSuperAdmin"
void ActionSaveApps(ws::Context& c);        // "install.saveApps"

}  // namespace kiv::app::install
