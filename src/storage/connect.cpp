#include "storage/connect.h"

#include "storage/kv/holder.h"
#include "storage/sql/holder.h"

namespace kiv::storage {

void Connect(std::span<const sql::TableDef* const> tables) {
  kv::ConnectRedis();
  sql::ConnectDBFromRuntime(tables);
}

}  // namespace kiv::storage
