#include "dialog/http_records.h"

#include <charconv>
#include <ctime>

#include "model/records/dialog_records.h"
#include "protocol/errors.h"

namespace kiv::dialog {
namespace {

// A required positive number; the failure in the validator's words.
std::string ReadNumber(const http::Request& req, const char* key, const char* label, int64_t& out) {
  bool found = false;
  std::string text = req.Query(key, &found);
  if (!found || text.empty()) return std::string(label) + "为必填字段";
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return std::string(label) + "必须是一个有效的数字";
  if (out == 0) return std::string(label) + "为必填字段";
  return {};
}

// "2006-01-02" as midnight UTC.
bool ParseDay(const std::string& s, int64_t& unix) {
  int y = 0, m = 0, d = 0;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  y = std::stoi(s.substr(0, 4));
  m = std::stoi(s.substr(5, 2));
  d = std::stoi(s.substr(8, 2));
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  std::time_t t = timegm(&tm);
  std::tm back{};
  gmtime_r(&t, &back);
  if (back.tm_mday != d) return false;  // 02-30 and the like
  unix = t;
  return true;
}

}  // namespace

void BusinessRecords(const http::Request& req, http::Response& res) {
  int64_t p = 0, limit = 0;
  std::string fail = ReadNumber(req, "p", "页码", p);
  if (fail.empty()) fail = ReadNumber(req, "limit", "每页条数", limit);
  std::string buid = req.Query("buid");
  if (fail.empty() && buid.empty()) fail = "咨询用户UID为必填字段";
  bool withStart = false;
  int64_t start = 0;
  std::string startText = req.Query("start");
  if (fail.empty() && !startText.empty()) {
    if (!ParseDay(startText, start)) fail = "时间格式的格式必须是2006-01-02";
    withStart = true;
  }
  if (!fail.empty()) return http::WriteJson(res, protocol::Code(protocol::ErrDialogRecords.WithMsg(fail)));
  http::WriteJson(res, protocol::SuccessReply(model::records::BusinessRecordsPage(buid, start, withStart, p, limit)));
}

}  // namespace kiv::dialog
