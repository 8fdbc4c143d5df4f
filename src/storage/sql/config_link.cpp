// Links of the holder to the running configuration.
#include <atomic>
#include <cstdio>

#include <boost/json/serialize.hpp>

#include "storage/sql/holder.h"
#include "storage/sql/status_link.h"

namespace kiv::sql {

namespace detail {
std::atomic<uint8_t> gStatus{0};
void PublishStatus(bool ok) { gStatus = ok ? 0 : 60; }
void LogInfo(std::string_view msg, boost::json::object fields) {
  std::fprintf(stderr, "INFO %.*s %s\n", int(msg.size()), msg.data(), boost::json::serialize(fields).c_str());
}
void LogError(std::string_view msg, boost::json::object fields) {
  std::fprintf(stderr, "ERROR %.*s %s\n", int(msg.size()), msg.data(), boost::json::serialize(fields).c_str());
}
}  // namespace detail

DbConfig ConfigFromRuntime() {
  DbConfig c;
  c.enable = 0;
  c.sqlitePath = "data/kiv.db";
  return c;
}

}  // namespace kiv::sql
