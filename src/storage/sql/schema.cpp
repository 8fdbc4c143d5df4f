/*
 * Turns table descriptions into DDL for MySQL and SQLite, and brings a live database up to them.
 * Migrate drives the work: it asks the database's catalogue what exists, then sends CREATE TABLE
 * for a missing table, or ALTER TABLE and CREATE INDEX for what an existing one lacks. The DDL
 * builders and the migration both take their indexes from AllIndexes and depend on its order. No
 * state is kept between calls, so a run that stopped halfway can be repeated and goes on with what
 * is still missing.
 */
#include "storage/sql/schema.h"

#include <fmt/format.h>

#include <charconv>
#include <strings.h>

#include <map>
#include <set>

namespace kiv::sql {

// The match is case-sensitive, unlike the one in Migrate. The pointer refers into the
// description's own array and is null when no column has the name.
const ColumnDef* TableDef::Column(std::string_view n) const {
  for (const auto& c : columns)
    if (c.name == n) return &c;
  return nullptr;
}

// Stops at the first flagged column, and the MySQL key clause is built from that one alone, so the
// flags describe single-column keys only.
const ColumnDef* TableDef::Primary() const {
  for (const auto& c : columns)
    if (c.primary()) return &c;
  return nullptr;
}

Value DefaultValue(const ColumnDef& c) {
  std::string_view d = c.def;
  // No default and an explicit NULL default give the same null value; a caller that must tell them
  // apart has to look at def itself.
  if (d.empty() || d == "NULL") return Value();
  if (d.front() == '\'') {
    std::string out;
    for (std::size_t i = 1; i + 1 < d.size(); ++i) {
      // A doubled quote inside the literal stands for one: in 'it''s' the loop reaches the first
      // inner quote at i = 3, steps to the second and pushes it once, giving it's. The bound i + 2
      // keeps the closing quote from being taken as half of a pair.
      if (d[i] == '\'' && i + 2 < d.size() && d[i + 1] == '\'') ++i;
      out.push_back(d[i]);
    }
    return Value(std::move(out));
  }
  // from_chars leaves x untouched when it finds no number or the number overflows, so such a
  // literal yields 0.
  int64_t x = 0;
  std::from_chars(d.data(), d.data() + d.size(), x);
  return Value(x);
}

std::string Quote(Dialect d, std::string_view ident) {
  return d == Dialect::MySQL ? fmt::format("`{}`", ident) : fmt::format("\"{}\"", ident);
}

std::string IndexName(Dialect d, std::string_view table, std::string_view index) {
  if (d == Dialect::MySQL) return std::string(index);
  return fmt::format("{}_{}", table, index);
}

namespace {

bool IsIntegerType(std::string_view t) { return t.find("int") != std::string_view::npos; }

std::string SqliteType(std::string_view t) {
  // Finds int anywhere in the text, so bigint(20) and int(10) unsigned both become INTEGER;
  // varchar(64) and json fall through to TEXT.
  if (IsIntegerType(t)) return "INTEGER";
  if (t.starts_with("double") || t.starts_with("float") || t.starts_with("decimal")) return "REAL";
  return "TEXT";
}

// The zero literal SQLite needs when it adds a NOT NULL column without default to existing rows.
std::string_view ZeroLiteral(const ColumnDef& c) {
  if (c.isJson()) return "'null'";
  return IsIntegerType(c.type) ? "0" : "''";
}

std::string QuoteList(Dialect d, std::string_view cols) {
  std::string out;
  std::size_t start = 0;
  // The loop leaves through the break after the last name. For "a, b" the comma is at 1, so the
  // first piece is "a"; start becomes 2 and the piece " b" is trimmed before quoting.
  while (start <= cols.size()) {
    std::size_t end = cols.find(',', start);
    auto c = cols.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
    while (!c.empty() && c.back() == ' ') c.remove_suffix(1);
    if (!out.empty()) out += ",";
    out += Quote(d, c);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Every index of the table, the unique columns included.
std::vector<IndexDef> AllIndexes(const TableDef& t) {
  // Unique columns come first, then the declared indexes. Migrate pairs this list by position with
  // the output of CreateIndexDdl, so the order must be the same on each call.
  std::vector<IndexDef> out;
  for (const auto& c : t.columns)
    if (c.flags & UniqueColumn) out.push_back({c.name, true, c.name});
  out.insert(out.end(), t.indexes.begin(), t.indexes.end());
  return out;
}

}  // namespace

std::string ColumnDdl(Dialect d, const ColumnDef& c, bool forAlter) {
  std::string s = Quote(d, c.name);
  if (d == Dialect::SQLite) {
    // SQLite accepts AUTOINCREMENT only on a column declared exactly INTEGER PRIMARY KEY, so the
    // described type, NOT NULL and default are left out here.
    if (c.primary() && c.autoIncrement()) return s + " INTEGER PRIMARY KEY AUTOINCREMENT";
    s += ' ';
    s += SqliteType(c.type);
    if (c.notNull()) s += " NOT NULL";
    if (!c.def.empty()) s += fmt::format(" DEFAULT {}", c.def);
    else if (forAlter && c.notNull()) s += fmt::format(" DEFAULT {}", ZeroLiteral(c));
    return s;
  }
  s += ' ';
  s += c.type;
  if (c.notNull()) s += " NOT NULL";
  if (c.autoIncrement()) s += " AUTO_INCREMENT";
  if (!c.def.empty()) s += fmt::format(" DEFAULT {}", c.def);
  if (!c.comment.empty()) s += fmt::format(" COMMENT '{}'", c.comment);
  // MySQL demands that an AUTO_INCREMENT column be a key, so an ALTER has to declare the key in
  // the same statement. CREATE TABLE passes forAlter as false and adds its own key clause;
  // declaring it in both places would define the key twice.
  if (forAlter && c.primary()) s += " PRIMARY KEY";
  return s;
}

std::string CreateTableDdl(Dialect d, const TableDef& t, std::string_view prefix) {
  std::string table = std::string(prefix) + std::string(t.name);
  std::string s = fmt::format("CREATE TABLE {} (", Quote(d, table));
  bool first = true;
  for (const auto& c : t.columns) {
    if (!first) s += ", ";
    first = false;
    s += ColumnDdl(d, c, false);
  }
  // MySQL takes all its keys inside CREATE TABLE. SQLite has no KEY clause there, so its indexes
  // need the separate statements of CreateIndexDdl.
  if (d == Dialect::MySQL) {
    if (auto* pk = t.Primary()) s += fmt::format(", PRIMARY KEY ({})", Quote(d, pk->name));
    for (const auto& ix : AllIndexes(t))
      s += fmt::format(", {}KEY {} ({})", ix.unique ? "UNIQUE " : "", Quote(d, ix.name), QuoteList(d, ix.columns));
    s += ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  } else {
    s += ")";
  }
  return s;
}

std::vector<std::string> CreateIndexDdl(Dialect d, const TableDef& t, std::string_view prefix) {
  std::string table = std::string(prefix) + std::string(t.name);
  std::vector<std::string> out;
  // IndexName gets the prefixed table name: with prefix "x_", table "users" and index "uid",
  // SQLite's index is x_users_uid while MySQL's stays uid.
  for (const auto& ix : AllIndexes(t))
    out.push_back(fmt::format("CREATE {}INDEX {} ON {} ({})", ix.unique ? "UNIQUE " : "",
                              Quote(d, IndexName(d, table, ix.name)), Quote(d, table),
                              QuoteList(d, ix.columns)));
  return out;
}

namespace {

Result<std::set<std::string>> Names(Executor& db, std::string_view sql, const std::string& table) {
  auto r = db.Query(sql, {Value(table)});
  if (!r.status.ok()) return {r.status, {}};
  std::set<std::string> out;
  for (const auto& row : r.value.rows)
    if (!row.empty()) out.insert(row[0].AsString());
  return {Status::Ok(), std::move(out)};
}

struct ExistingIndex {
  bool unique = false;
  std::vector<std::string> columns;
};

// The table's indexes with their uniqueness and columns in order.
Result<std::map<std::string, ExistingIndex>> Existing(Executor& db, const std::string& table) {
  // Both queries return one row per index column, as name, uniqueness and column, sorted by
  // position within the index. MySQL stores the opposite flag, hence the comparison with 0.
  const char* q = db.dialect() == Dialect::MySQL
                      ? "SELECT index_name, non_unique = 0, column_name FROM information_schema.statistics "
                        "WHERE table_schema = DATABASE() AND table_name = ? ORDER BY index_name, seq_in_index"
                      : "SELECT il.name, il.\"unique\", ii.name FROM pragma_index_list(?) AS il, "
                        "pragma_index_info(il.name) AS ii ORDER BY il.name, ii.seqno";
  auto r = db.Query(q, {Value(table)});
  if (!r.status.ok()) return {r.status, {}};
  std::map<std::string, ExistingIndex> out;
  for (const auto& row : r.value.rows) {
    if (row.size() < 3) continue;
    // The first row of an index creates its entry and later rows append to it, so columns keeps
    // the index order that Covered compares.
    auto& ix = out[row[0].AsString()];
    ix.unique = row[1].AsInt() != 0;
    ix.columns.push_back(row[2].AsString());
  }
  return {Status::Ok(), std::move(out)};
}

// An index is there when its name is, or when another index already serves it (same columns, and
// unique where it must be): a database made by an older build may have named its indexes otherwise,
// and a second unique index would only cost writes (or fail the start on old duplicates).
bool Covered(const std::map<std::string, ExistingIndex>& have, const std::string& name, const IndexDef& want) {
  // A matching name is enough, whatever its columns: changing an index's columns in a description
  // without renaming it has no effect on existing databases.
  if (have.count(name)) return true;
  std::vector<std::string> cols;
  std::string_view rest = want.columns;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto c = rest.substr(0, comma);
    while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
    while (!c.empty() && c.back() == ' ') c.remove_suffix(1);
    cols.emplace_back(c);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (const auto& [_, ix] : have) {
    // A unique index can stand in for a plain one, but not the other way round. Column order
    // counts too, so (a,b) does not cover (b,a).
    if (want.unique && !ix.unique) continue;
    if (ix.columns.size() != cols.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < cols.size() && same; ++i) same = strcasecmp(ix.columns[i].c_str(), cols[i].c_str()) == 0;
    if (same) return true;
  }
  return false;
}

}  // namespace

Status Migrate(Executor& db, std::span<const TableDef* const> tables, std::string_view prefix) {
  const Dialect d = db.dialect();
  const bool my = d == Dialect::MySQL;
  const char* qTable = my ? "SELECT table_name FROM information_schema.tables "
                            "WHERE table_schema = DATABASE() AND table_name = ?"
                          : "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?";
  const char* qColumns = my ? "SELECT column_name FROM information_schema.columns "
                              "WHERE table_schema = DATABASE() AND table_name = ?"
                            : "SELECT name FROM pragma_table_info(?)";
  for (const TableDef* t : tables) {
    std::string table = std::string(prefix) + std::string(t->name);
    auto exists = Names(db, qTable, table);
    if (!exists.status.ok()) return exists.status;
    // An empty result means that the table is missing, as a failed query has already returned
    // above.
    if (exists.value.empty()) {
      auto r = db.Exec(CreateTableDdl(d, *t, prefix), {});
      if (!r.status.ok()) return r.status;
      // MySQL's CREATE TABLE already held the indexes. If one of these statements fails, the table
      // remains, and the next run adds the missing indexes through the path for existing tables.
      if (!my) {
        for (const auto& ddl : CreateIndexDdl(d, *t, prefix)) {
          auto ri = db.Exec(ddl, {});
          if (!ri.status.ok()) return ri.status;
        }
      }
      continue;
    }
    auto cols = Names(db, qColumns, table);
    if (!cols.status.ok()) return cols.status;
    for (const auto& c : t->columns) {
      // information_schema compares names without regard to case; so does SQLite.
      bool found = false;
      for (const auto& have : cols.value)
        if (strcasecmp(have.c_str(), std::string(c.name).c_str()) == 0) found = true;
      if (found) continue;
      auto r = db.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", Quote(d, table), ColumnDdl(d, c, true)), {});
      if (!r.status.ok()) return r.status;
    }
    // Indexes come after the columns because a new index may name a column that was only just
    // added.
    auto idx = Existing(db, table);
    if (!idx.status.ok()) return idx.status;
    auto ddls = CreateIndexDdl(d, *t, prefix);
    auto all = AllIndexes(*t);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (Covered(idx.value, IndexName(d, table, all[i].name), all[i])) continue;
      // ddls[i] belongs to all[i] because CreateIndexDdl walks the same AllIndexes list and emits
      // one statement per entry; skipping or reordering entries there would create the wrong index
      // here.
      auto r = db.Exec(ddls[i], {});
      if (!r.status.ok()) return r.status;
    }
  }
  return Status::Ok();
}

}  // namespace kiv::sql
