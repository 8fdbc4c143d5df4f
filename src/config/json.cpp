// The JSON form of the record for the settings and installation pages: JSON keys, durations as
// duration text, secrets emptied or left out. Built as a value; the project's encoder writes it.

#include <boost/json/object.hpp>

#include "config/config.h"
#include "config/fields.h"
#include "util/json.h"

namespace kiv::config {
namespace {

using detail::Describe;
using Map = std::map<std::string, boost::json::value>;

// Takes the map by value so that its values can be moved out; keys arrive sorted, not in record
// order.
boost::json::object ToObject(Map m) {
  boost::json::object o;
  o.reserve(m.size());
  for (auto& [k, v] : m) o.emplace(k, std::move(v));
  return o;
}

class JsonBuilder {
 public:
  Map out;

  void Field(const char*, const char* key, const std::string& v, unsigned flags) {
    // pushToken, with both flags, is left out even when set; pwd, with kSecret alone, appears as
    // empty text even when set. The JSON thus does not tell whether a secret exists.
    if ((flags & detail::kSecret) && (flags & detail::kOmitEmptyJson)) return;
    if ((flags & detail::kOmitEmptyJson) && v.empty()) return;
    out[key] = (flags & detail::kSecret) ? boost::json::value("") : boost::json::value(v);
  }
  void Field(const char*, const char* key, int v, unsigned flags) {
    if ((flags & detail::kOmitEmptyJson) && v == 0) return;
    out[key] = v;
  }
  void Field(const char*, const char* key, int64_t v, unsigned flags) {
    if ((flags & detail::kOmitEmptyJson) && v == 0) return;
    out[key] = v;
  }
  void Field(const char*, const char* key, bool v, unsigned flags) {
    if ((flags & detail::kOmitEmptyJson) && !v) return;
    out[key] = v;
  }
  void Field(const char*, const char* key, Duration v, unsigned flags) {
    if ((flags & detail::kOmitEmptyJson) && v == Duration::zero()) return;
    out[key] = FormatDuration(v);
  }
  template <class S>
  void Section(const char*, const char* key, const S& sub) {
    // A builder of its own per level keeps the sub-record's keys apart. If all its fields are
    // omitted, the section still appears, as an empty object.
    JsonBuilder b;
    Describe(sub, b);
    out[key] = ToObject(std::move(b.out));
  }
};

}  // namespace

Result<Map> GetJson() {
  auto c = Get();
  JsonBuilder b;
  Describe(*c, b);
  // The run-time facts are added by hand because Describe does not list them. The status is read
  // apart from the record snapshot, so the two may be from different moments.
  b.out["launchAt"] = json::ToValue(c->LaunchAt);
  b.out["sysStatus"] = static_cast<int>(SysStatus());
  b.out["serverId"] = c->ServerId;
  b.out["absDataPath"] = c->AbsDataPath;
  b.out["absConfigFile"] = c->AbsConfigFile;
  b.out["branch"] = c->Branch;
  b.out["revision"] = c->Revision;
  b.out["buildDate"] = c->BuildDate;
  b.out["fullVersion"] = c->FullVersion;
  b.out["commitVersion"] = c->CommitVersion;
  // `out` is a member, not a local, so without the move the map would be copied.
  return std::move(b.out);
}

}  // namespace kiv::config
