// MySQL/MariaDB backend over the Connector/C client: server-side prepared statements (every value
// a bound parameter, cached per connection), TCP, utf8mb4, the local time zone, a limited pool.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <fmt/format.h>

#include <poll.h>

#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>

#include "storage/sql/pool.h"

namespace kiv::sql {

namespace {

// Formats the current UTC offset for SET time_zone. The sign is taken off first so that the
// divisions work on a positive number: -12600 seconds gives '-', 12600 / 3600 = 3 and 1800 / 60 =
// 30, so "-03:30".
std::string LocalOffset() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// Tells errors that make the connection useless from errors of a single statement. The callers
// also count any number from 2000 up as fatal, so the list matters most for the ER_ server codes,
// which lie below that. A duplicate key (1062) is in neither group and leaves the connection
// usable.
bool IsConnectionError(unsigned err) {
  switch (err) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_UNKNOWN_ERROR:
    case ER_UNKNOWN_STMT_HANDLER:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

// The driver's own wording: "Error 1062 (23000): Duplicate entry '1-2' for key 'uruIndex'".
std::string ErrorText(unsigned err, const char* state, const char* msg) {
  // States 00000 and HY000 carry no specific information and are left out of the text.
  if (state && *state && std::strcmp(state, "00000") != 0 && std::strcmp(state, "HY000") != 0)
    return fmt::format("Error {} ({}): {}", err, state, msg);
  return fmt::format("Error {}: {}", err, msg);
}

// One server connection with its own cache of prepared statements. It has no lock: the pool leases
// it to one user at a time, and the bind buffers and the cache rely on that.
class MySQLConn : public detail::Conn {
 public:
  explicit MySQLConn(MYSQL* m) : m_(m) {}
  ~MySQLConn() override {
    // Statements are closed while the connection they belong to still exists.
    for (auto& [_, e] : cache_) mysql_stmt_close(e.stmt);
    mysql_close(m_);
  }

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) override {
    if (args.empty()) {
      // Plain text protocol for statements without values (DDL, transaction control).
      if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return {ConnFail(), {}};
      // Read before the result is fetched, so a statement that returns rows reports all ones here,
      // which is turned into 0 below.
      ExecResult r{uint64_t(mysql_affected_rows(m_)), uint64_t(mysql_insert_id(m_))};
      if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
      if (r.affected == ~uint64_t(0)) r.affected = 0;
      return {Status::Ok(), r};
    }
    auto p = Prepare(sql, args);
    if (!p.status.ok()) return {p.status, {}};
    MYSQL_STMT* s = p.value;
    if (mysql_stmt_execute(s) != 0) return {StmtFail(s), {}};
    ExecResult r{uint64_t(mysql_stmt_affected_rows(s)), uint64_t(mysql_stmt_insert_id(s))};
    if (r.affected == ~uint64_t(0)) r.affected = 0;
    // Discards any rows the statement produced; an unread result would put the next command on
    // this connection out of sync.
    mysql_stmt_free_result(s);
    return {Status::Ok(), r};
  }

  // Runs a prepared statement and copies the whole result into Rows, so nothing of it stays on the
  // connection. Each column is fetched as an integer, a double or text. Types outside the first
  // two groups, such as decimals and dates, arrive as text and keep the server's notation.
  Result<Rows> Query(std::string_view sql, const std::vector<Value>& args) override {
    auto p = Prepare(sql, args);
    if (!p.status.ok()) return {p.status, {}};
    MYSQL_STMT* s = p.value;
    if (mysql_stmt_execute(s) != 0) return {StmtFail(s), {}};
    Rows out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    // No metadata means that the statement returns no result set; the answer is an empty Rows with
    // an ok status.
    if (!meta) return {Status::Ok(), std::move(out)};
    my_bool one = 1;
    // Has to be set before the result is stored: it makes the client record the longest value of
    // each column, from which the text buffers are sized.
    mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &one);
    if (mysql_stmt_store_result(s) != 0) {
      mysql_free_result(meta);
      return {StmtFail(s), {}};
    }
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    enum Kind { kInt, kDouble, kText };
    // All vectors get their final size here, since the binds below keep pointers into them and a
    // later reallocation would leave those dangling.
    std::vector<Kind> kinds(n);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<long long> ints(n);
    std::vector<double> dbls(n);
    std::vector<std::string> bufs(n);
    std::vector<unsigned long> lens(n);
    std::vector<my_bool> nulls(n), errs(n);
    std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * n);
    for (unsigned i = 0; i < n; ++i) {
      const MYSQL_FIELD& f = fields[i];
      out.columns.emplace_back(f.name ? f.name : "");
      out.tables.emplace_back(f.org_table ? f.org_table : "");
      auto& b = binds[i];
      b.is_null = &nulls[i];
      b.length = &lens[i];
      b.error = &errs[i];
      switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
        case MYSQL_TYPE_BIT:
          kinds[i] = kInt;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          // The 64-bit buffer is the same for signed and unsigned columns; this flag decides how
          // its bits are read back when the rows are built.
          b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
          if (f.type == MYSQL_TYPE_BIT) b.is_unsigned = 1;
          break;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
          kinds[i] = kDouble;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &dbls[i];
          break;
        default:
          kinds[i] = kText;
          // The extra byte keeps the buffer non-empty when the column holds only empty strings or
          // NULLs.
          bufs[i].resize(size_t(f.max_length) + 1);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = bufs[i].data();
          b.buffer_length = bufs[i].size();
      }
    }
    if (mysql_stmt_bind_result(s, binds.data()) != 0) {
      mysql_free_result(meta);
      auto st = StmtFail(s);
      mysql_stmt_free_result(s);
      return {st, {}};
    }
    for (;;) {
      int rc = mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) {
        auto st = StmtFail(s);
        mysql_free_result(meta);
        mysql_stmt_free_result(s);
        return {st, {}};
      }
      // A fetch that reports truncation comes here too; the text branch notices it by comparing
      // the real length with the buffer size.
      auto& row = out.rows.emplace_back();
      row.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        // NULL is tested first because the value buffer is not filled for it and may still hold
        // the previous row's value.
        if (nulls[i]) {
          row.emplace_back();
          continue;
        }
        switch (kinds[i]) {
          case kInt:
            // The bits are stored as signed, so 18446744073709551615 sits in the buffer as -1 and
            // the cast restores it.
            if (binds[i].is_unsigned) row.emplace_back(uint64_t(static_cast<unsigned long long>(ints[i])));
            else row.emplace_back(int64_t(ints[i]));
            break;
          case kDouble: row.emplace_back(dbls[i]); break;
          case kText:
            if (lens[i] > bufs[i].size()) {  // max_length is exact; kept as a safety net
              std::string big(lens[i], '\0');
              MYSQL_BIND bb{};
              bb.buffer_type = MYSQL_TYPE_STRING;
              bb.buffer = big.data();
              bb.buffer_length = big.size();
              // Fetches this one column of the current row again, from offset 0, into a buffer of
              // the full length.
              mysql_stmt_fetch_column(s, &bb, i, 0);
              row.emplace_back(std::move(big));
            } else {
              row.emplace_back(std::string(bufs[i].data(), lens[i]));
            }
        }
      }
    }
    mysql_free_result(meta);
    // Ends the use of this result, so that the cached statement can be executed again.
    mysql_stmt_free_result(s);
    // MariaDB 10.11 runs a count again from its cached statement by reading the whole index
    // (100,000 entries where the first run reads the 25,000 that match, four times the time): a
    // count is prepared afresh each time, one short round trip.
    if (sql.find("count(*)") != std::string_view::npos) Drop(s);
    return {Status::Ok(), std::move(out)};
  }

  Status Ping() override {
    if (mysql_ping(m_) != 0) return ConnFail();
    return Status::Ok();
  }

  bool Broken() const override { return broken_; }

  // An idle connection has nothing to read: readable means the server closed it (or sent an error).
  bool StillOpen() override {
    int fd = int(mysql_get_socket(m_));
    if (fd < 0) return false;
    // A timeout of 0 makes this a look without waiting, cheap enough for the pool to do before it
    // hands out an idle connection. No round trip is made.
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0) return false;
    return n == 0;
  }

 private:
  // The iterator points at this statement's text in `lru_`. List iterators survive splicing, so it
  // stays valid while the entry moves to the front.
  struct Cached {
    MYSQL_STMT* stmt;
    std::list<std::string>::iterator lru;
  };

  Status ConnFail() {
    unsigned e = mysql_errno(m_);
    // Sets a flag that is never cleared: Release closes a broken connection instead of putting it
    // back among the idle ones.
    if (IsConnectionError(e) || e >= 2000) broken_ = true;
    return Status::Internal(ErrorText(e, mysql_sqlstate(m_), mysql_error(m_)));
  }

  // Number and text are read before Drop, which closes the handle they come from.
  Status StmtFail(MYSQL_STMT* s) {
    unsigned e = mysql_stmt_errno(s);
    if (IsConnectionError(e) || e >= 2000) broken_ = true;
    auto st = Status::Internal(ErrorText(e, mysql_stmt_sqlstate(s), mysql_stmt_error(s)));
    // A statement that failed may be unusable; prepare afresh next time.
    Drop(s);
    return st;
  }

  // Searches by handle, as the callers don't have the SQL text at hand; the cache is small enough
  // for a linear scan. A handle that is not cached is left alone.
  void Drop(MYSQL_STMT* s) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.stmt == s) {
        lru_.erase(it->second.lru);
        mysql_stmt_close(s);
        cache_.erase(it);
        return;
      }
    }
  }

  // Returns a statement ready to execute, from the cache or newly prepared, with `args` bound. The
  // binds point into `args` and the member vectors, so the caller has to execute before `args`
  // goes away or Prepare runs again on this connection.
  Result<MYSQL_STMT*> Prepare(std::string_view sql, const std::vector<Value>& args) {
    MYSQL_STMT* s = nullptr;
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) {
      s = it->second.stmt;
      // Moves the entry to the front; the back of the list is therefore the statement unused for
      // longest.
      lru_.splice(lru_.begin(), lru_, it->second.lru);
    } else {
      s = mysql_stmt_init(m_);
      if (!s) return {ConnFail(), nullptr};
      if (mysql_stmt_prepare(s, key.data(), key.size()) != 0) {
        unsigned e = mysql_stmt_errno(s);
        if (IsConnectionError(e) || e >= 2000) broken_ = true;
        auto st = Status::Internal(ErrorText(e, mysql_stmt_sqlstate(s), mysql_stmt_error(s)));
        // Not in the cache yet, so it is closed here directly rather than through Drop.
        mysql_stmt_close(s);
        return {st, nullptr};
      }
      // Makes room before inserting, so the cache never exceeds its limit: with 128 entries, a new
      // text closes the one at the back first.
      if (cache_.size() >= kCacheSize) {
        auto victim = lru_.back();
        mysql_stmt_close(cache_[victim].stmt);
        cache_.erase(victim);
        lru_.pop_back();
      }
      // The list needs its copy of the key before the next line moves the key into the map.
      lru_.push_front(key);
      cache_.emplace(std::move(key), Cached{s, lru_.begin()});
    }
    // Binding fewer values than the statement expects would make the client read past the end of
    // the array. The statement itself is fine and stays cached.
    if (mysql_stmt_param_count(s) != args.size()) return {Status::Internal("SQL参数数量不匹配"), nullptr};
    size_t n = args.size();
    // Every call binds afresh, so pointers that a cached statement kept from an earlier call are
    // not used again. The vectors must not grow once the loop has taken addresses in them.
    params_.assign(n, MYSQL_BIND{});
    pints_.assign(n, 0);
    pdbls_.assign(n, 0);
    plens_.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      auto& b = params_[i];
      const auto& v = args[i].v;
      // The cases follow the order of the alternatives in Value: null, int64_t, uint64_t, double,
      // string.
      switch (v.index()) {
        case 0: b.buffer_type = MYSQL_TYPE_NULL; break;
        case 1:
          pints_[i] = std::get<int64_t>(v);
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &pints_[i];
          break;
        case 2:
          pints_[i] = static_cast<long long>(std::get<uint64_t>(v));
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &pints_[i];
          b.is_unsigned = 1;
          break;
        case 3:
          pdbls_[i] = std::get<double>(v);
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &pdbls_[i];
          break;
        case 4: {
          const auto& str = std::get<std::string>(v);
          plens_[i] = str.size();
          b.buffer_type = MYSQL_TYPE_STRING;
          // Points at the caller's string without a copy; the client only reads it, hence the
          // const_cast.
          b.buffer = const_cast<char*>(str.data());
          b.buffer_length = str.size();
          b.length = &plens_[i];
          break;
        }
      }
    }
    if (n > 0 && mysql_stmt_bind_param(s, params_.data()) != 0) return {StmtFail(s), nullptr};
    return {Status::Ok(), s};
  }

  static constexpr size_t kCacheSize = 128;
  MYSQL* m_;
  bool broken_ = false;
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> lru_;
  std::vector<MYSQL_BIND> params_;
  std::vector<long long> pints_;
  std::vector<double> pdbls_;
  std::vector<unsigned long> plens_;
};

}  // namespace

Result<std::shared_ptr<SqlStore>> OpenMySQL(const MySQLOptions& o) {
  static std::once_flag once;
  // Library initialisation is not thread-safe, so it runs once, before the first mysql_init.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  // Captures the options by value because the pool keeps this function and calls it for each new
  // connection, long after OpenMySQL has returned.
  auto factory = [o]() -> Result<std::unique_ptr<detail::Conn>> {
    MYSQL* m = mysql_init(nullptr);
    if (!m) return {Status::Internal("mysql_init failed"), nullptr};
    unsigned ct = unsigned(o.connectTimeout.count()), io = unsigned(o.ioTimeout.count());
    unsigned proto = MYSQL_PROTOCOL_TCP;
    // Options only take effect when set before mysql_real_connect.
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &proto);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &ct);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The offset is computed here from the clock, never taken from outside.
    // Index-merge intersection is off: for "status and owner, newest first" lists it intersects two
    // indexes and sorts thousands of rows where one composite index reads the page in order.
    std::string init = "SET time_zone = '" + LocalOffset() + "', optimizer_switch = 'index_merge_intersection=off'";
    mysql_optionsv(m, MYSQL_INIT_COMMAND, init.c_str());
    // Matched rather than changed rows: an update that writes equal values still found its row.
    if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                            o.database.empty() ? nullptr : o.database.c_str(),
                            unsigned(o.port), nullptr, CLIENT_FOUND_ROWS)) {
      // The text belongs to the handle, so it is copied before the handle is closed.
      std::string msg = ErrorText(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
      mysql_close(m);
      return {Status::Internal(msg), nullptr};
    }
    // From here on MySQLConn owns the handle and closes it.
    return {Status::Ok(), std::make_unique<MySQLConn>(m)};
  };
  detail::PoolLimits lim;
  lim.maxOpen = o.maxOpen;
  lim.maxIdle = o.maxIdle;
  lim.maxLifetime = o.maxLifetime;
  auto store = std::make_shared<detail::PooledStore>(
      Dialect::MySQL, factory, lim, detail::TxSql{"START TRANSACTION", "COMMIT", "ROLLBACK"}, o.logSql);
  // The pool opens nothing by itself. This ping makes the first connection, so wrong settings are
  // reported here and not by the first query.
  auto st = store->Ping();
  if (!st.ok()) return {st, nullptr};
  return {Status::Ok(), store};
}

}  // namespace kiv::sql
