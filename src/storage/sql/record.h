#pragma once
// Records <-> rows, through each record's one description (KIV_FIELDS with Column names).
//
// A field with a column is a leaf. A member record (flattened or under a key) or an optional member
// record without a column of its own is a group whose leaves follow in member order. A record that
// holds the rows of one table names it with `static constexpr std::string_view kTable`; a query's
// columns are matched to leaves by table of origin and name, so "a.*, b.*, c.*" over three tables
// fills three members even where column names repeat (managers.uid and users.uid).
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "storage/sql/store.h"
#include "util/json.h"

namespace kiv::sql {

template <class T>
concept TableRecord = json::Record<T> && requires { T::kTable; };

namespace detail {

template <class T> struct OptionalInner { using type = void; };
template <class T> struct OptionalInner<std::optional<T>> { using type = T; };

// A member without column that is a record, or an optional record, is a group of leaves.
template <class M>
constexpr bool IsGroup() {
  if constexpr (json::Record<M>) return true;
  else if constexpr (json::detail::IsOptional<M>::value) return json::Record<typename OptionalInner<M>::type>;
  else return false;
}

template <class M>
using GroupRecord = std::conditional_t<json::Record<M>, M, typename OptionalInner<M>::type>;

struct Leaf {
  std::string_view table;   // base table name of the nearest enclosing table record ("" if none)
  std::string_view column;
};

template <class T>
void CollectLeaves(std::vector<Leaf>& out, std::string_view table) {
  if constexpr (TableRecord<T>) table = T::kTable;
  json::ForEachFieldType<T>([&](const json::FieldInfo& f, auto type) {
    using M = typename decltype(type)::type;
    if (!f.column.empty()) {
      out.push_back({table, f.column});
    } else if constexpr (IsGroup<M>()) {
      CollectLeaves<GroupRecord<M>>(out, table);
    }
  });
}

template <class T>
const std::vector<Leaf>& Leaves() {
  static const std::vector<Leaf> leaves = [] {
    std::vector<Leaf> v;
    CollectLeaves<T>(v, {});
    return v;
  }();
  return leaves;
}

template <class T>
std::size_t LeafCount() {
  return Leaves<T>().size();
}

// Which leaf each result column fills (-1: none), and for each leaf its column (-1: none).
std::vector<int> PlanColumns(const std::vector<Leaf>& leaves, const Rows& rows, std::string_view prefix);

// ---- value conversion ------------------------------------------------------------------------

// A JSON column's text in wire form, as replies send it verbatim: MySQL returns its json type
// re-formatted (blanks after ':' and ',', "<" unescaped), and rows written by other tools may be
// formatted any way. Text already in wire form is kept as it is, without a parse; text that is not
// JSON is kept too, so a full update never loses it.
json::Raw ColumnJson(std::string text);

template <class M>
void Assign(M& m, const Value& v) {
  if constexpr (std::is_same_v<M, bool>) {
    m = v.AsInt() != 0;
  } else if constexpr (std::is_enum_v<M>) {
    using U = std::underlying_type_t<M>;
    m = static_cast<M>(std::is_signed_v<U> ? U(v.AsInt()) : U(v.AsUint()));
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    m = static_cast<M>(v.AsInt());
  } else if constexpr (std::is_integral_v<M>) {
    m = static_cast<M>(v.AsUint());
  } else if constexpr (std::is_floating_point_v<M>) {
    m = static_cast<M>(v.AsDouble());
  } else if constexpr (std::is_same_v<M, std::string>) {
    m = v.AsString();
  } else if constexpr (std::is_same_v<M, json::Raw>) {
    m = v.IsNull() ? json::Raw{} : ColumnJson(v.AsString());
    if (m.text == "null") m.text.clear();
  } else if constexpr (std::is_same_v<M, Time>) {
    m = Time(std::chrono::seconds(v.AsInt()));
  } else if constexpr (std::is_same_v<M, Duration>) {
    m = Duration(v.AsInt());
  } else if constexpr (json::detail::IsOptional<M>::value && !json::Record<typename OptionalInner<M>::type>) {
    if (v.IsNull()) {
      m.reset();
    } else {
      m.emplace();
      Assign(*m, v);
    }
  } else {
    // A JSON column read into a typed member (list, map, record, raw value).
    m = M{};
    if (!v.IsNull()) (void)json::Decode(v.AsString(), m);
  }
}

template <class M>
Value ToValue(const M& m) {
  if constexpr (std::is_same_v<M, bool>) {
    return Value(m);
  } else if constexpr (std::is_enum_v<M>) {
    return Value(static_cast<std::underlying_type_t<M>>(m));
  } else if constexpr (std::is_arithmetic_v<M>) {
    return Value(m);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return Value(m);
  } else if constexpr (std::is_same_v<M, json::Raw>) {
    return m.empty() ? Value() : Value(m.text);
  } else if constexpr (std::is_same_v<M, Time>) {
    return Value(int64_t(std::chrono::duration_cast<std::chrono::seconds>(m.time_since_epoch()).count()));
  } else if constexpr (std::is_same_v<M, Duration>) {
    return Value(int64_t(m.count()));
  } else if constexpr (json::detail::IsOptional<M>::value && !json::Record<typename OptionalInner<M>::type>) {
    return m ? ToValue(*m) : Value();
  } else {
    // JSON column: empty is stored as NULL.
    if (json::IsEmpty(m)) return Value();
    return Value(json::Encode(m));
  }
}

// ---- row -> record ---------------------------------------------------------------------------

template <class T>
void Fill(T& obj, const std::vector<Value>& row, const std::vector<int>& leafToCol, std::size_t& k) {
  json::ForEachField(obj, [&](const json::FieldInfo& f, auto& m) {
    using M = std::decay_t<decltype(m)>;
    if (!f.column.empty()) {
      int c = leafToCol[k++];
      if (c >= 0) Assign(m, row[c]);
    } else if constexpr (json::Record<M>) {
      Fill(m, row, leafToCol, k);
    } else if constexpr (IsGroup<M>()) {
      // A left-joined member is present only when its row exists (some column is not NULL).
      using R = GroupRecord<M>;
      std::size_t n = LeafCount<R>();
      bool present = false;
      for (std::size_t j = k; j < k + n && !present; ++j) {
        int c = leafToCol[j];
        present = c >= 0 && !row[c].IsNull();
      }
      if (present) {
        m.emplace();
        Fill(*m, row, leafToCol, k);
      } else {
        m.reset();
        k += n;
      }
    }
  });
}

template <class T>
std::vector<int> LeafToColumn(const Rows& rows, std::string_view prefix) {
  const auto& leaves = Leaves<T>();
  auto colToLeaf = PlanColumns(leaves, rows, prefix);
  std::vector<int> leafToCol(leaves.size(), -1);
  for (std::size_t c = 0; c < colToLeaf.size(); ++c)
    if (colToLeaf[c] >= 0) leafToCol[colToLeaf[c]] = int(c);
  return leafToCol;
}

template <class T>
void FillRow(T& obj, const std::vector<Value>& row, const std::vector<int>& leafToCol) {
  std::size_t k = 0;
  Fill(obj, row, leafToCol, k);
}

// Every row of a result into a list of records (the list is replaced).
template <class T>
void FillRows(std::vector<T>& out, const Rows& rows, std::string_view prefix) {
  out.clear();
  out.resize(rows.rows.size());
  if (rows.rows.empty()) return;
  auto plan = LeafToColumn<T>(rows, prefix);
  for (std::size_t i = 0; i < rows.rows.size(); ++i) FillRow(out[i], rows.rows[i], plan);
}

}  // namespace detail
}  // namespace kiv::sql
