#pragma once
// Connection pool shared by both backends (internal to storage/sql).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/sql/store.h"

namespace kiv::sql::detail {

// One physical connection, used by one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) = 0;
  virtual Result<Rows> Query(std::string_view sql, const std::vector<Value>& args) = 0;
  virtual Status Ping() = 0;
  // True after an error that leaves the connection unusable (server gone, file unreadable).
  virtual bool Broken() const = 0;
  // Cheap check of an idle connection before reuse (a server that went away closed its socket).
  virtual bool StillOpen() { return true; }
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
};

struct PoolLimits {
  int maxOpen = 0;   // 0 = no limit
  int maxIdle = 2;
  std::chrono::nanoseconds maxLifetime{0};  // 0 = for ever
  std::chrono::milliseconds acquireTimeout{30000};
};

struct TxSql {
  std::string begin, commit, rollback;
};

class PooledStore : public SqlStore, public std::enable_shared_from_this<PooledStore> {
 public:
  using Factory = std::function<Result<std::unique_ptr<Conn>>()>;
  PooledStore(Dialect d, Factory f, PoolLimits l, TxSql tx, bool logSql);
  ~PooledStore() override;

  Dialect dialect() const override { return dialect_; }
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) override;
  Result<Rows> Query(std::string_view sql, const std::vector<Value>& args) override;
  Result<std::unique_ptr<Tx>> Begin() override;
  Status Ping() override;
  void Close() override;

  // Leases a connection (waiting while maxOpen are out) and gives it back.
  Result<std::unique_ptr<Conn>> Acquire();
  void Release(std::unique_ptr<Conn> c);
  bool logSql() const { return logSql_; }
  const TxSql& txSql() const { return tx_; }

 private:
  bool Expired(const Conn& c) const;

  Dialect dialect_;
  Factory factory_;
  PoolLimits limits_;
  TxSql tx_;
  bool logSql_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// Logs one statement when SQL logging is on (statement text and timing, never the arguments,
// which may carry password hashes).
void LogStatement(std::string_view sql, std::chrono::steady_clock::time_point start, const Status& st);

}  // namespace kiv::sql::detail
