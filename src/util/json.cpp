#include "util/json.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <ctime>

namespace kiv::json {

namespace detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are written as they are.
constexpr std::array<bool, 128> MakeSafe() {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 128> kSafe = MakeSafe();

// Length of the valid UTF-8 sequence starting at p (lead byte >= 0x80), 0 when invalid. Surrogates,
// overlong forms and code points above U+10FFFF are invalid; each invalid byte is replaced alone.
inline std::size_t Utf8Len(const unsigned char* p, std::size_t n, uint32_t& cp) {
  unsigned char b0 = p[0];
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1, 0x80, 0xBF)) return 0;
    cp = (uint32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
    cp = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
    cp = (uint32_t(b0 & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The unset time as written by the original clients: year 1, in seconds from the epoch.
constexpr int64_t kYearOneSeconds = -62135596800;

// The local zone's offset at secs. Zone transitions fall on quarter hours, so offsets are kept per
// thread by quarter hour (keyed also on the zone, which tests change): one record mixes times of
// several quarters (a connection's start, its last request), and localtime_r takes a process-wide lock.
long LocalOffset(int64_t secs) {
  struct Slot {
    int64_t quarter = INT64_MIN;
    const char* zone = nullptr;
    long standard = 0;
    long offset = 0;
  };
  constexpr size_t kSlots = 64;
  thread_local Slot cache[kSlots];
  // tzset() replaces these when the zone changes
  const char* zone = tzname[0];
  const long standard = timezone;
  const int64_t quarter = secs >= 0 ? secs / 900 : (secs - 899) / 900;
  Slot& slot = cache[static_cast<uint64_t>(quarter) % kSlots];
  if (slot.quarter == quarter && slot.zone == zone && slot.standard == standard) return slot.offset;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  long offset = localtime_r(&tt, &tm) ? tm.tm_gmtoff : 0;
  // localtime_r sets the zone up on first use
  slot = {quarter, tzname[0], timezone, offset};
  return offset;
}

template <class F>
bool PutFloating(std::string& out, F v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  F a = std::fabs(v);
  bool exp = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // e-07 -> e-7, as the clients expect
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string JoinPath(const std::vector<std::string_view>& path) {
  std::string s;
  for (auto k : path) {
    if (!s.empty()) s.push_back('.');
    s.append(k);
  }
  return s;
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + unsigned(s[i] - '0');
  }
  out = v;
  return true;
}

// Flags (0x80 in the byte) the bytes of a little-endian word that need a closer look: non-ASCII,
// control, or one of " \\ < > &. The lowest flag is always a true one.
inline uint64_t Attention(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t hit = (w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh);
  hit |= zero(w ^ ('"' * kOnes)) | zero(w ^ ('\\' * kOnes)) | zero(w ^ ('<' * kOnes)) |
         zero(w ^ ('>' * kOnes)) | zero(w ^ ('&' * kOnes));
  return hit;
}

}  // namespace

void PutString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t start = 0, i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      if (kSafe[b]) {
        // plain ASCII: skip up to the next byte that needs a look, a word at a time
        ++i;
        while (i + 8 <= n) {
          uint64_t w;
          std::memcpy(&w, p + i, 8);
          if (uint64_t hit = Attention(w)) {
            i += static_cast<std::size_t>(__builtin_ctzll(hit)) / 8;
            break;
          }
          i += 8;
        }
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: {
          char e[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(e, 6);
        }
      }
      start = ++i;
      continue;
    }
    // the common three-byte forms (most CJK text), U+2028/U+2029 excepted
    if (unsigned(b - 0xE1) < 12 && i + 2 < n) {
      const unsigned c1 = p[i + 1], c2 = p[i + 2];
      if (((c1 & 0xC0) == 0x80) & ((c2 & 0xC0) == 0x80) && !(b == 0xE2 && c1 == 0x80 && (c2 & 0xFE) == 0xA8)) {
        i += 3;
        continue;
      }
    }
    uint32_t cp = 0;
    std::size_t len = Utf8Len(p + i, n - i, cp);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void PutInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void PutUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

bool PutDouble(std::string& out, double v) { return PutFloating(out, v); }
bool PutFloat(std::string& out, float v) { return PutFloating(out, v); }

void PutTime(std::string& out, Time t) {
  const int64_t ns = t.time_since_epoch().count();
  if (ns == 0) {
    out.append("\"0001-01-01T00:00:00Z\"");
    return;
  }
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const long off = LocalOffset(secs);
  const int64_t local = secs + off;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // Laid out in a buffer and appended once: a message carries half a dozen times, and a byte at a
  // time through the string showed in the chat path's profile.
  char buf[64];
  char* e = buf;
  auto two = [&e](unsigned v) {
    *e++ = char('0' + v / 10);
    *e++ = char('0' + v % 10);
  };
  *e++ = '"';
  auto r = std::to_chars(e, e + 8, y);
  // years are four digits
  std::size_t yl = static_cast<std::size_t>(r.ptr - e);
  if (yl < 4) {
    std::memmove(e + (4 - yl), e, yl);
    std::memset(e, '0', 4 - yl);
    yl = 4;
  }
  e += yl;
  *e++ = '-';
  two(m);
  *e++ = '-';
  two(d);
  *e++ = 'T';
  two(unsigned(rem / 3600));
  *e++ = ':';
  two(unsigned(rem / 60 % 60));
  *e++ = ':';
  two(unsigned(rem % 60));
  if (frac) {
    char f[10];
    f[0] = '.';
    int64_t x = frac;
    for (int i = 9; i >= 1; --i) {
      f[i] = char('0' + x % 10);
      x /= 10;
    }
    int len = 10;
    while (f[len - 1] == '0') --len;
    std::memcpy(e, f, static_cast<std::size_t>(len));
    e += len;
  }
  if (off == 0) {
    *e++ = 'Z';
  } else {
    long a = off < 0 ? -off : off;
    *e++ = off < 0 ? '-' : '+';
    two(unsigned(a / 3600));
    *e++ = ':';
    two(unsigned(a / 60 % 60));
  }
  *e++ = '"';
  out.append(buf, static_cast<std::size_t>(e - buf));
}

void PutValue(Writer& w, const boost::json::value& v, bool sortKeys) {
  std::string& out = w.out;
  switch (v.kind()) {
    case boost::json::kind::null: out.append("null"); return;
    case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
    case boost::json::kind::int64: PutInt(out, v.get_int64()); return;
    case boost::json::kind::uint64: PutUint(out, v.get_uint64()); return;
    case boost::json::kind::double_:
      if (!PutDouble(out, v.get_double()) && !w.error) w.error = "json: unsupported value: non-finite float";
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      PutString(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        PutValue(w, e, sortKeys);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      // keys in byte order; small objects sort on the stack
      const boost::json::key_value_pair* small[16];
      std::vector<const boost::json::key_value_pair*> large;
      const boost::json::key_value_pair** items = small;
      if (o.size() > 16) {
        large.resize(o.size());
        items = large.data();
      }
      std::size_t n = 0;
      for (const auto& kv : o) items[n++] = &kv;
      if (sortKeys) std::sort(items, items + n, [](auto* a, auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        PutString(out, items[i]->key());
        out.push_back(':');
        PutValue(w, items[i]->value(), sortKeys);
      }
      out.push_back('}');
      return;
    }
  }
}

Plan MakePlan(const std::vector<Leaf>& leaves) {
  Plan plan;
  plan.visible.assign(leaves.size(), 1);
  plan.tokens.resize(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    for (std::size_t j = 0; j < leaves.size(); ++j) {
      if (i == j || leaves[i].key != leaves[j].key) continue;
      if (leaves[j].depth < leaves[i].depth || (leaves[j].depth == leaves[i].depth && j < i)) {
        plan.visible[i] = 0;
        break;
      }
    }
    plan.tokens[i].assign(1, ',');
    PutString(plan.tokens[i], leaves[i].key);
    plan.tokens[i].push_back(':');
  }
  return plan;
}

bool Reader::Fail(std::string_view expected) {
  std::string msg = "参数";
  if (!path.empty()) {
    msg.push_back(' ');
    msg.append(JoinPath(path));
    msg.push_back(' ');
  }
  msg.append("类型错误，应为");
  msg.append(expected);
  status = Status::Error(std::move(msg));
  return false;
}

bool Reader::FailText(std::string_view what) {
  std::string msg = "参数";
  if (!path.empty()) {
    msg.push_back(' ');
    msg.append(JoinPath(path));
    msg.push_back(' ');
  }
  msg.append(what);
  status = Status::Error(std::move(msg));
  return false;
}

bool GetInt(Reader& r, const boost::json::value& v, int64_t lo, int64_t hi, int64_t& out) {
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if (x < lo || x > hi) return r.FailText("超出范围");
    out = x;
    return true;
  }
  if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (hi < 0 || x > static_cast<uint64_t>(hi)) return r.FailText("超出范围");
    out = static_cast<int64_t>(x);
    return true;
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (d != std::trunc(d)) return r.Fail("整数");
    if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi)) || d >= 9223372036854775808.0)
      return r.FailText("超出范围");
    out = static_cast<int64_t>(d);
    return true;
  }
  return r.Fail("整数");
}

bool GetUint(Reader& r, const boost::json::value& v, uint64_t hi, uint64_t& out) {
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if (x < 0 || static_cast<uint64_t>(x) > hi) return r.FailText("超出范围");
    out = static_cast<uint64_t>(x);
    return true;
  }
  if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x > hi) return r.FailText("超出范围");
    out = x;
    return true;
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (d != std::trunc(d)) return r.Fail("整数");
    if (!(d >= 0 && d <= static_cast<double>(hi)) || d >= 18446744073709551616.0) return r.FailText("超出范围");
    out = static_cast<uint64_t>(d);
    return true;
  }
  return r.Fail("整数");
}

bool GetTime(Reader& r, const boost::json::value& v, Time& out) {
  if (!v.is_string()) return r.Fail("时间");
  std::string_view s(v.get_string().data(), v.get_string().size());
  auto bad = [&] { return r.FailText("不是有效的时间"); };
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  unsigned Y, M, D, h, mi, se;
  if (s.size() < 20 || !Digits(s, 0, 4, Y) || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, se))
    return bad();
  std::size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  long off = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    off = long(oh) * 3600 + long(om) * 60;
    if (s[pos] == '-') off = -off;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (M < 1 || M > 12 || D < 1 || D > kDays[M - 1] || h > 23 || mi > 59 || se > 59) return bad();
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (M == 2 && D == 29 && !leap) return bad();
  int64_t secs = DaysFromCivil(Y, M, D) * 86400 + h * 3600 + mi * 60 + se - off;
  if (secs == kYearOneSeconds && frac == 0) {
    out = Time{};
    return true;
  }
  // nanoseconds from the epoch must fit 64 bits (years 1678 to 2261)
  if (secs <= -9223372036 || secs >= 9223372035) return r.FailText("超出范围");
  out = Time(Duration(secs * 1000000000 + frac));
  return true;
}

const boost::json::value* FindKey(const boost::json::object& o, std::string_view key) {
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    if (EqualFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

}  // namespace detail

namespace {
// Deep enough for stored trees (robot scripts), shallow enough for the recursive walks.
boost::json::parse_options ParseOptions() {
  boost::json::parse_options opt;
  opt.max_depth = 256;
  return opt;
}

// The parser reads a number beyond the double range as infinity, and one such as 0e400 as NaN;
// neither can be written back, so a document holding one is refused like any other bad number.
bool AllFinite(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_: return std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& e : v.get_array())
        if (!AllFinite(e)) return false;
      return true;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object())
        if (!AllFinite(kv.value())) return false;
      return true;
    default: return true;
  }
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, ParseOptions());
  if (ec || !AllFinite(v)) return {Status::Error("无效的JSON数据"), nullptr};
  return {Status::Ok(), std::move(v)};
}

Result<Raw> RawFromText(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (std::all_of(text.begin(), text.end(), blank)) return {Status::Ok(), Raw{}};
  // the parser checks the text (syntax and UTF-8); the copy below only has to tell strings apart
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, ParseOptions());
  if (ec || !AllFinite(v)) return {Status::Error("无效的JSON数据"), Raw{}};
  Raw raw;
  raw.text.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (blank(c)) continue;
      if (c == '"') inString = true;
      raw.text.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':  // an escape: copy it with the character it escapes
        raw.text.push_back(c);
        raw.text.push_back(text[++i]);
        break;
      case '"':
        inString = false;
        raw.text.push_back(c);
        break;
      case '<': raw.text.append("\\u003c"); break;
      case '>': raw.text.append("\\u003e"); break;
      case '&': raw.text.append("\\u0026"); break;
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          raw.text.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
          i += 2;
          break;
        }
        raw.text.push_back(c);
        break;
      default: raw.text.push_back(c);
    }
  }
  return {Status::Ok(), std::move(raw)};
}

}  // namespace kiv::json
