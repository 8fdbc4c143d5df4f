#pragma once
// The relational store: one interface, two backends (SQLite embedded, MySQL/MariaDB pooled).
// Statements are SQL text with `?` placeholders; every value travels as a bound argument.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/status.h"

namespace kiv::sql {

enum class Dialect { SQLite, MySQL };

// One SQL value. Integers keep their signedness so unsigned ids above 2^63 survive.
struct Value {
  std::variant<std::monostate, int64_t, uint64_t, double, std::string> v;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(int64_t(b ? 1 : 0)) {}
  Value(int x) : v(int64_t(x)) {}
  Value(long x) : v(int64_t(x)) {}
  Value(long long x) : v(int64_t(x)) {}
  Value(unsigned x) : v(uint64_t(x)) {}
  Value(unsigned long x) : v(uint64_t(x)) {}
  Value(unsigned long long x) : v(uint64_t(x)) {}
  Value(short x) : v(int64_t(x)) {}
  Value(unsigned short x) : v(uint64_t(x)) {}
  Value(signed char x) : v(int64_t(x)) {}
  Value(unsigned char x) : v(uint64_t(x)) {}
  Value(double x) : v(x) {}
  Value(float x) : v(double(x)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* s) : v(std::string(s)) {}

  bool IsNull() const { return v.index() == 0; }
  // Conversions used when a column is read into a member; a NULL reads as zero / empty.
  int64_t AsInt() const;
  uint64_t AsUint() const;
  double AsDouble() const;
  std::string AsString() const;
  bool operator==(const Value&) const = default;
};

// Rows of a query: column labels, their tables of origin (empty for expressions) and the values.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::string> tables;
  std::vector<std::vector<Value>> rows;
};

struct ExecResult {
  uint64_t affected = 0;
  uint64_t lastInsertId = 0;
};

// Runs statements: the store itself (each statement on any pooled connection, auto-commit) or an
// open transaction (all statements on its one connection).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Dialect dialect() const = 0;
  virtual Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) = 0;
  virtual Result<Rows> Query(std::string_view sql, const std::vector<Value>& args) = 0;
};

class Tx : public Executor {
 public:
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
};

class SqlStore : public Executor {
 public:
  virtual Result<std::unique_ptr<Tx>> Begin() = 0;
  virtual Status Ping() = 0;
  // Closes idle connections and refuses new work; statements already running finish on their own.
  virtual void Close() = 0;
};

struct SqliteOptions {
  std::string path;                                   // <dataPath>/kiv.db
  std::chrono::milliseconds busyTimeout{5000};
  int maxConnections = 8;                             // readers run in parallel under WAL
  bool logSql = false;
};
Result<std::shared_ptr<SqlStore>> OpenSqlite(const SqliteOptions& o);

struct MySQLOptions {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string user, password, database;
  int maxIdle = 4;
  std::chrono::nanoseconds maxLifetime = std::chrono::hours(1);
  int maxOpen = 10;                                   // 0 = no limit
  std::chrono::seconds connectTimeout{5};
  std::chrono::seconds ioTimeout{30};
  bool logSql = false;
};
// Opens the pool and checks one connection (so a wrong address or password fails here).
Result<std::shared_ptr<SqlStore>> OpenMySQL(const MySQLOptions& o);

}  // namespace kiv::sql
