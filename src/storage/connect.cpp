#include "storage/connect.h"

#include "storage/sql/holder.h"

namespace kiv::storage {

void Connect(std::span<const sql::TableDef* const> tables) {
  // The key store connects first.
  sql::ConnectDBFromRuntime(tables);
}

}  // namespace kiv::storage
