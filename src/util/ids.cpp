/*
 * Edits and reads id lists kept as text. FilterStringId goes piece by piece and passes on the
 * pieces it keeps exactly as written. StringToIntArray cleans the text with Strip and parses it as
 * a JSON array, so one bad element empties the whole result.
 */
#include "util/ids.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "util/log.h"

namespace kiv {

std::string FilterStringId(std::string_view list, uint64_t drop) {
  std::string out;
  size_t pos = 0;
  // The last piece ends at size(), which moves pos past the end and stops the loop. "3," therefore
  // has an empty second piece, which is logged and skipped.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view piece = list.substr(pos, comma - pos);
    pos = comma + 1;
    // Parsed like a signed integer (an optional sign, then digits), as ids were always written.
    int64_t v = 0;
    std::string_view digits = piece;
    bool bad = false;
    // from_chars accepts a minus but no plus, so the plus is removed here; the extra test keeps
    // "+-5" from being read as -5.
    if (!digits.empty() && digits[0] == '+') {
      digits.remove_prefix(1);
      bad = !digits.empty() && digits[0] == '-';
    }
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (bad || digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
      std::string_view why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      log::Errorf("ID转换发生错误 {}", fmt::format("parsing \"{}\": {}", piece, why));
      continue;
    }
    // Without the sign test -1 would be cast to the largest uint64_t and could equal drop.
    if (v >= 0 && static_cast<uint64_t>(v) == drop) continue;
    if (!out.empty()) out += ',';
    out += piece;
  }
  return out;
}

std::string Strip(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      out += c;
    } else if (c == ',') {
      if (!out.empty() && out.back() == ',') continue;
      out += c;
    }
  }
  return out;
}

std::vector<int64_t> StringToIntArray(std::string_view text) {
  std::string s = Strip(text);
  size_t b = s.find_first_not_of(" ,");
  if (b == std::string::npos) return {};
  // JSON allows no comma at either end: ",3,5," becomes "[3,5]".
  size_t e = s.find_last_not_of(" ,");
  std::string wrapped = "[" + s.substr(b, e - b + 1) + "]";
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(wrapped, ec);
  if (ec || !v.is_array()) return {};
  std::vector<int64_t> out;
  std::unordered_set<int64_t> seen;
  for (const auto& el : v.as_array()) {
    int64_t n = 0;
    if (el.is_int64()) n = el.as_int64();
    else if (el.is_uint64() && el.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) n = static_cast<int64_t>(el.as_uint64());
    else return {};  // too large or not an integer: the whole list fails to decode
    if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

}  // namespace kiv
