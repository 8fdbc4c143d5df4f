/*
 * Turns the clauses gathered by a Query into one SQL statement with bound values and hands it to
 * the executor. Reads and counts are assembled by Build, updates and deletes by BuildWhere.
 * Condition and join texts pass through Expand, which appends text and values in step, so the
 * values always follow the order of the placeholders. An error met while chaining is kept in err_
 * and returned by the call that would run the query, before any SQL is sent. Db applies the same
 * expansion to hand-written SQL, and Transaction gives its callback a handle tied to one Tx.
 */
#include "storage/sql/query.h"

#include <chrono>
#include <exception>

namespace kiv::sql {

namespace detail {

uint32_t Now() { return uint32_t(std::time(nullptr)); }

// Appends to out and bound without clearing them, so callers can chain fragments. "a in ? and b =
// ?" with the list {1,2} and the value 3 gives "a in (?,?) and b = ?" and binds 1, 2, 3. On an
// error both outputs are left partly filled.
Status Expand(std::string_view text, const std::vector<Arg>& args, std::string& out, std::vector<Value>& bound) {
  std::size_t next = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    // A question mark inside quotes is plain text and takes no argument. A doubled quote closes
    // and reopens at once, so 'it''s ?' stays one literal.
    if (quote) {
      out.push_back(ch);
      if (ch == quote) quote = 0;
      continue;
    }
    if (ch == '\'' || ch == '"' || ch == '`') {
      quote = ch;
      out.push_back(ch);
      continue;
    }
    if (ch != '?') {
      out.push_back(ch);
      continue;
    }
    if (next >= args.size()) return Status::Internal("SQL参数数量不匹配");
    const Arg& a = args[next++];
    if (!a.isList) {
      out.push_back('?');
      bound.push_back(a.value);
      continue;
    }
    // Nothing is bound here, since the text has no placeholder. "x not in ?" selects no row
    // either, because comparing with NULL is never true.
    if (a.list.empty()) {
      out += "(NULL)";
      continue;
    }
    out.push_back('(');
    for (std::size_t j = 0; j < a.list.size(); ++j) {
      if (j) out.push_back(',');
      out.push_back('?');
      bound.push_back(a.list[j]);
    }
    out.push_back(')');
  }
  // Surplus arguments fail like missing ones. A list counts as one argument, however many values
  // it binds.
  if (next != args.size()) return Status::Internal("SQL参数数量不匹配");
  return Status::Ok();
}

}  // namespace detail

Query::Query(std::shared_ptr<Executor> ex, Status err, std::string prefix, std::string table, std::string alias)
    : ex_(std::move(ex)), err_(std::move(err)), prefix_(std::move(prefix)), table_(std::move(table)),
      alias_(std::move(alias)) {
  if (!ex_ && err_.ok()) err_ = Status::Internal("数据库未连接");
}

namespace {
// Parentheses, quotes, semicolons and hyphens fail: "a.id desc, b.name" passes, "count(*)" does
// not. An empty text passes and means no clause.
bool PlainColumnList(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == ',' || c == ' ' || c == '`';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

Query& Query::Order(std::string o) {
  if (!PlainColumnList(o) && err_.ok()) err_ = Status::Internal("排序参数无效");
  order_ = std::move(o);
  return *this;
}

Query& Query::Group(std::string g) {
  if (!PlainColumnList(g) && err_.ok()) err_ = Status::Internal("分组参数无效");
  group_ = std::move(g);
  return *this;
}

Query& Query::Paginate(int64_t page, int64_t size) {
  if (page == 0) page = 1;
  if (size > 100) size = 100;
  else if (size <= 0) size = 10;
  int64_t offset = (page - 1) * size;
  // -1 means no OFFSET clause. Page 3 of size 20 skips 40 rows; a negative page gives a negative
  // product and reads like the first page.
  offset_ = offset > 0 ? offset : -1;
  limit_ = size;
  return *this;
}

// The first clause's conj is dropped. Each condition has its own parentheses, but the chain has
// none, so AND binds tighter than OR: Where(a).Or(b).Where(c) means a or (b and c).
Status Query::BuildWhere(std::string& sql, std::vector<Value>& args) {
  bool first = true;
  for (const auto& w : wheres_) {
    if (first) {
      sql += " WHERE (";
    } else {
      sql += ' ';
      sql += w.conj;
      sql += " (";
    }
    first = false;
    auto st = detail::Expand(w.text, w.args, sql, args);
    if (!st.ok()) return st;
    sql += ")";
  }
  return Status::Ok();
}

// Overwrites sql but appends to args, which lets CountAny and PageAnyRows collect the values of
// several statements in one vector. The caller must have checked that ex_ is set.
Status Query::Build(std::string& sql, std::vector<Value>& args, bool count) {
  std::string from = Quote(ex_->dialect(), prefix_ + table_);
  if (!alias_.empty()) from += " AS " + alias_;
  if (count && group_.empty()) sql = "SELECT count(*) FROM " + from;
  else if (count) sql = "SELECT 1 FROM " + from;
  else sql = "SELECT " + (select_.empty() ? std::string("*") : select_) + " FROM " + from;
  for (const auto& j : joins_) {
    sql += " ";
    auto st = detail::Expand(j.text, j.args, sql, args);
    if (!st.ok()) return st;
  }
  auto st = BuildWhere(sql, args);
  if (!st.ok()) return st;
  if (!group_.empty()) sql += " GROUP BY " + group_;
  if (count) {
    // With GROUP BY a plain count(*) would return one row per group. Wrapping the statement counts
    // the groups instead: 7 rows in 3 groups give 3.
    if (!group_.empty()) sql = "SELECT count(*) FROM (" + sql + ") AS kiv_count";
    return Status::Ok();
  }
  if (!order_.empty()) sql += " ORDER BY " + order_;
  // Bound like every other value, so all pages of a list are one prepared statement.
  if (limit_ >= 0 || offset_ > 0) {
    sql += " LIMIT ?";
    // An offset alone still needs a LIMIT before it, so a value standing for "no limit" is bound;
    // SQLite reads a negative limit that way.
    if (limit_ >= 0) args.emplace_back(limit_);
    else if (ex_->dialect() == Dialect::MySQL) args.emplace_back(~uint64_t(0));  // no limit
    else args.emplace_back(int64_t(-1));
    if (offset_ > 0) {
      sql += " OFFSET ?";
      args.emplace_back(offset_);
    }
  }
  return Status::Ok();
}

Result<Rows> Query::Run() {
  if (!ex_ || !err_.ok()) return {err_, {}};
  std::string sql;
  std::vector<Value> args;
  auto st = Build(sql, args, false);
  if (!st.ok()) return {st, {}};
  return ex_->Query(sql, args);
}

Result<int64_t> Query::Count() {
  if (!ex_ || !err_.ok()) return {err_, 0};
  std::string sql;
  std::vector<Value> args;
  auto st = Build(sql, args, true);
  if (!st.ok()) return {st, 0};
  auto r = ex_->Query(sql, args);
  if (!r.status.ok()) return {r.status, 0};
  if (r.value.rows.empty() || r.value.rows[0].empty()) return {Status::Ok(), 0};
  return {Status::Ok(), r.value.rows[0][0].AsInt()};
}

Result<int64_t> CountAny(const Query& base, const std::vector<OrPart>& parts) {
  if (!base.ex_ || !base.err_.ok()) return {base.err_, 0};
  if (parts.empty()) return Query(base).Count();
  // A round trip per part costs more than its index read on a busy server: the parts' counts are
  // the subqueries of one sum, each still read from its own index.
  std::string sql = "SELECT ";
  std::vector<Value> args;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Working on a copy leaves base unchanged and starts each part from the same joins and
    // conditions. With 5 rows matching the first part, 4 the second and 2 both, the sum is 5 + 2 =
    // 7.
    Query q = base;
    q.WhereArgs(parts[i].cond, parts[i].args);
    for (size_t j = 0; j < i; ++j) q.WhereArgs("not (" + parts[j].cond + ")", parts[j].args);
    std::string one;
    if (auto st = q.Build(one, args, true); !st.ok()) return {st, 0};
    sql += (i ? " + (" : "(") + one + ")";
  }
  auto r = base.ex_->Query(sql, args);
  if (!r.status.ok()) return {r.status, 0};
  if (r.value.rows.empty() || r.value.rows[0].empty()) return {Status::Ok(), 0};
  return {Status::Ok(), r.value.rows[0][0].AsInt()};
}

namespace detail {

Result<Rows> PageAnyRows(const Query& base, const std::vector<OrPart>& parts, const std::string& key, int64_t page,
                         int64_t size) {
  if (!base.ex_ || !base.err_.ok()) return {base.err_, {}};
  if (parts.empty()) return {Status::Ok(), {}};
  if (page == 0) page = 1;
  if (size > 100) size = 100;
  else if (size <= 0) size = 10;
  const int64_t offset = std::max<int64_t>((page - 1) * size, 0);
  // Each part's first offset + size keys in key order (one index read each), merged without
  // duplicates by the union, then the page of the merge.
  std::string sql;
  std::vector<Value> args;
  for (size_t i = 0; i < parts.size(); ++i) {
    Query q = base;
    // All rows up to the page's end may come from a single part, so each must supply that many:
    // page 3 of size 10 reads 30 keys per part, then the outer query skips 20 and keeps 10.
    q.WhereArgs(parts[i].cond, parts[i].args).Order(key + " DESC").Limit(offset + size);
    // Selecting the key alone lets UNION drop a row found by two parts and makes it column 1 for
    // the outer ORDER BY.
    q.select_ = key;
    std::string one;
    // Order rejects a key that is not a plain column name by setting err_, which Build does not
    // look at.
    if (!q.err_.ok()) return {q.err_, {}};
    if (auto st = q.Build(one, args, false); !st.ok()) return {st, {}};
    // The wrapping subquery lets each part keep its own ORDER BY and LIMIT, which SQLite does not
    // accept directly on a member of a UNION.
    sql += (i ? " UNION SELECT * FROM (" : "SELECT * FROM (") + one + ") AS kiv_part" + std::to_string(i);
  }
  sql += " ORDER BY 1 DESC LIMIT ? OFFSET ?";
  args.emplace_back(size);
  args.emplace_back(offset);
  return base.ex_->Query(sql, args);
}

}  // namespace detail

Result<uint64_t> Query::ExecSet(std::vector<std::pair<std::string, Value>> sets) {
  if (!ex_ || !err_.ok()) return {err_, 0};
  // Refusing to run without a condition keeps a forgotten Where from rewriting the whole table.
  if (wheres_.empty()) return {Status::Internal("缺少更新条件"), 0};
  const Dialect d = ex_->dialect();
  std::string sql = "UPDATE " + Quote(d, prefix_ + table_) + " SET ";
  std::vector<Value> args;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (i) sql += ",";
    sql += Quote(d, sets[i].first) + "=?";
    args.push_back(std::move(sets[i].second));
  }
  // SET values are already in args, so the condition's values follow them, as their placeholders
  // do in the text.
  auto st = BuildWhere(sql, args);
  if (!st.ok()) return {st, 0};
  auto r = ex_->Exec(sql, args);
  return {r.status, r.value.affected};
}

Result<uint64_t> Query::UpdateColumns(const std::map<std::string, Value>& values) {
  std::vector<std::pair<std::string, Value>> sets;
  for (const auto& [k, v] : values) {
    const ColumnDef* c = def ? def->Column(k) : nullptr;
    // With a def, one unknown name fails the whole update before anything is sent; without one,
    // names and values are used as given.
    if (def && !c) return {Status::Internal("未知的字段 " + k), 0};
    sets.emplace_back(k, c ? detail::Stored(*c, v) : v);
  }
  if (def) {
    // A value the caller gave for such a column wins over the clock. With an empty map, the column
    // added here is still written.
    for (const auto& c : def->columns)
      if ((c.flags & UpdatedAt) && !values.count(std::string(c.name)))
        sets.emplace_back(std::string(c.name), Value(detail::Now()));
  }
  if (sets.empty()) return {Status::Ok(), 0};
  return ExecSet(std::move(sets));
}

Result<uint64_t> Query::Delete() {
  if (!ex_ || !err_.ok()) return {err_, 0};
  if (wheres_.empty()) return {Status::Internal("缺少删除条件"), 0};
  std::string sql = "DELETE FROM " + Quote(ex_->dialect(), prefix_ + table_);
  std::vector<Value> args;
  auto st = BuildWhere(sql, args);
  if (!st.ok()) return {st, 0};
  auto r = ex_->Exec(sql, args);
  return {r.status, r.value.affected};
}

Result<ExecResult> Db::ExecArgs(std::string_view sql, const std::vector<Arg>& args) const {
  if (!ex_) return {err_, {}};
  std::string text;
  std::vector<Value> bound;
  // Expansion runs even with no arguments, so a question mark outside quotes always needs one.
  auto st = detail::Expand(sql, args, text, bound);
  if (!st.ok()) return {st, {}};
  return ex_->Exec(text, bound);
}

Result<Rows> Db::RawArgs(std::string_view sql, const std::vector<Arg>& args) const {
  if (!ex_) return {err_, {}};
  std::string text;
  std::vector<Value> bound;
  auto st = detail::Expand(sql, args, text, bound);
  if (!st.ok()) return {st, {}};
  return ex_->Query(text, bound);
}

Status Db::Transaction(const std::function<Status(Db&)>& fn) const {
  if (!ex_) return err_;
  if (inTx_) {
    // The copy shares the open transaction and neither commits nor rolls back. An inner error
    // undoes the work only if the outer fn returns it.
    Db self = *this;
    return fn(self);
  }
  auto* store = dynamic_cast<SqlStore*>(ex_.get());
  if (!store) return Status::Internal("数据库未连接");
  auto begun = store->Begin();
  if (!begun.status.ok()) return begun.status;
  std::shared_ptr<Tx> tx(std::move(begun.value));
  Db txdb(tx, prefix_);
  txdb.inTx_ = true;
  Status st;
  // Exceptions become a Status so that they take the same rollback path as a returned error.
  try {
    st = fn(txdb);
  } catch (const std::exception& e) {
    st = Status::Internal(e.what());
  } catch (...) {
    st = Status::Internal("事务执行异常");
  }
  if (!st.ok()) {
    (void)tx->Rollback();
    // The step's own error is returned, whatever the rollback reports.
    return st;
  }
  return tx->Commit();
}

}  // namespace kiv::sql
