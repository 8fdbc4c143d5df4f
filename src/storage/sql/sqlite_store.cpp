// SQLite backend: a small pool of connections to one file in WAL mode (readers in parallel, one
// writer at a time, waiting up to the busy time-out).
#include <sqlite3.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "storage/sql/pool.h"

namespace kiv::sql {

namespace {

// MySQL's FIND_IN_SET(str, list): 1-based position of str in the comma-separated list, 0 when
// absent, NULL when either argument is NULL.
void FindInSet(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  auto* n = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int nlen = sqlite3_value_bytes(argv[0]);
  auto* l = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  int llen = sqlite3_value_bytes(argv[1]);
  std::string_view needle(n ? n : "", size_t(nlen)), list(l ? l : "", size_t(llen));
  // MySQL: a needle containing a comma never matches.
  if (needle.find(',') != std::string_view::npos || list.empty()) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  int pos = 1;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(',', start);
    auto item = list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (item == needle) {
      sqlite3_result_int(ctx, pos);
      return;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
    ++pos;
  }
  sqlite3_result_int(ctx, 0);
}

bool IsFatal(int code) {
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_FULL:
      return true;
    default:
      return false;
  }
}

// Copies the write-ahead log back into the database file on a thread of its own. SQLite's
// automatic checkpoint runs inside the commit that crosses the threshold: that commit writes a
// thousand pages and syncs the file twice, so one write in a few dozen waited milliseconds for
// work that is not its own. Writers only wake this thread; in WAL mode a checkpoint runs beside
// readers and writers.
class Checkpointer {
 public:
  static constexpr int kPages = 1000;         // SQLite's own default threshold
  static constexpr int kInline = 16 * kPages;  // the thread fell behind: the writer does it, as SQLite would

  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  ~Checkpointer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Installed as each connection's WAL hook (called after every commit with the log's size).
  static int Hook(void* self, sqlite3* db, const char* schema, int pages) {
    if (pages >= kInline) sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    else if (pages >= kPages) static_cast<Checkpointer*>(self)->Wake();
    return SQLITE_OK;
  }

 private:
  void Wake() {
    {
      std::lock_guard lk(mu_);
      due_ = true;
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    cv_.notify_one();
  }

  void Run() {
    sqlite3* db = nullptr;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return due_ || stop_; });
      if (stop_) break;
      due_ = false;
      lk.unlock();
      if (!db) {
        // A connection finds the log only once it has read the file's journal mode.
        if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
          sqlite3_close_v2(db);
          db = nullptr;
        }
      }
      if (db) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lk.lock();
    }
    lk.unlock();
    sqlite3_close_v2(db);
  }

  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false, stop_ = false;
  std::thread thread_;
};

class SqliteConn : public detail::Conn {
 public:
  SqliteConn(sqlite3* db, std::string path, std::shared_ptr<Checkpointer> cp)
      : db_(db), path_(std::move(path)), checkpointer_(std::move(cp)) {
    sqlite3_wal_hook(db_, &Checkpointer::Hook, checkpointer_.get());
  }
  ~SqliteConn() override {
    for (auto& [_, e] : cache_) sqlite3_finalize(e.stmt);
    sqlite3_close_v2(db_);
  }

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) override {
    if (args.empty() && !HasPlaceholder(sql)) {
      // Statements without arguments may hold several commands (schema scripts).
      char* err = nullptr;
      int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err);
      if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return {Fail(rc, msg), {}};
      }
      return {Status::Ok(), {uint64_t(sqlite3_changes64(db_)), uint64_t(sqlite3_last_insert_rowid(db_))}};
    }
    auto st = Prepare(sql, args);
    if (!st.status.ok()) return {st.status, {}};
    int rc;
    while ((rc = sqlite3_step(st.value)) == SQLITE_ROW) {
    }
    Status s = rc == SQLITE_DONE ? Status::Ok() : Fail(rc, sqlite3_errmsg(db_));
    sqlite3_reset(st.value);
    sqlite3_clear_bindings(st.value);
    if (!s.ok()) return {s, {}};
    return {Status::Ok(), {uint64_t(sqlite3_changes64(db_)), uint64_t(sqlite3_last_insert_rowid(db_))}};
  }

  Result<Rows> Query(std::string_view sql, const std::vector<Value>& args) override {
    auto st = Prepare(sql, args);
    if (!st.status.ok()) return {st.status, {}};
    sqlite3_stmt* s = st.value;
    Rows out;
    int n = sqlite3_column_count(s);
    out.columns.reserve(n);
    out.tables.reserve(n);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(s, i);
      const char* table = sqlite3_column_table_name(s, i);
      out.columns.emplace_back(name ? name : "");
      out.tables.emplace_back(table ? table : "");
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      auto& row = out.rows.emplace_back();
      row.reserve(n);
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_INTEGER: row.emplace_back(int64_t(sqlite3_column_int64(s, i))); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(s, i)); break;
          case SQLITE_NULL: row.emplace_back(); break;
          default: {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            row.emplace_back(std::string(p ? p : "", size_t(sqlite3_column_bytes(s, i))));
          }
        }
      }
    }
    Status res = rc == SQLITE_DONE ? Status::Ok() : Fail(rc, sqlite3_errmsg(db_));
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (!res.ok()) return {res, {}};
    return {Status::Ok(), std::move(out)};
  }

  Status Ping() override {
    // A file removed or replaced under us would silently keep working on the old inode.
    struct stat sb {};
    if (::stat(path_.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
      broken_ = true;
      return Status::Internal("数据库文件不可用: " + path_);
    }
    auto r = Query("select count(*) from sqlite_master", {});
    return r.status;
  }

  bool Broken() const override { return broken_; }

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    std::list<std::string>::iterator lru;
  };

  static bool HasPlaceholder(std::string_view sql) { return sql.find('?') != std::string_view::npos; }

  Status Fail(int rc, std::string msg) {
    if (IsFatal(rc)) broken_ = true;
    return Status::Internal(std::move(msg));
  }

  Result<sqlite3_stmt*> Prepare(std::string_view sql, const std::vector<Value>& args) {
    sqlite3_stmt* s = nullptr;
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) {
      s = it->second.stmt;
      lru_.splice(lru_.begin(), lru_, it->second.lru);
    } else {
      int rc = sqlite3_prepare_v2(db_, key.c_str(), int(key.size()), &s, nullptr);
      if (rc != SQLITE_OK) return {Fail(rc, sqlite3_errmsg(db_)), nullptr};
      if (cache_.size() >= kCacheSize) {
        auto& victim = lru_.back();
        sqlite3_finalize(cache_[victim].stmt);
        cache_.erase(victim);
        lru_.pop_back();
      }
      lru_.push_front(key);
      cache_.emplace(std::move(key), Cached{s, lru_.begin()});
    }
    if (int(args.size()) != sqlite3_bind_parameter_count(s)) {
      return {Status::Internal("SQL参数数量不匹配"), nullptr};
    }
    for (size_t i = 0; i < args.size(); ++i) {
      int idx = int(i) + 1, rc = SQLITE_OK;
      const auto& v = args[i].v;
      switch (v.index()) {
        case 0: rc = sqlite3_bind_null(s, idx); break;
        case 1: rc = sqlite3_bind_int64(s, idx, std::get<int64_t>(v)); break;
        case 2: {
          auto u = std::get<uint64_t>(v);
          rc = u <= uint64_t(INT64_MAX) ? sqlite3_bind_int64(s, idx, int64_t(u))
                                        : sqlite3_bind_double(s, idx, double(u));
          break;
        }
        case 3: rc = sqlite3_bind_double(s, idx, std::get<double>(v)); break;
        case 4: {
          const auto& str = std::get<std::string>(v);
          rc = sqlite3_bind_text(s, idx, str.data(), int(str.size()), SQLITE_TRANSIENT);
          break;
        }
      }
      if (rc != SQLITE_OK) return {Fail(rc, sqlite3_errmsg(db_)), nullptr};
    }
    return {Status::Ok(), s};
  }

  static constexpr size_t kCacheSize = 128;
  sqlite3* db_;
  std::string path_;
  bool broken_ = false;
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> lru_;
  std::shared_ptr<Checkpointer> checkpointer_;  // outlives the hook installed on db_
};

}  // namespace

Result<std::shared_ptr<SqlStore>> OpenSqlite(const SqliteOptions& o) {
  // The allocator statistics take one process-wide mutex on every allocation, which serialises
  // the readers of all connections; nothing here reads them.
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  auto checkpointer = std::make_shared<Checkpointer>(o.path);
  auto factory = [o, checkpointer]() -> Result<std::unique_ptr<detail::Conn>> {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(o.path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return {Status::Internal(msg + ": " + o.path), nullptr};
    }
    sqlite3_busy_timeout(db, int(o.busyTimeout.count()));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_create_function_v2(db, "find_in_set", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, FindInSet,
                               nullptr, nullptr, nullptr);
    char* err = nullptr;
    rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;",
                      nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      sqlite3_close_v2(db);
      return {Status::Internal(msg + ": " + o.path), nullptr};
    }
    return {Status::Ok(), std::make_unique<SqliteConn>(db, o.path, checkpointer)};
  };
  detail::PoolLimits lim;
  lim.maxOpen = o.maxConnections > 0 ? o.maxConnections : 8;
  lim.maxIdle = lim.maxOpen;
  // IMMEDIATE takes the write lock at the start, so two transactions never deadlock on upgrade.
  auto store = std::make_shared<detail::PooledStore>(Dialect::SQLite, factory, lim,
                                                     detail::TxSql{"BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"},
                                                     o.logSql);
  auto st = store->Ping();
  if (!st.ok()) return {st, nullptr};
  return {Status::Ok(), store};
}

}  // namespace kiv::sql
