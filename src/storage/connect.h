#pragma once
// The start-up step that connects the stores (key store, then relational store) and starts their
// watches. A failure is logged and retried by the watches; it never stops the start.
#include <span>

#include "storage/sql/schema.h"

namespace kiv::storage {

// `tables`: the relational tables to create or update, in creation order.
void Connect(std::span<const sql::TableDef* const> tables);

}  // namespace kiv::storage
