// Links of the relational store to the running configuration and the logger.
#include "config/config.h"
#include "storage/sql/holder.h"
#include "storage/sql/status_link.h"
#include "util/log.h"

namespace kiv::sql {

namespace detail {

// A failed SQLite connection is reported as SysMySQLError too, because the holder passes on
// nothing but ok or not ok.
void PublishStatus(bool ok) {
  config::SetSysStatus(ok ? config::SystemStatus::SysOK : config::SystemStatus::SysMySQLError);
}

void LogInfo(std::string_view msg, boost::json::object fields) { log::Info(msg, std::move(fields)); }
void LogError(std::string_view msg, boost::json::object fields) { log::Error(msg, std::move(fields)); }

}  // namespace detail

// Copies the settings into a plain struct. `l` refers into the object behind `c`, so `c` has to
// stay in scope until the copying is done. The SQLite path is filled in whatever Enable says.
DbConfig ConfigFromRuntime() {
  auto c = config::Get();
  const auto& l = c->MySQLConfig.LogicConfig;
  DbConfig d;
  d.host = l.Host;
  d.port = l.Port;
  d.user = l.User;
  d.password = l.Password;
  d.database = l.Database;
  d.prefix = l.Prefix;
  d.idle = l.Idle;
  d.maxLifetime = l.MaxLifetime;
  d.heartBeatTime = l.HeartBeatTime;
  d.maxOpen = l.MaxOpen;
  d.enable = l.Enable;
  d.sqlitePath = config::GetDataPath("kiv.db");
  d.logSql = c->IsTest;
  return d;
}

}  // namespace kiv::sql
