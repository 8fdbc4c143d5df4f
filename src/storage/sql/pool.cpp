/*
 * Converts column values between types and runs statements over a bounded pool of connections.
 * Exec, Query and Ping lease a connection with Acquire, use it and return it with Release; Begin
 * hands the lease to a PooledTx, which returns it on commit or rollback. `open_` counts idle,
 * leased and still connecting ones together and, like `idle_` and `closed_`, changes only under
 * `mu_`. Connecting and disconnecting are done outside that lock, because both may wait for the
 * server.
 */
#include "storage/sql/pool.h"

#include <fmt/format.h>

#include <charconv>

#include "storage/sql/status_link.h"

namespace kiv::sql {

// Text is read up to the first character that doesn't fit: "12ab" gives 12, while "abc", null and
// numbers out of range give 0. Doubles lose their fraction, so 2.9 gives 2.
int64_t Value::AsInt() const {
  switch (v.index()) {
    case 1: return std::get<int64_t>(v);
    case 2: return int64_t(std::get<uint64_t>(v));
    case 3: return int64_t(std::get<double>(v));
    case 4: {
      const auto& s = std::get<std::string>(v);
      int64_t x = 0;
      std::from_chars(s.data(), s.data() + s.size(), x);
      return x;
    }
    default: return 0;
  }
}

// A negative integer wraps around, so -1 gives 18446744073709551615, whereas the text "-1" gives 0
// because the unsigned parser accepts no sign.
uint64_t Value::AsUint() const {
  switch (v.index()) {
    case 1: return uint64_t(std::get<int64_t>(v));
    case 2: return std::get<uint64_t>(v);
    case 3: return uint64_t(std::get<double>(v));
    case 4: {
      const auto& s = std::get<std::string>(v);
      uint64_t x = 0;
      std::from_chars(s.data(), s.data() + s.size(), x);
      return x;
    }
    default: return 0;
  }
}

double Value::AsDouble() const {
  switch (v.index()) {
    case 1: return double(std::get<int64_t>(v));
    case 2: return double(std::get<uint64_t>(v));
    case 3: return std::get<double>(v);
    case 4: {
      const auto& s = std::get<std::string>(v);
      double x = 0;
      std::from_chars(s.data(), s.data() + s.size(), x);
      return x;
    }
    default: return 0;
  }
}

// Null and empty text both come out as an empty string; test the value itself where the difference
// matters.
std::string Value::AsString() const {
  switch (v.index()) {
    case 1: return std::to_string(std::get<int64_t>(v));
    case 2: return std::to_string(std::get<uint64_t>(v));
    case 3: return fmt::format("{}", std::get<double>(v));
    case 4: return std::get<std::string>(v);
    default: return {};
  }
}

}  // namespace kiv::sql

namespace kiv::sql::detail {

namespace {

// A transaction holds one leased connection until it commits or rolls back; a transaction that is
// dropped open is rolled back.
class PooledTx : public Tx {
 public:
  PooledTx(std::shared_ptr<PooledStore> store, std::unique_ptr<Conn> c)
      : store_(std::move(store)), conn_(std::move(c)) {}
  ~PooledTx() override {
    if (conn_) (void)Rollback();
  }
  Dialect dialect() const override { return store_->dialect(); }
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) override {
    if (!conn_) return {Status::Internal("事务已结束"), {}};
    auto start = std::chrono::steady_clock::now();
    auto r = conn_->Exec(sql, args);
    if (store_->logSql()) LogStatement(sql, start, r.status);
    return r;
  }
  Result<Rows> Query(std::string_view sql, const std::vector<Value>& args) override {
    if (!conn_) return {Status::Internal("事务已结束"), {}};
    auto start = std::chrono::steady_clock::now();
    auto r = conn_->Query(sql, args);
    if (store_->logSql()) LogStatement(sql, start, r.status);
    return r;
  }
  Status Commit() override { return Finish(store_->txSql().commit); }
  Status Rollback() override { return Finish(store_->txSql().rollback); }

 private:
  Status Finish(const std::string& sql) {
    if (!conn_) return Status::Internal("事务已结束");
    auto r = conn_->Exec(sql, {});
    if (!r.status.ok() && sql == store_->txSql().commit) {
      // A failed commit leaves the transaction open on the connection: end it before reuse.
      (void)conn_->Exec(store_->txSql().rollback, {});
    }
    // Moving the connection out leaves `conn_` null, which marks the transaction as ended: later
    // calls get an error and the destructor does nothing.
    store_->Release(std::move(conn_));
    return r.status;
  }
  std::shared_ptr<PooledStore> store_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace

// Logs the statement text without the bound values. A failed statement gets an extra field, not
// another log level.
void LogStatement(std::string_view sql, std::chrono::steady_clock::time_point start, const Status& st) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  boost::json::object f{{"sql", sql}, {"elapsed", fmt::format("{}us", us.count())}};
  if (!st.ok()) f["error"] = st.message();
  LogInfo("SQL", std::move(f));
}

PooledStore::PooledStore(Dialect d, Factory f, PoolLimits l, TxSql tx, bool logSql)
    : dialect_(d), factory_(std::move(f)), limits_(l), tx_(std::move(tx)), logSql_(logSql) {
  // More idle than open connections make no sense: maxOpen 10 with maxIdle 20 gives 10. With
  // maxOpen 0 there is no limit and maxIdle stays. A negative maxIdle becomes 0, so each released
  // connection is closed.
  if (limits_.maxOpen > 0 && limits_.maxIdle > limits_.maxOpen) limits_.maxIdle = limits_.maxOpen;
  if (limits_.maxIdle < 0) limits_.maxIdle = 0;
}

PooledStore::~PooledStore() { Close(); }

bool PooledStore::Expired(const Conn& c) const {
  return limits_.maxLifetime.count() > 0 &&
         std::chrono::steady_clock::now() - c.created >= limits_.maxLifetime;
}

// Takes the idle connection returned last, opens a new one if the limit allows, or waits for a
// release until the deadline.
Result<std::unique_ptr<Conn>> PooledStore::Acquire() {
  std::unique_lock lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + limits_.acquireTimeout;
  for (;;) {
    if (closed_) return {Status::Internal("数据库连接已关闭"), nullptr};
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (!Expired(*c) && c->StillOpen()) return {Status::Ok(), std::move(c)};
      --open_;
      lk.unlock();
      c.reset();  // closing may talk to the server: not under the lock
      lk.lock();
    }
    if (limits_.maxOpen <= 0 || open_ < limits_.maxOpen) break;
    // Time being up is not enough to fail: if a connection or a slot became free at that moment,
    // the loop goes round once more and may still take it.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && !closed_ && idle_.empty() &&
        limits_.maxOpen > 0 && open_ >= limits_.maxOpen)
      return {Status::Internal("数据库连接池已满"), nullptr};
  }
  // The slot is taken before unlocking, so that callers connecting at the same time can't exceed
  // maxOpen together.
  ++open_;
  lk.unlock();
  auto r = factory_();
  if (!r.status.ok()) {
    std::lock_guard g(mu_);
    // Gives the slot back and wakes a waiter, who may now try to connect.
    --open_;
    cv_.notify_one();
  }
  return r;
}

// Keeps the connection if it is healthy, young enough and there is room; otherwise closes it.
// Either way one waiter is woken, as a connection or a slot is free.
void PooledStore::Release(std::unique_ptr<Conn> c) {
  if (!c) return;
  std::unique_lock lk(mu_);
  if (closed_ || c->Broken() || Expired(*c) || int(idle_.size()) >= limits_.maxIdle) {
    --open_;
    cv_.notify_one();
    lk.unlock();
    c.reset();
    return;
  }
  idle_.push_back(std::move(c));
  cv_.notify_one();
}

Result<ExecResult> PooledStore::Exec(std::string_view sql, const std::vector<Value>& args) {
  auto c = Acquire();
  if (!c.status.ok()) return {c.status, {}};
  // Started after Acquire, so the logged time leaves out the wait for a connection.
  auto start = std::chrono::steady_clock::now();
  auto r = c.value->Exec(sql, args);
  if (logSql_) LogStatement(sql, start, r.status);
  Release(std::move(c.value));
  return r;
}

Result<Rows> PooledStore::Query(std::string_view sql, const std::vector<Value>& args) {
  auto c = Acquire();
  if (!c.status.ok()) return {c.status, {}};
  auto start = std::chrono::steady_clock::now();
  auto r = c.value->Query(sql, args);
  if (logSql_) LogStatement(sql, start, r.status);
  Release(std::move(c.value));
  return r;
}

Result<std::unique_ptr<Tx>> PooledStore::Begin() {
  auto c = Acquire();
  if (!c.status.ok()) return {c.status, nullptr};
  auto r = c.value->Exec(tx_.begin, {});
  if (!r.status.ok()) {
    Release(std::move(c.value));
    return {r.status, nullptr};
  }
  // The transaction shares ownership of the store, so the pool lives until its connection has been
  // returned. This requires the store itself to be held by a shared_ptr.
  return {Status::Ok(), std::make_unique<PooledTx>(shared_from_this(), std::move(c.value))};
}

Status PooledStore::Ping() {
  auto c = Acquire();
  if (!c.status.ok()) return c.status;
  auto st = c.value->Ping();
  Release(std::move(c.value));
  return st;
}

// Closes idle connections at once and leased ones when they are released. Waiting callers wake up
// and get an error. A second call finds nothing to do.
void PooledStore::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    open_ -= int(idle_.size());
    // Moved to a local declared outside the block, so the connections are closed after the lock is
    // gone.
    drop.swap(idle_);
    cv_.notify_all();
  }
}

}  // namespace kiv::sql::detail
