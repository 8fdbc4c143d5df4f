#include "storage/connect.h"

#include "storage/kv/holder.h"
#include "storage/sql/holder.h"
#include "util/lifecycle.h"

namespace kiv::storage {

void Connect(std::span<const sql::TableDef* const> tables) {
  kv::ConnectRedis();
  sql::ConnectDBFromRuntime(tables);
  // Registered early, so it runs after the steps that still write (they are run newest first).
  lifecycle::OnShutdown("关闭数据库连接", [] { sql::ResetHolder(); });
}

}  // namespace kiv::storage
