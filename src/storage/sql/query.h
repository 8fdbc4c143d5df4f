#pragma once
// The query builder every model uses, and the five kinds of write.
//
//   auto db = sql::DB();                                 // the store in use (sets the system status)
//   std::vector<ChannelRes> rows;
//   auto st = db.Table("channels", "a")
//                 .Select("a.*, b.*").LeftJoin("resources as b", "b.resource_id = a.icon_rid")
//                 .Where("a.channel_id in ?", ids).Order("a.channel_id desc").Limit(10).Find(rows);
//
// Table names get the configured prefix. Every value is a bound `?` argument; a list argument
// expands to "(?,?,...)" (an empty list to "(NULL)", which matches nothing). Identifiers (tables,
// columns, joins) come from our own code, never from outside input; order and group texts are
// checked to be plain column lists.
//
// Reads of a missing row leave the record as it was (zero) and report no error; First tells
// whether a row was found. Rows map onto records through their KIV_FIELDS column names, by table
// of origin (see record.h), so joined members and left-joined absent members come out right.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/sql/record.h"
#include "storage/sql/schema.h"
#include "storage/sql/store.h"

namespace kiv::sql {

// One where-argument: a value, or a list for "in ?".
struct Arg {
  std::vector<Value> list;
  Value value;
  bool isList = false;
};

namespace detail {
template <class T> struct IsSet : std::false_type {};
template <class T, class C, class A> struct IsSet<std::set<T, C, A>> : std::true_type {};
template <class A>
Arg MakeArg(A&& a) {
  using D = std::decay_t<A>;
  if constexpr (std::is_same_v<D, Arg>) {
    return a;
  } else if constexpr (std::is_same_v<D, Value>) {
    return Arg{{}, a, false};
  } else if constexpr (json::detail::IsVector<D>::value || IsSet<D>::value) {
    Arg r;
    r.isList = true;
    for (const auto& e : a) r.list.push_back(ToValue(e));
    return r;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view> && !std::is_same_v<D, std::string>) {
    return Arg{{}, Value(std::string_view(a)), false};
  } else {
    return Arg{{}, ToValue(a), false};
  }
}
// Text with `?` placeholders and their arguments -> text with list placeholders expanded.
Status Expand(std::string_view text, const std::vector<Arg>& args, std::string& out, std::vector<Value>& bound);
uint32_t Now();
}  // namespace detail

template <class T>
concept WritableRecord = TableRecord<T> && requires { T::Def(); };

class Db;
struct OrPart;
class Query;
Result<int64_t> CountAny(const Query& base, const std::vector<OrPart>& parts);
namespace detail {
Result<Rows> PageAnyRows(const Query& base, const std::vector<OrPart>& parts, const std::string& key, int64_t page,
                         int64_t size);
}

class Query {
 public:
  Query(std::shared_ptr<Executor> ex, Status err, std::string prefix, std::string table, std::string alias);

  Query& Select(std::string s) { select_ = std::move(s); return *this; }
  // ("users as b", "a.uid = b.uid") -> LEFT JOIN <prefix>users as b ON a.uid = b.uid
  template <class... A>
  Query& LeftJoin(std::string table, std::string on, A&&... args) {
    joins_.push_back({"LEFT JOIN " + prefix_ + table + " ON " + on, {detail::MakeArg(std::forward<A>(args))...}});
    return *this;
  }
  template <class... A>
  Query& InnerJoin(std::string table, std::string on, A&&... args) {
    joins_.push_back({"INNER JOIN " + prefix_ + table + " ON " + on, {detail::MakeArg(std::forward<A>(args))...}});
    return *this;
  }
  template <class... A>
  Query& Where(std::string cond, A&&... args) {
    wheres_.push_back({"AND", std::move(cond), {detail::MakeArg(std::forward<A>(args))...}});
    return *this;
  }
  // A where-clause whose arguments are built at run time (as many as its `?`).
  Query& WhereArgs(std::string cond, std::vector<Arg> args) {
    wheres_.push_back({"AND", std::move(cond), std::move(args)});
    return *this;
  }
  template <class... A>
  Query& Or(std::string cond, A&&... args) {
    wheres_.push_back({"OR", std::move(cond), {detail::MakeArg(std::forward<A>(args))...}});
    return *this;
  }
  // Column lists only (names, dots, commas, spaces, ASC/DESC): an order built from a request can
  // never carry SQL; anything else fails the query.
  Query& Order(std::string o);
  Query& Group(std::string g);
  Query& Limit(int64_t n) { limit_ = n; return *this; }
  Query& Offset(int64_t n) { offset_ = n; return *this; }
  Query& Scopes(const std::function<void(Query&)>& scope) { scope(*this); return *this; }
  // One page: a page of 0 is 1, a size above 100 is 100, 0 or below is 10; a first page adds no OFFSET.
  Query& Paginate(int64_t page, int64_t size);

  // The first row into out (found = false and out untouched-zero when none matches).
  template <class T>
  Result<bool> First(T& out) {
    int64_t keep = limit_;
    limit_ = 1;
    auto r = Run();
    limit_ = keep;
    if (!r.status.ok()) return {r.status, false};
    if (r.value.rows.empty()) return {Status::Ok(), false};
    auto plan = detail::LeafToColumn<T>(r.value, prefix_);
    detail::FillRow(out, r.value.rows[0], plan);
    return {Status::Ok(), true};
  }
  template <class T>
  Status Find(std::vector<T>& out) {
    auto r = Run();
    if (!r.status.ok()) return r.status;
    detail::FillRows(out, r.value, prefix_);
    return Status::Ok();
  }
  // The first column of every row.
  template <class T>
  Status Pluck(std::string column, std::vector<T>& out) {
    std::string keep = select_;
    select_ = std::move(column);
    auto r = Run();
    select_ = keep;
    if (!r.status.ok()) return r.status;
    out.clear();
    for (const auto& row : r.value.rows) detail::Assign(out.emplace_back(), row.empty() ? Value() : row[0]);
    return Status::Ok();
  }
  // All rows matching the joins and where-clauses (no order, limit or offset).
  Result<int64_t> Count();
  Result<Rows> Run();

  // Writes to the rows the where-clauses select (no alias: write statements name the table plainly).
  template <class T>
  Result<uint64_t> Updates(const T& rec);                      // the record's non-zero fields
  // Exactly these columns (and updated_at, set to now: `now`, or the clock when 0).
  template <class T>
  Result<uint64_t> SaveColumns(const T& rec, const std::vector<std::string>& columns, uint32_t now = 0);
  Result<uint64_t> UpdateColumns(const std::map<std::string, Value>& values);
  Result<uint64_t> UpdateColumn(std::string column, Value v) { return UpdateColumns({{std::move(column), std::move(v)}}); }
  Result<uint64_t> Delete();

  // Used by the writes of Db.
  const TableDef* def = nullptr;

 private:
  struct Clause {
    std::string text;
    std::vector<Arg> args;
  };
  struct WhereClause {
    std::string conj, text;
    std::vector<Arg> args;
  };
  friend Result<int64_t> CountAny(const Query&, const std::vector<OrPart>&);
  friend Result<Rows> detail::PageAnyRows(const Query&, const std::vector<OrPart>&, const std::string&, int64_t,
                                          int64_t);
  Status Build(std::string& sql, std::vector<Value>& args, bool count);
  Status BuildWhere(std::string& sql, std::vector<Value>& args);
  Result<uint64_t> ExecSet(std::vector<std::pair<std::string, Value>> sets);

  std::shared_ptr<Executor> ex_;
  Status err_;
  std::string prefix_, table_, alias_, select_, order_, group_;
  std::vector<Clause> joins_;
  std::vector<WhereClause> wheres_;
  int64_t limit_ = -1, offset_ = -1;
};

// A handle on the store in use or on an open transaction.
class Db {
 public:
  Db() : err_(Status::Internal("数据库未连接")) {}
  Db(std::shared_ptr<Executor> ex, std::string prefix) : ex_(std::move(ex)), prefix_(std::move(prefix)) {}
  Db(Status err, std::string prefix) : err_(std::move(err)), prefix_(std::move(prefix)) {}

  const Status& status() const { return err_; }
  std::optional<Dialect> dialect() const { return ex_ ? std::optional(ex_->dialect()) : std::nullopt; }
  const std::string& prefix() const { return prefix_; }
  std::string TableName(std::string_view base) const { return prefix_ + std::string(base); }

  Query Table(std::string table, std::string alias = "") const {
    return Query(ex_, err_, prefix_, std::move(table), std::move(alias));
  }
  template <class T>
    requires TableRecord<T>
  Query Model(std::string alias = "") const {
    Query q = Table(std::string(T::kTable), std::move(alias));
    if constexpr (WritableRecord<T>) q.def = &T::Def();
    return q;
  }

  // Insert: defaults for zero values (written back), creation times, updated_at, the auto key.
  template <class T>
    requires WritableRecord<T>
  Status Insert(T& rec) const;
  // Several inserts in one transaction (each with the rules of Insert).
  template <class T>
    requires WritableRecord<T>
  Status InsertMany(std::vector<T>& recs) const {
    return Transaction([&](Db& tx) -> Status {
      for (auto& r : recs)
        if (auto st = tx.Insert(r); !st.ok()) return st;
      return Status::Ok();
    });
  }
  // Update of set fields, by key.
  template <class T>
    requires WritableRecord<T>
  Status Update(T& rec) const;
  // Full update by key; inserts when the key is 0 or no row has it.
  template <class T>
    requires WritableRecord<T>
  Status Save(T& rec) const;
  // Exactly these columns (and updated_at, like every write), by key; never inserts.
  template <class T>
    requires WritableRecord<T>
  Status SaveColumns(T& rec, const std::vector<std::string>& columns) const;
  // Delete by key.
  template <class T>
    requires WritableRecord<T>
  Status Delete(const T& rec) const;

  // Hand-written SQL (tables named through TableName), values bound.
  template <class... A>
  Result<ExecResult> Exec(std::string sql, A&&... args) const {
    return ExecArgs(sql, {detail::MakeArg(std::forward<A>(args))...});
  }
  template <class... A>
  Result<Rows> Raw(std::string sql, A&&... args) const {
    return RawArgs(sql, {detail::MakeArg(std::forward<A>(args))...});
  }
  // Rows of hand-written SQL into records.
  template <class T, class... A>
  Status RawFind(std::vector<T>& out, std::string sql, A&&... args) const {
    auto r = Raw(std::move(sql), std::forward<A>(args)...);
    if (!r.status.ok()) return r.status;
    detail::FillRows(out, r.value, prefix_);
    return Status::Ok();
  }

  // Runs fn in one transaction: every write of a failed step is rolled back and that step's error
  // returned. A transaction inside a transaction runs in the outer one. Inside fn use only the
  // handle given to it: a write through sql::DB() would wait for the transaction's lock (SQLite
  // holds the write lock from the start) and is not part of the transaction.
  Status Transaction(const std::function<Status(Db&)>& fn) const;

  Result<ExecResult> ExecArgs(std::string_view sql, const std::vector<Arg>& args) const;
  Result<Rows> RawArgs(std::string_view sql, const std::vector<Arg>& args) const;

 private:
  std::shared_ptr<Executor> ex_;
  Status err_;
  std::string prefix_;
  bool inTx_ = false;
};

// The store in use, through the holder (sets the system status from the store's health).
Db DB();

// Paging scope.
inline std::function<void(Query&)> Paginate(int64_t page, int64_t size) {
  return [page, size](Query& q) { q.Paginate(page, size); };
}

// Shorthands on DB().
inline Query Table(std::string table, std::string alias = "") { return DB().Table(std::move(table), std::move(alias)); }
template <class T>
  requires TableRecord<T>
Query Model(std::string alias = "") {
  return DB().Model<T>(std::move(alias));
}
template <class T> Status Insert(T& rec) { return DB().Insert(rec); }
template <class T> Status Update(T& rec) { return DB().Update(rec); }
template <class T> Status Save(T& rec) { return DB().Save(rec); }
template <class T> Status Delete(const T& rec) { return DB().Delete(rec); }
inline Status Transaction(const std::function<Status(Db&)>& fn) { return DB().Transaction(fn); }

// ---- list queries --------------------------------------------------------------------------------
//
// A list's query record: rows, the query under construction, the page (may be absent) and the order.
template <class Row, class PageT>
struct ListQuery {
  std::vector<Row> rows;
  Query query;
  std::optional<PageT> page;
  std::string order;
};

namespace detail {
template <class PageT, class Rows>
void SetRows(PageT& page, const Rows& rows) {
  if constexpr (requires { page.Rows = json::ToRaw(rows); }) page.Rows = json::ToRaw(rows);
  else if constexpr (requires { page.Rows = json::ToValue(rows); }) page.Rows = json::ToValue(rows);
}
}  // namespace detail

// Runs a list query: count what matches, then one page of rows. A count failure leaves the count
// 0 (not reported); a read failure is returned (the page keeps the rows read so far: none).
// withMax also sets max = ceil(count / limit) with the page's own limit.
template <class Row, class PageT>
Status RunList(ListQuery<Row, PageT>& lq, PageT& out, bool withMax) {
  if (!lq.page) {
    lq.page.emplace();
    lq.page->P = 1;
    lq.page->Limit = 10;
  }
  PageT& page = *lq.page;
  if (!lq.order.empty()) lq.query.Order(lq.order);
  auto count = lq.query.Count();
  page.Count = count.status.ok() ? count.value : 0;
  lq.query.Paginate(page.P, page.Limit);
  Status st = lq.query.Find(lq.rows);
  detail::SetRows(page, lq.rows);
  if (withMax && page.Limit > 0) page.Max = (page.Count + page.Limit - 1) / page.Limit;
  out = page;
  return st;
}

// ---- lists whose condition is an OR ----------------------------------------------------------
//
// MariaDB reads "x = ? or y = ?" by merging both indexes and sorting every match before it counts
// or pages; each part alone is one index read (and an equality on an index's leading columns gives
// the rows in key order). A list's OR as its parts, each with its own `?` arguments:
struct OrPart {
  std::string cond;
  std::vector<Arg> args;
};

// The rows matching base and any part. Part i counts the rows it matches and no earlier part does
// (part i and not part 0..i-1), so a row matching two parts counts once. The parts' columns must
// be NOT NULL: the negation of a comparison with NULL matches nothing. One statement: the parts'
// counts are its subqueries.
Result<int64_t> CountAny(const Query& base, const std::vector<OrPart>& parts);

// One page (the rules of Paginate) of the unique column `key`, highest first, of the rows matching
// base and any part: the first offset + size keys of each part, merged, in one statement.
template <class T>
Status PageAny(const Query& base, const std::vector<OrPart>& parts, const std::string& key, int64_t page,
               int64_t size, std::vector<T>& out) {
  auto r = detail::PageAnyRows(base, parts, key, page, size);
  if (!r.ok()) return r.status;
  out.clear();
  for (const auto& row : r.value.rows) detail::Assign(out.emplace_back(), row.empty() ? Value() : row[0]);
  return Status::Ok();
}

// ---- write implementations ---------------------------------------------------------------------

namespace detail {

// The record's columns, in table order of its fields: (column description, value as stored).
template <class T, class Fn>
void ForEachColumn(T& rec, const TableDef& t, Fn&& fn) {
  json::ForEachField(rec, [&](const json::FieldInfo& f, auto& m) {
    if (f.column.empty()) return;
    const ColumnDef* c = t.Column(f.column);
    if (c) fn(*c, m);
  });
}

inline Value Stored(const ColumnDef& c, Value v) {
  // A NOT NULL JSON column cannot hold NULL: an empty value is kept as JSON null.
  if (v.IsNull() && c.isJson() && c.notNull()) return Value("null");
  return v;
}

}  // namespace detail

template <class T>
  requires WritableRecord<T>
Status Db::Insert(T& rec) const {
  if (!ex_) return err_;
  const TableDef& t = T::Def();
  std::string cols, marks;
  std::vector<Value> args;
  std::function<void(uint64_t)> setKey;
  const uint32_t now = detail::Now();
  detail::ForEachColumn(rec, t, [&](const ColumnDef& c, auto& m) {
    if (c.autoIncrement() && json::IsEmpty(m)) {
      setKey = [&m](uint64_t id) { detail::Assign(m, Value(id)); };
      return;
    }
    if (c.flags & UpdatedAt) detail::Assign(m, Value(now));
    else if ((c.flags & CreatedAt) && json::IsEmpty(m)) detail::Assign(m, Value(now));
    else if (json::IsEmpty(m) && !c.def.empty() && c.def != "NULL") detail::Assign(m, DefaultValue(c));
    if (!cols.empty()) {
      cols += ",";
      marks += ",";
    }
    cols += Quote(ex_->dialect(), c.name);
    marks += "?";
    args.push_back(detail::Stored(c, detail::ToValue(m)));
  });
  std::string sql = "INSERT INTO " + Quote(ex_->dialect(), TableName(t.name)) + " (" + cols + ") VALUES (" + marks + ")";
  auto r = ex_->Exec(sql, args);
  if (!r.status.ok()) return r.status;
  if (setKey) setKey(r.value.lastInsertId);
  return Status::Ok();
}

template <class T>
  requires WritableRecord<T>
Status Db::Update(T& rec) const {
  if (!ex_) return err_;
  const TableDef& t = T::Def();
  const Dialect d = ex_->dialect();
  std::string sets;
  std::vector<Value> args;
  Value key;
  const ColumnDef* pk = t.Primary();
  const uint32_t now = detail::Now();
  detail::ForEachColumn(rec, t, [&](const ColumnDef& c, auto& m) {
    if (&c == pk) {
      key = detail::ToValue(m);
      return;
    }
    if (c.flags & UpdatedAt) detail::Assign(m, Value(now));
    else if (json::IsEmpty(m)) return;
    if (!sets.empty()) sets += ",";
    sets += Quote(d, c.name) + "=?";
    args.push_back(detail::Stored(c, detail::ToValue(m)));
  });
  if (!pk || key.IsNull() || key.AsUint() == 0) return Status::Internal("缺少更新条件");
  if (sets.empty()) return Status::Ok();
  args.push_back(key);
  auto r = ex_->Exec("UPDATE " + Quote(d, TableName(t.name)) + " SET " + sets + " WHERE " + Quote(d, pk->name) + "=?", args);
  return r.status;
}

template <class T>
  requires WritableRecord<T>
Status Db::Save(T& rec) const {
  if (!ex_) return err_;
  const TableDef& t = T::Def();
  const Dialect d = ex_->dialect();
  const ColumnDef* pk = t.Primary();
  Value key;
  std::string sets;
  std::vector<Value> args;
  const uint32_t now = detail::Now();
  detail::ForEachColumn(rec, t, [&](const ColumnDef& c, auto& m) {
    if (&c == pk) {
      key = detail::ToValue(m);
      return;
    }
    if (c.flags & UpdatedAt) detail::Assign(m, Value(now));
    if (!sets.empty()) sets += ",";
    sets += Quote(d, c.name) + "=?";
    args.push_back(detail::Stored(c, detail::ToValue(m)));
  });
  if (!pk || key.IsNull() || key.AsUint() == 0) return Insert(rec);
  args.push_back(key);
  auto r = ex_->Exec("UPDATE " + Quote(d, TableName(t.name)) + " SET " + sets + " WHERE " + Quote(d, pk->name) + "=?", args);
  if (!r.status.ok()) return r.status;
  if (r.value.affected == 0) return Insert(rec);
  return Status::Ok();
}

template <class T>
  requires WritableRecord<T>
Status Db::SaveColumns(T& rec, const std::vector<std::string>& columns) const {
  if (!ex_) return err_;
  const TableDef& t = T::Def();
  const ColumnDef* pk = t.Primary();
  Value key;
  detail::ForEachColumn(rec, t, [&](const ColumnDef& c, auto& m) {
    if (&c == pk) key = detail::ToValue(m);
  });
  if (!pk || key.IsNull() || key.AsUint() == 0) return Status::Internal("缺少更新条件");
  // updated_at is set on every write, listed or not, and the record shows it.
  const uint32_t now = detail::Now();
  detail::ForEachColumn(rec, t, [&](const ColumnDef& c, auto& m) {
    if (c.flags & UpdatedAt) detail::Assign(m, Value(now));
  });
  Query q = Model<T>();
  q.Where(Quote(ex_->dialect(), pk->name) + " = ?", key);
  return q.SaveColumns(rec, columns, now).status;
}

template <class T>
  requires WritableRecord<T>
Status Db::Delete(const T& rec) const {
  if (!ex_) return err_;
  const TableDef& t = T::Def();
  const ColumnDef* pk = t.Primary();
  Value key;
  detail::ForEachColumn(const_cast<T&>(rec), t, [&](const ColumnDef& c, auto& m) {
    if (&c == pk) key = detail::ToValue(m);
  });
  if (!pk || key.IsNull() || key.AsUint() == 0) return Status::Internal("缺少删除条件");
  Query q = Model<T>();
  q.Where(Quote(ex_->dialect(), pk->name) + " = ?", key);
  return q.Delete().status;
}

template <class T>
Result<uint64_t> Query::Updates(const T& rec) {
  std::vector<std::pair<std::string, Value>> sets;
  const uint32_t now = detail::Now();
  json::ForEachField(const_cast<T&>(rec), [&](const json::FieldInfo& f, auto& m) {
    if (f.column.empty()) return;
    const ColumnDef* c = def ? def->Column(f.column) : nullptr;
    if (def && !c) return;
    if (c && c->primary()) return;
    if (c && (c->flags & UpdatedAt)) {
      sets.emplace_back(std::string(f.column), Value(now));
      return;
    }
    if (json::IsEmpty(m)) return;
    Value v = detail::ToValue(m);
    sets.emplace_back(std::string(f.column), c ? detail::Stored(*c, std::move(v)) : std::move(v));
  });
  if (sets.empty()) return {Status::Ok(), 0};
  return ExecSet(std::move(sets));
}

template <class T>
Result<uint64_t> Query::SaveColumns(const T& rec, const std::vector<std::string>& columns, uint32_t now) {
  std::vector<std::pair<std::string, Value>> sets;
  std::size_t listed = 0;
  if (now == 0) now = detail::Now();
  json::ForEachField(const_cast<T&>(rec), [&](const json::FieldInfo& f, auto& m) {
    if (f.column.empty()) return;
    bool wanted = false;
    for (const auto& c : columns) wanted = wanted || c == f.column;
    const ColumnDef* c = def ? def->Column(f.column) : nullptr;
    if (wanted) ++listed;
    // The columns asked for, and updated_at, which every write sets to now.
    if (c && (c->flags & UpdatedAt)) {
      sets.emplace_back(std::string(f.column), Value(now));
      return;
    }
    if (!wanted) return;
    Value v = detail::ToValue(m);
    sets.emplace_back(std::string(f.column), c ? detail::Stored(*c, std::move(v)) : std::move(v));
  });
  if (listed != columns.size()) return {Status::Internal("未知的字段"), 0};
  return ExecSet(std::move(sets));
}

}  // namespace kiv::sql
