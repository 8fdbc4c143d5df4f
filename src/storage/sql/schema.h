#pragma once
// Table descriptions: one per table, from which the DDL of both dialects, the start-up migration and
// the insert defaults are derived.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sql/store.h"

namespace kiv::sql {

enum ColumnFlag : unsigned {
  NotNull = 1u << 0,
  PrimaryKey = 1u << 1,
  AutoIncrement = 1u << 2,
  UniqueColumn = 1u << 3,   // a unique index of its own, named after the column
  CreatedAt = 1u << 4,      // 0 on insert means now
  UpdatedAt = 1u << 5,      // now on every insert and update
};
constexpr ColumnFlag operator|(ColumnFlag a, ColumnFlag b) { return ColumnFlag(unsigned(a) | unsigned(b)); }

struct ColumnDef {
  constexpr ColumnDef(std::string_view n, std::string_view t, unsigned f = 0, std::string_view d = {},
                      std::string_view c = {})
      : name(n), type(t), flags(f), def(d), comment(c) {}
  std::string_view name;
  std::string_view type;        // MySQL type text, e.g. "int(10) unsigned", "varchar(64)", "json"
  unsigned flags = 0;
  std::string_view def;         // SQL literal of the default ("''", "1", "'中文'", "NULL"); empty: none
  std::string_view comment;
  bool notNull() const { return flags & NotNull; }
  bool primary() const { return flags & PrimaryKey; }
  bool autoIncrement() const { return flags & AutoIncrement; }
  bool isJson() const { return type == "json"; }
};

struct IndexDef {
  std::string_view name;
  bool unique = false;
  std::string_view columns;     // comma-separated, in index order
};

struct TableDef {
  std::string_view name;        // base name; the configured prefix goes in front
  std::span<const ColumnDef> columns;
  std::span<const IndexDef> indexes;
  const ColumnDef* Column(std::string_view n) const;
  const ColumnDef* Primary() const;
};

// The value a default literal stands for (NULL, a number, or a quoted text).
Value DefaultValue(const ColumnDef& c);

// Index name in the database: MySQL keeps index names per table; SQLite per database, so there the
// table name goes in front.
std::string IndexName(Dialect d, std::string_view table, std::string_view index);

std::string ColumnDdl(Dialect d, const ColumnDef& c, bool forAlter);
std::string CreateTableDdl(Dialect d, const TableDef& t, std::string_view prefix);
std::vector<std::string> CreateIndexDdl(Dialect d, const TableDef& t, std::string_view prefix);

// Creates the missing tables (in the order given), adds missing columns and indexes; never drops
// or changes anything that exists.
Status Migrate(Executor& db, std::span<const TableDef* const> tables, std::string_view prefix);

// Quotes an identifier of our own descriptions (never outside input).
std::string Quote(Dialect d, std::string_view ident);

}  // namespace kiv::sql
