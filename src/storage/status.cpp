/*
 * Turns the stored status into a code and its text, running a store's own check only when the
 * stored status blames that store.
 */
#include "storage/status.h"

#include "storage/kv/holder.h"
#include "storage/sql/holder.h"

namespace kiv::storage {

SystemState GetSystemStatus() {
  using config::SystemStatus;
  auto state = [](SystemStatus s) { return SystemState{s, config::GetStatusMsg(s)}; };
  SystemStatus s = config::SysStatus();
  if (s == SystemStatus::SysOK) return state(SystemStatus::SysOK);
  if (!sql::HasHolder()) return state(SystemStatus::SysUnInitialize);
  // && stops early, so a stored Redis error never runs the MySQL check.
  if (s == SystemStatus::SysMySQLError && !sql::CanIUseMySQL().ok()) return state(SystemStatus::SysMySQLError);
  if (!kv::RedisConnected()) return state(SystemStatus::SysUnInitialize);
  if (s == SystemStatus::SysRedisError && !kv::CanIUseRedis().ok()) return state(SystemStatus::SysRedisError);
  return state(SystemStatus::SysOK);
}

}  // namespace kiv::storage
