/*
 * Keeps one Holder behind an atomic pointer and sends database access through it. Create publishes
 * the holder, makes the first connection on the caller's thread and then starts the watch thread.
 * Connect swaps in a new store and records the outcome in `err` and `failed`, which Use turns into
 * the system status and CanIUseMySQL into its answer. The watch asks CanIUseMySQL once per period
 * and reconnects on an error. ResetHolder unpublishes the holder first, then stops the thread,
 * then closes the store.
 */
#include "storage/sql/holder.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "storage/sql/status_link.h"

namespace kiv::sql {

namespace {

// connectMu is held for a whole attempt and taken before cfgMu and errMu, which guard short copies
// only. `tables` is filled before the holder is published and not changed later, so it is read
// without a lock.
struct Holder {
  std::mutex connectMu;  // one connection attempt at a time (watch, installer)
  std::mutex cfgMu;
  DbConfig cfg;
  bool followRuntime = false;
  std::vector<const TableDef*> tables;
  std::atomic<std::shared_ptr<SqlStore>> store;
  std::mutex errMu;
  Status err;
  // Mirrors `err` so that Use can test the outcome without taking errMu.
  std::atomic<bool> failed{false};

  std::thread watch;
  std::mutex watchMu;
  std::condition_variable watchCv;
  bool stopping = false;

  DbConfig Config() {
    std::lock_guard g(cfgMu);
    return cfg;
  }
  void SetErr(Status s) {
    std::lock_guard g(errMu);
    failed = !s.ok();
    err = std::move(s);
  }
  Status Err() {
    std::lock_guard g(errMu);
    return err;
  }
};

std::mutex gMu;  // creation and reset of the holder
std::atomic<std::shared_ptr<Holder>> gHolder;

Status MigrateOn(SqlStore& s, const std::vector<const TableDef*>& tables, const std::string& prefix) {
  return Migrate(s, std::span<const TableDef* const>(tables.data(), tables.size()), prefix);
}

// Opens a store for the settings and migrates it; publishes it on success (the old store, if any,
// is closed after the new one is in place, so operations already holding it finish on it).
void Connect(Holder& h) {
  std::lock_guard g(h.connectMu);
  // Copied after connectMu is taken, so an attempt that had to wait works with the newest
  // settings.
  DbConfig cfg = h.Config();
  Result<std::shared_ptr<SqlStore>> opened;
  if (cfg.enable == 0) {
    SqliteOptions o;
    o.path = cfg.sqlitePath;
    o.logSql = cfg.logSql;
    opened = OpenSqlite(o);
    if (!opened.status.ok()) {
      detail::LogError("连接SQLite数据库失败", {{"error", opened.status.message()}});
      // An earlier store stays in place after a failed open; `failed` is what makes the watch try
      // again.
      h.SetErr(opened.status);
      return;
    }
  } else {
    MySQLOptions o;
    o.host = cfg.host;
    o.port = cfg.port;
    o.user = cfg.user;
    o.password = cfg.password;
    o.database = cfg.database;
    o.maxIdle = cfg.idle;
    o.maxLifetime = cfg.maxLifetime;
    // A negative limit becomes 0, which the pool takes as no limit: -1 gives 0, 10 stays 10.
    o.maxOpen = cfg.maxOpen > 0 ? cfg.maxOpen : 0;
    o.logSql = cfg.logSql;
    opened = OpenMySQL(o);
    if (!opened.status.ok()) {
      detail::LogError("连接MySQL数据库失败", {{"error", opened.status.message()}});
      h.SetErr(opened.status);
      return;
    }
  }
  auto old = h.store.exchange(opened.value);
  if (old) old->Close();
  // The new store is already visible here. If the migration fails it stays in use, but the stored
  // error makes the watch connect and migrate again after the next period.
  auto st = MigrateOn(*opened.value, h.tables, cfg.prefix);
  if (!st.ok()) {
    detail::LogError("AutoMigrate失败", {{"error", st.message()}});
    h.SetErr(st);
    return;
  }
  h.SetErr(Status::Ok());
}

// Holds its own reference, so the holder outlives the thread even after it has been unpublished.
void Watch(std::shared_ptr<Holder> h) {
  for (;;) {
    // The settings page may change the period at run time.
    auto period = h->followRuntime ? ConfigFromRuntime().heartBeatTime : h->Config().heartBeatTime;
    // A non-positive period would spin: use the default.
    if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::seconds(30);
    {
      std::unique_lock lk(h->watchMu);
      // The predicate is tested before waiting as well, so a stop requested earlier ends the
      // thread at once.
      if (h->watchCv.wait_for(lk, period, [&] { return h->stopping; })) return;
    }
    auto st = CanIUseMySQL();
    if (st.ok()) continue;
    if (h->Config().enable == 0) detail::LogError("SQLite状态异常 " + st.message());
    else detail::LogError("MySQL状态异常 " + st.message());
    RetryConnectToMySQL();
  }
}

}  // namespace

namespace {
void Create(const DbConfig& cfg, std::span<const TableDef* const> tables, bool followRuntime) {
  std::shared_ptr<Holder> h;
  {
    std::lock_guard g(gMu);
    // A later caller returns here even while the first connection attempt is still running.
    if (gHolder.load()) return;
    h = std::make_shared<Holder>();
    h->cfg = cfg;
    h->followRuntime = followRuntime;
    h->tables.assign(tables.begin(), tables.end());
    gHolder.store(h);
  }
  Connect(*h);
  h->watch = std::thread(Watch, h);
}
}  // namespace

void ConnectDB(const DbConfig& cfg, std::span<const TableDef* const> tables) { Create(cfg, tables, false); }

void ConnectDBFromRuntime(std::span<const TableDef* const> tables) {
  Create(ConfigFromRuntime(), tables, true);
}

std::shared_ptr<SqlStore> Use() {
  auto h = gHolder.load();
  if (!h) return nullptr;
  detail::PublishStatus(!h->failed.load());
  return h->store.load();
}

Status CanIUseMySQL() {
  auto h = gHolder.load();
  if (!h) return Status::Internal("数据库未初始化");
  if (h->failed.load()) return h->Err();
  auto s = h->store.load();
  if (!s) return Status::Internal("数据库未连接");
  return s->Ping();
}

void RetryConnectToMySQL() {
  auto h = gHolder.load();
  if (!h) return;
  if (h->followRuntime) {
    std::lock_guard g(h->cfgMu);
    // Settings passed to the other overload are replaced here on the next retry when the holder
    // follows the runtime configuration.
    h->cfg = ConfigFromRuntime();
  }
  Connect(*h);
}

void RetryConnectToMySQL(const DbConfig& cfg) {
  auto h = gHolder.load();
  if (!h) return;
  {
    std::lock_guard g(h->cfgMu);
    h->cfg = cfg;
  }
  Connect(*h);
}

Status AutoMigrate() {
  auto h = gHolder.load();
  if (!h) return Status::Internal("数据库未初始化");
  auto s = h->store.load();
  if (!s) return Status::Internal("数据库未连接");
  return MigrateOn(*s, h->tables, h->Config().prefix);
}

bool HasHolder() { return gHolder.load() != nullptr; }

std::string TableName(std::string_view name) {
  auto h = gHolder.load();
  std::string prefix = h ? h->Config().prefix : DbConfig{}.prefix;
  return prefix + std::string(name);
}

Db DB() {
  auto h = gHolder.load();
  if (!h) return Db(Status::Internal("数据库未初始化"), DbConfig{}.prefix);
  auto s = Use();
  std::string prefix = h->Config().prefix;
  if (!s) {
    // The error is still ok while the first attempt is running, hence the generic message in that
    // case.
    Status e = h->Err();
    return Db(e.ok() ? Status::Internal("数据库未连接") : e, prefix);
  }
  return Db(std::move(s), prefix);
}

void ResetHolder() {
  std::shared_ptr<Holder> h;
  {
    std::lock_guard g(gMu);
    h = gHolder.exchange(nullptr);
  }
  if (!h) return;
  {
    std::lock_guard lk(h->watchMu);
    // Set under watchMu so that the change cannot fall between the watch's test and its wait,
    // which would lose the wake-up.
    h->stopping = true;
  }
  h->watchCv.notify_all();
  // Joined before the store is closed, so that no reconnection by the watch can put a new store in
  // afterwards.
  if (h->watch.joinable()) h->watch.join();
  if (auto s = h->store.exchange(nullptr)) s->Close();
}

}  // namespace kiv::sql
