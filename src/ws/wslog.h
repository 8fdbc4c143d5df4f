#pragma once
// Until the process logger is in place, the connection layer writes its lines to standard error
// through this one header; it forwards to util/log.h once that exists.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace kiv::ws::wlog {

inline void Line(const char* level, std::string_view msg, const boost::json::object& fields) {
  std::string s = fmt::format("{}\t{}", level, msg);
  if (!fields.empty()) s += "\t" + boost::json::serialize(fields);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stderr);
}
inline void Info(std::string_view m, boost::json::object f = {}) { Line("INFO", m, f); }
inline void Warn(std::string_view m, boost::json::object f = {}) { Line("WARN", m, f); }
inline void Error(std::string_view m, boost::json::object f = {}) { Line("ERROR", m, f); }
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Line("INFO", fmt::format(f, std::forward<A>(a)...), {});
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  Line("ERROR", fmt::format(f, std::forward<A>(a)...), {});
}

}  // namespace kiv::ws::wlog
