#pragma once
// Binding of query parameters to a request record: each described field is read from the query
// parameter named by its JSON key, then the record's rules are checked with the Chinese messages.
//
//   struct RecordsQuery {
//     int64_t P = 0, Limit = 0; std::string Buid;
//     KIV_FIELDS(RecordsQuery, KIV_FIELD(P, "p"), KIV_FIELD(Limit, "limit"), KIV_FIELD(Buid, "buid"))
//     KIV_RULES(KIV_RULE(P, "页码", "required"), KIV_RULE(Limit, "每页条数", "required"),
//               KIV_RULE(Buid, "咨询用户UID", "required"))
//   };
//   RecordsQuery q; Status s = http::BindQuery(req, q);   // "页码为必填字段"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "http/server.h"
#include "util/json.h"
#include "util/status.h"
#include "util/validate.h"

namespace kiv::http {
namespace detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

// Parses one text into a scalar; an empty text leaves the zero value.
template <class M>
Status ParseParam(const std::string& text, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    out = text;
  } else if constexpr (std::is_same_v<M, bool>) {
    if (text.empty()) return Status::Ok();
    if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") out = true;
    else if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") out = false;
    else return Status::Error("strconv.ParseBool: parsing \"" + text + "\": invalid syntax");
  } else if constexpr (std::is_integral_v<M>) {
    if (text.empty()) return Status::Ok();
    M v{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) {
      return Status::Error(std::string(std::is_signed_v<M> ? "strconv.ParseInt" : "strconv.ParseUint") +
                           ": parsing \"" + text + "\": value out of range");
    }
    if (ec != std::errc() || p != text.data() + text.size()) {
      return Status::Error(std::string(std::is_signed_v<M> ? "strconv.ParseInt" : "strconv.ParseUint") +
                           ": parsing \"" + text + "\": invalid syntax");
    }
    out = v;
  } else if constexpr (std::is_floating_point_v<M>) {
    if (text.empty()) return Status::Ok();
    M v{};
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) {
      return Status::Error("strconv.ParseFloat: parsing \"" + text + "\": invalid syntax");
    }
    out = v;
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type v{};
    Status s = ParseParam(text, v);
    if (!s.ok()) return s;
    out = std::move(v);
  }
  // Other member types are not query parameters: left as they are.
  return Status::Ok();
}

}  // namespace detail

template <class T>
  requires json::Record<T>
Status BindQuery(const Request& req, T& out) {
  Status status;
  json::ForEachField(out, [&](const json::FieldInfo& f, auto& member) {
    if (!status.ok() || f.key.empty() || f.never()) return;
    bool found = false;
    std::string text = req.Query(f.key, &found);
    if (!found) return;
    status = detail::ParseParam(text, member);
  });
  if (!status.ok()) return status;
  return validate::GinBinding().Validate(out);
}

}  // namespace kiv::http
