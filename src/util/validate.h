#pragma once
// Rule checks of request records with Chinese messages. A record lists its rules next to its
// fields (the member name, the label shown in messages, the rule tags):
//
//   struct LoginParams {
//     std::string Username, Password;
//     KIV_FIELDS(LoginParams, KIV_FIELD(Username, "username"), KIV_FIELD(Password, "password"))
//     KIV_RULES(KIV_RULE(Username, "用户名", "required"),
//               KIV_RULE(Password, "密码", "required_with=Username"))
//   };
//   Status s = validate::Normal().Validate(params);   // "用户名为必填字段"
//
// Tags: required, required_with=A B (required when any of A, B is set), required_without=A B
// (required when any of A, B is empty), omitempty (an empty value skips the other rules). Member
// records with rules of their own are checked too (an optional one when present).

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/json.h"
#include "util/status.h"

namespace kiv::validate {

struct RuleInfo {
  std::string_view name;   // C++ member name
  std::string_view label;  // display name in Chinese
  std::string_view tags;
};

namespace detail {

template <class C, class M>
struct Rule {
  using Member = M;
  M C::*ptr;
  RuleInfo info;
};

template <class C, class M>
constexpr Rule<C, M> MakeRule(M C::*ptr, std::string_view name, std::string_view label, std::string_view tags) {
  return Rule<C, M>{ptr, RuleInfo{name, label, tags}};
}

template <class T>
concept HasRules = requires { T::kiv_validate_rules(); };

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

// Zero test of "required": like the JSON omit-empty test, and a record is zero when all its
// described fields are.
template <class T>
bool IsZero(const T& v) {
  if constexpr (json::Record<T>) {
    bool zero = true;
    json::ForEachField(v, [&](const json::FieldInfo&, const auto& m) { zero = zero && IsZero(m); });
    return zero;
  } else if constexpr (std::is_same_v<T, Time>) {
    return v == Time{};
  } else {
    return json::IsEmpty(v);
  }
}

// One failed rule.
struct Failure {
  std::string field;  // member name
  std::string key;    // JSON key
  std::string label;
  std::string tag;    // rule name
  std::string param;
};

// The checks that do not depend on the member type; `zero` tells the state of the field, `zeroOf`
// that of a sibling by member name. Returns false and fills `err` for an unknown rule.
struct Siblings {
  virtual ~Siblings() = default;
  virtual bool Zero(std::string_view name) const = 0;
};
bool CheckTags(const RuleInfo& r, std::string_view key, bool zero, const Siblings& s, std::vector<Failure>& out,
               Status& err);

template <class T>
std::string_view KeyOf(std::string_view member) {
  std::string_view key;
  if constexpr (json::Record<T>) {
    json::ForEachFieldType<T>([&](const json::FieldInfo& f, auto) {
      if (f.name == member) key = f.key;
    });
  }
  return key;
}

template <class T>
void Check(const T& v, std::vector<Failure>& out, Status& err);

template <class T>
struct RecordSiblings final : Siblings {
  const T& obj;
  explicit RecordSiblings(const T& o) : obj(o) {}
  bool Zero(std::string_view name) const override {
    bool zero = true;
    if constexpr (json::Record<T>) {
      json::ForEachField(obj, [&](const json::FieldInfo& f, const auto& m) {
        if (f.name == name) zero = IsZero(m);
      });
    }
    return zero;
  }
};

template <class M>
void Dive(const M& m, std::vector<Failure>& out, Status& err) {
  if constexpr (HasRules<M>) {
    Check(m, out, err);
  } else if constexpr (IsOptional<M>::value) {
    if constexpr (HasRules<typename M::value_type>) {
      if (m.has_value()) Check(*m, out, err);
    }
  }
}

template <class T>
void Check(const T& v, std::vector<Failure>& out, Status& err) {
  RecordSiblings<T> sib(v);
  std::apply(
      [&](const auto&... r) {
        auto one = [&](const auto& rule) {
          if (!err.ok()) return;
          const auto& m = v.*(rule.ptr);
          size_t before = out.size();
          if (!CheckTags(rule.info, KeyOf<T>(rule.info.name), IsZero(m), sib, out, err)) return;
          // The rules of a member record apply once the member itself passed.
          if (out.size() == before) Dive(m, out, err);
        };
        (one(r), ...);
      },
      T::kiv_validate_rules());
}

}  // namespace detail

#define KIV_RULES(...) \
  static constexpr auto kiv_validate_rules() { return std::make_tuple(__VA_ARGS__); }
#define KIV_RULE(member, label, tags) \
  ::kiv::validate::detail::MakeRule(&kiv_json_self::member, #member, label, tags)

// Creates the translators once per process; later calls change nothing. The system passes "zh".
void InitTranslator(std::string_view locale);

// A rule checker with its translator.
class Manager {
 public:
  // No failure: Ok. Failures: the translated message of the first failing field. A checking error
  // (an unknown rule) is returned as it is.
  template <class T>
  Status Validate(const T& record) const {
    std::vector<detail::Failure> failures;
    Status err;
    if constexpr (detail::HasRules<T>) detail::Check(record, failures, err);
    if (!err.ok()) return err;
    if (failures.empty()) return Status::Ok();
    return Translate(failures.front());
  }

  // The message of one failure in the current locale.
  Status Translate(const detail::Failure& f) const;
};

// A text column's limit as the database counts varchar(n), in UTF-8 code points: Ok within it,
// otherwise "<label>不能超过<most>个字符".
Status CheckLength(std::string_view v, size_t most, std::string_view label);
// Characters (code points) of UTF-8 text: continuation bytes are not counted.
size_t Utf8Length(std::string_view s);

// A whole decimal integer, with an optional leading '+' (a search keyword that is a number).
bool ParseInt(std::string_view s, int64_t& out);

// The checker of WebSocket requests and the one of HTTP request binding.
const Manager& Normal();
const Manager& GinBinding();
// Prepares GinBinding (display names and messages); its error is returned.
Status GinValidator();

}  // namespace kiv::validate
