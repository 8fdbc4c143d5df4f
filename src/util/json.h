// The one JSON wire encoder and the record description behind it.
//
// A record lists its fields once, inside the struct:
//
//   struct Msg {
//     uint64_t Id = 0;
//     std::string Content;
//     std::optional<Extra> Ext;
//     KIV_FIELDS(Msg,
//       KIV_FIELD(Id, "id", kiv::json::Column("id")),
//       KIV_FIELD(Content, "content", kiv::json::OmitEmpty),
//       KIV_FIELD(Ext, "ext", kiv::json::OmitEmpty))
//   };
//
// The list drives encoding (fields in declaration order), decoding of request records and, through
// ForEachField, the mapping of table rows. A record whose type name is also the name of one of its
// members passes `struct Name` as the first argument of KIV_FIELDS.
//
// Wire form: "<", ">" and "&" in texts are written \u003c \u003e \u0026, U+2028/U+2029 as escapes,
// control characters as \n \r \t or \u00XX, invalid UTF-8 as \ufffd; map and object keys sorted;
// times in RFC 3339 with up to nine fraction digits in the local zone ("Z" for UTC, the unset time as
// 0001-01-01T00:00:00Z); durations as integer nanoseconds; floats in their shortest form, with an
// exponent below 1e-6 and from 1e21 on. Non-finite floats cannot be written: encoding fails.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/status.h"
#include "util/types.h"

namespace kiv::json {

// Field flags, combined with |.
enum Flag : unsigned {
  None = 0,
  OmitEmpty = 1u << 0,  // left out when zero/empty (records and times are never empty)
  Never = 1u << 1,      // never written, never read from JSON (still a column when it has one)
  Flatten = 1u << 2,    // a member record whose fields are written at this level
};
constexpr Flag operator|(Flag a, Flag b) { return Flag(unsigned(a) | unsigned(b)); }

// The table column a field maps to (row mapping); a field without one is not a column.
struct Column {
  std::string_view name;
  constexpr explicit Column(std::string_view n) : name(n) {}
};

struct FieldInfo {
  std::string_view name;    // the C++ member name
  std::string_view key;     // the JSON key (empty for flattened members)
  unsigned flags = None;
  std::string_view column;  // empty: no column
  constexpr bool omitEmpty() const { return flags & OmitEmpty; }
  constexpr bool never() const { return flags & Never; }
  constexpr bool flatten() const { return flags & Flatten; }
};

// A map from text keys to any values, for ad-hoc reply data.
using H = std::map<std::string, boost::json::value>;

// JSON text that is already in wire form (made by this encoder); written verbatim. Empty = absent:
// written as null, or left out under OmitEmpty.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

namespace detail {

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  M C::*ptr;
  FieldInfo info;
};

constexpr void Apply(FieldInfo& f, Flag flag) { f.flags |= flag; }
constexpr void Apply(FieldInfo& f, Column c) { f.column = c.name; }

template <class C, class M, class... A>
constexpr Field<C, M> MakeField(M C::*ptr, std::string_view name, std::string_view key, A... a) {
  Field<C, M> f{ptr, FieldInfo{name, key, None, {}}};
  (Apply(f.info, a), ...);
  if (f.info.flatten()) {
    // a compile-time error: only a member record can be flattened
    if (!requires { M::kiv_json_fields(); }) throw "Flatten needs a member record";
    f.info.key = {};
  }
  return f;
}

}  // namespace detail

#define KIV_FIELDS(Type, ...)          \
  using kiv_json_self = Type;          \
  static consteval auto kiv_json_fields() { return std::make_tuple(__VA_ARGS__); }

#define KIV_FIELD(member, key, ...) \
  ::kiv::json::detail::MakeField(&kiv_json_self::member, #member, key __VA_OPT__(, ) __VA_ARGS__)

template <class T>
concept Record = requires { T::kiv_json_fields(); };

// The field list of a record, for the walks below: a constant made in a function's own frame. (Handing
// the consteval call straight to std::apply crashes clang 16; a namespace-scope constant instead
// makes g++ 12 warn of uninitialised members it cannot trace through the member pointers.)
template <class T>
constexpr auto FieldsOf() {
  constexpr auto kFields = T::kiv_json_fields();
  return kFields;
}

template <class T>
inline constexpr std::size_t FieldCount = std::tuple_size_v<decltype(T::kiv_json_fields())>;

// fn(const FieldInfo&, auto& member) for every field of the record, in order, Never and Flatten
// fields included (flattened members are passed whole; recurse with ForEachField when needed).
template <class T, class Fn>
  requires Record<std::remove_const_t<T>>
void ForEachField(T& obj, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f.info, obj.*(f.ptr)), ...); },
             FieldsOf<std::remove_const_t<T>>());
}

// fn(const FieldInfo&, std::type_identity<Member>) for every field, without an object.
template <class T, class Fn>
  requires Record<T>
void ForEachFieldType(Fn&& fn) {
  std::apply(
      [&](const auto&... f) {
        (fn(f.info, std::type_identity<typename std::decay_t<decltype(f)>::Member>{}), ...);
      },
      FieldsOf<T>());
}

// ---- type traits ---------------------------------------------------------------------------

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T, class C, class A> struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
}  // namespace detail

// The zero test of OmitEmpty (and of "set fields" for row updates): false, 0, "", empty list or map,
// absent optional, null value, empty Raw, zero duration. Records and times are never empty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, Duration>) return v.count() == 0;
  else if constexpr (std::is_same_v<T, Raw>) return v.empty();
  else if constexpr (std::is_same_v<T, boost::json::value>) return v.is_null();
  else if constexpr (detail::IsOptional<T>::value) return !v.has_value();
  else if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) return v.empty();
  else return false;
}

// ---- encoder -------------------------------------------------------------------------------

namespace detail {

struct Writer {
  std::string& out;
  const char* error = nullptr;  // first failure, if any
};

void PutString(std::string& out, std::string_view s);
void PutInt(std::string& out, int64_t v);
void PutUint(std::string& out, uint64_t v);
bool PutDouble(std::string& out, double v);  // false: not finite
bool PutFloat(std::string& out, float v);
void PutTime(std::string& out, Time t);
// Object keys sorted, or in their own order (raw text keeps what it was given).
void PutValue(Writer& w, const boost::json::value& v, bool sortKeys = true);

// The written fields (leaves) of a record with its flattened members opened, in order. A key met
// again deeper down (or later at the same depth) is shadowed by the first one nearer the top.
struct Leaf {
  std::string_view key;
  int depth;
};
struct Plan {
  std::vector<char> visible;        // per leaf
  std::vector<std::string> tokens;  // per leaf: ,"key":
};
Plan MakePlan(const std::vector<Leaf>& leaves);

template <class T>
void CollectLeaves(std::vector<Leaf>& leaves, int depth) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::Member;
              if (f.info.never()) return;
              if constexpr (Record<M>) {
                if (f.info.flatten()) {
                  CollectLeaves<M>(leaves, depth + 1);
                  return;
                }
              }
              leaves.push_back({f.info.key, depth});
            }(),
            ...);
      },
      FieldsOf<T>());
}

template <class T>
const Plan& PlanOf() {
  static const Plan plan = [] {
    std::vector<Leaf> leaves;
    CollectLeaves<T>(leaves, 0);
    return MakePlan(leaves);
  }();
  return plan;
}

template <class T>
void Put(Writer& w, const T& v);

template <class T>
void PutFields(Writer& w, const T& v, const Plan& plan, std::size_t& leaf, bool& first) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::Member;
              if (f.info.never()) return;
              const M& m = v.*(f.ptr);
              if constexpr (Record<M>) {
                if (f.info.flatten()) {
                  PutFields(w, m, plan, leaf, first);
                  return;
                }
              }
              const std::size_t i = leaf++;
              if (!plan.visible[i]) return;
              if (f.info.omitEmpty() && IsEmpty(m)) return;
              const std::string& token = plan.tokens[i];
              if (first) w.out.append(token.data() + 1, token.size() - 1);
              else w.out.append(token);
              first = false;
              Put(w, m);
            }(),
            ...);
      },
      FieldsOf<T>());
}

template <class T>
void Put(Writer& w, const T& v) {
  std::string& out = w.out;
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out.append("null");
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_enum_v<T>) {
    Put(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    PutInt(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    PutUint(out, v);
  } else if constexpr (std::is_same_v<T, float>) {
    if (!PutFloat(out, v) && !w.error) w.error = "json: unsupported value: non-finite float";
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!PutDouble(out, double(v)) && !w.error) w.error = "json: unsupported value: non-finite float";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    PutString(out, std::string_view(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    PutTime(out, v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    PutInt(out, v.count());
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.append(v.empty() ? std::string_view("null") : std::string_view(v.text));
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    PutValue(w, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) Put(w, *v);
    else out.append("null");
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Put(w, e);
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      PutString(out, k);
      out.push_back(':');
      Put(w, e);
    }
    out.push_back('}');
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    std::size_t leaf = 0;
    PutFields(w, v, PlanOf<T>(), leaf, first);
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

}  // namespace detail

// Appends the wire form of v to out. On failure out is left as it was and the failure returned.
template <class T>
Status TryEncodeTo(std::string& out, const T& v) {
  std::size_t mark = out.size();
  detail::Writer w{out};
  detail::Put(w, v);
  if (w.error) {
    out.resize(mark);
    return Status::Error(w.error);
  }
  return Status::Ok();
}

// Appends the wire form of v to out (unchanged when v cannot be encoded).
template <class T>
void EncodeTo(std::string& out, const T& v) {
  (void)TryEncodeTo(out, v);
}

// The wire form of v; empty when v cannot be encoded.
template <class T>
std::string Encode(const T& v) {
  std::string out;
  out.reserve(128);
  EncodeTo(out, v);
  return out;
}

// Parses JSON text into a value (objects keep their keys; numbers as int64/uint64/double).
Result<boost::json::value> Parse(std::string_view text);

// v through the same encoder, as a value (null when v cannot be encoded).
template <class T>
boost::json::value ToValue(const T& v) {
  std::string text = Encode(v);
  if (text.empty()) return nullptr;
  return Parse(text).value;
}

// The wire form of a value as Raw text.
template <class T>
Raw ToRaw(const T& v) {
  return Raw{Encode(v)};
}

// Raw text from JSON kept elsewhere (a JSON column, a platform's answer): checked, white space
// removed, "<", ">", "&", U+2028 and U+2029 inside strings escaped; keys and numbers stay as they
// were written. Empty (or blank) text gives an empty Raw; text that is not JSON fails.
Result<Raw> RawFromText(std::string_view text);

// ---- decoder -------------------------------------------------------------------------------

namespace detail {

struct Reader {
  // Keys from the root to the value being read, for the message of a type error.
  std::vector<std::string_view> path;
  Status status;
  bool Fail(std::string_view expected);
  bool FailText(std::string_view what);
};

bool GetInt(Reader& r, const boost::json::value& v, int64_t lo, int64_t hi, int64_t& out);
bool GetUint(Reader& r, const boost::json::value& v, uint64_t hi, uint64_t& out);
bool GetTime(Reader& r, const boost::json::value& v, Time& out);
const boost::json::value* FindKey(const boost::json::object& o, std::string_view key);

template <class T>
bool Get(Reader& r, const boost::json::value& v, T& out);

template <class T>
bool GetFields(Reader& r, const boost::json::object& o, T& out, const Plan& plan, std::size_t& leaf) {
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::Member;
              if (!ok || f.info.never()) return;
              M& m = out.*(f.ptr);
              if constexpr (Record<M>) {
                if (f.info.flatten()) {
                  ok = GetFields(r, o, m, plan, leaf);
                  return;
                }
              }
              if (!plan.visible[leaf++]) return;
              const boost::json::value* e = FindKey(o, f.info.key);
              if (!e) return;
              r.path.push_back(f.info.key);
              ok = Get(r, *e, m);
              if (ok) r.path.pop_back();
            }(),
            ...);
      },
      FieldsOf<T>());
  return ok;
}

template <class T>
bool Get(Reader& r, const boost::json::value& v, T& out) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Get(r, v, *out);
  } else {
    // null leaves a plain value as it was (lists and maps become empty).
    if (v.is_null()) {
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
      if constexpr (std::is_same_v<T, Raw>) out.text.clear();
      return true;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return r.Fail("布尔值");
      out = v.get_bool();
      return true;
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> u{};
      if (!Get(r, v, u)) return false;
      out = static_cast<T>(u);
      return true;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      int64_t x = 0;
      if (!GetInt(r, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x)) return false;
      out = static_cast<T>(x);
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      uint64_t x = 0;
      if (!GetUint(r, v, std::numeric_limits<T>::max(), x)) return false;
      out = static_cast<T>(x);
      return true;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return r.Fail("数字");
      const double d = v.to_number<double>();
      // a double beyond a float's range has no float value
      if (d > double(std::numeric_limits<T>::max()) || d < -double(std::numeric_limits<T>::max()))
        return r.FailText("超出范围");
      out = static_cast<T>(d);
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return r.Fail("字符串");
      out.assign(v.get_string().data(), v.get_string().size());
      return true;
    } else if constexpr (std::is_same_v<T, Time>) {
      return GetTime(r, v, out);
    } else if constexpr (std::is_same_v<T, Duration>) {
      int64_t x = 0;
      if (!GetInt(r, v, INT64_MIN, INT64_MAX, x)) return false;
      out = Duration(x);
      return true;
    } else if constexpr (std::is_same_v<T, Raw>) {
      out.text.clear();
      Writer w{out.text};
      PutValue(w, v, false);
      if (w.error) {
        out.text.clear();
        return r.FailText("超出范围");
      }
      return true;
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return r.Fail("数组");
      const auto& a = v.get_array();
      out.clear();
      out.resize(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!Get(r, a[i], out[i])) return false;
      }
      return true;
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return r.Fail("对象");
      for (const auto& kv : v.get_object()) {
        r.path.push_back(kv.key());
        if (!Get(r, kv.value(), out[std::string(kv.key())])) return false;
        r.path.pop_back();
      }
      return true;
    } else if constexpr (Record<T>) {
      if (!v.is_object()) return r.Fail("对象");
      std::size_t leaf = 0;
      return GetFields(r, v.get_object(), out, PlanOf<T>(), leaf);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

}  // namespace detail

// Reads v into out. Unknown keys are ignored, a key matches exactly or else without regard to ASCII
// case, null leaves a field as it was (an optional becomes absent, a list or map empty). A value of the
// wrong type fails with a message naming the key; out may then be partly filled.
template <class T>
Status Decode(const boost::json::value& v, T& out) {
  detail::Reader r;
  detail::Get(r, v, out);
  return r.status;
}

template <class T>
Status Decode(std::string_view text, T& out) {
  auto parsed = Parse(text);
  if (!parsed.ok()) return parsed.status;
  return Decode(parsed.value, out);
}
template <class T>
Status Decode(const std::string& text, T& out) {
  return Decode(std::string_view(text), out);
}
template <class T>
Status Decode(const char* text, T& out) {
  return Decode(std::string_view(text), out);
}

}  // namespace kiv::json
