/*
 * Finds values in JSON text by walking it with plain indexes, and hands back views into that text
 * rather than copies. The skip helpers move from an index to the end of a string or value and
 * report failure as npos. Get steps into one container per path component until the path is used
 * up; Object walks the top level once, keeps its members and falls back to Get when it cannot. A
 * found value's escapes are decoded and its number converted only when an accessor asks, so the
 * input must outlive the Value.
 */
#include "util/json_path.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kiv::jsonpath {
namespace {

constexpr size_t npos = std::string_view::npos;

size_t SkipWs(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// i at the opening quote; returns the index after the closing quote, npos when unterminated.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // An escape takes the next character with it, so the quote in \" does not end the string.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// Skips one value starting at i (no leading blanks); returns its end, npos when malformed.
// Containers are skipped with a depth counter, so deep nesting cannot exhaust the stack.
size_t SkipValue(std::string_view s, size_t i, Kind& kind) {
  if (i >= s.size()) return npos;
  char c = s[i];
  if (c == '"') {
    kind = Kind::String;
    return SkipString(s, i);
  }
  if (c == '{' || c == '[') {
    kind = Kind::Json;
    size_t depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      // Strings are jumped over whole, so a brace inside one leaves the depth alone: in {"a":"}"}
      // the first } is text.
      if (d == '"') {
        i = SkipString(s, i);
        if (i == npos) return npos;
        // SkipString stops after the closing quote and the loop adds one more, so step back or the
        // next character would be missed.
        --i;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return npos;
  }
  auto literal = [&](std::string_view word, Kind k) -> size_t {
    // substr shortens itself at the end of the text, so a cut-off "tru" compares unequal instead
    // of reading out of range.
    if (s.substr(i, word.size()) != word) return npos;
    kind = k;
    return i + word.size();
  };
  if (c == 't') return literal("true", Kind::True);
  if (c == 'f') return literal("false", Kind::False);
  if (c == 'n') return literal("null", Kind::Null);
  if (c == '-' || (c >= '0' && c <= '9')) {
    // Takes the longest run of characters a number may hold; the text is interpreted only when Int
    // or Number reads it.
    size_t j = i;
    while (j < s.size() && (s[j] == '-' || s[j] == '+' || s[j] == '.' || s[j] == 'e' || s[j] == 'E' ||
                            (s[j] >= '0' && s[j] <= '9')))
      ++j;
    kind = Kind::Number;
    return j;
  }
  return npos;
}

// Splits the code point into six-bit groups behind a length prefix: 0xE9 becomes C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Reads exactly four hex digits of either case; v is meaningful only when this returns true.
bool Hex4(std::string_view s, size_t i, uint32_t& v) {
  if (i + 4 > s.size()) return false;
  v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
    else return false;
  }
  return true;
}

// Compares a key literal (with quotes) with a path component without allocating when it holds no escape.
bool KeyEquals(std::string_view quoted, std::string_view want) {
  // Relies on both quotes being there, which holds for a literal that SkipString has accepted.
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == npos) return inner == want;
  return Unquote(quoted) == want;
}

// Splits off the next path component; "\." stands for a dot inside a key.
std::string_view NextComponent(std::string_view& path, std::string& scratch) {
  size_t i = 0;
  bool escaped = false;
  for (; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 1 < path.size()) {
      escaped = true;
      ++i;
    } else if (path[i] == '.') {
      break;
    }
  }
  std::string_view comp = path.substr(0, i);
  // Drops the dot too. An emptied path is what ends the walk in Get, so "a." reads like "a".
  path = i < path.size() ? path.substr(i + 1) : std::string_view{};
  if (!escaped) return comp;
  // The result now points into scratch and lasts until scratch next changes: a\.b.c yields a.b and
  // leaves c in path.
  scratch.clear();
  for (size_t k = 0; k < comp.size(); ++k) {
    if (comp[k] == '\\' && k + 1 < comp.size()) ++k;
    scratch += comp[k];
  }
  return scratch;
}

// Accepts an optional minus and then digits only; on failure out is left untouched.
bool ParseDigits(std::string_view s, int64_t& out) {
  bool neg = !s.empty() && s[0] == '-';
  std::string_view d = neg ? s.substr(1) : s;
  if (d.empty()) return false;
  uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return false;
    // Checks before multiplying that the result stays within 2^63, the magnitude of the int64_t
    // minimum. With v at 922337203685477580 a next digit 8 passes and 9 does not; the test after
    // the loop refuses 2^63 when there is no minus.
    if (v > (uint64_t(std::numeric_limits<int64_t>::max()) + 1 - uint64_t(c - '0')) / 10) return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (!neg && v > uint64_t(std::numeric_limits<int64_t>::max())) return false;
  // Negated as unsigned, since the minimum's magnitude does not fit a signed value.
  out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

// Converting an out-of-range double to an integer is undefined, so NaN becomes 0 and the rest is
// clamped. The bound is 2^63 itself, hence >= rather than >.
int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return int64_t(d);
}

}  // namespace

std::string Unquote(std::string_view q) {
  std::string out;
  if (q.size() < 2) return out;
  std::string_view s = q.substr(1, q.size() - 2);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) break;
    switch (s[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!Hex4(s, i + 1, cp)) {
          AppendUtf8(out, 0xFFFD);
          break;
        }
        // Stops on the last hex digit; the loop's own increment moves past it.
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo;
          if (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u' && Hex4(s, i + 3, lo) && lo >= 0xDC00 &&
              lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
        break;
      }
      default: AppendUtf8(out, 0xFFFD); break;
    }
  }
  return out;
}

Value Get(std::string_view json, std::string_view path) {
  size_t i = SkipWs(json, 0);
  std::string scratch;
  while (true) {
    Kind kind = Kind::Missing;
    // Skipping the value first yields its end, which bounds the member walk below, and its kind.
    size_t end = SkipValue(json, i, kind);
    if (end == npos) return {};
    if (path.empty()) return Value{kind, json.substr(i, end - i)};
    std::string_view comp = NextComponent(path, scratch);
    char open = json[i];
    // Path components remain, but a scalar has nothing to step into.
    if (kind != Kind::Json) return {};
    size_t j = SkipWs(json, i + 1);
    bool found = false;
    if (open == '{') {
      while (j < end && json[j] != '}') {
        if (json[j] != '"') return {};
        size_t kend = SkipString(json, j);
        if (kend == npos) return {};
        bool match = KeyEquals(json.substr(j, kend - j), comp);
        j = SkipWs(json, kend);
        if (j >= end || json[j] != ':') return {};
        j = SkipWs(json, j + 1);
        // The first match wins, so a duplicate key later in the object is not seen.
        if (match) {
          found = true;
          break;
        }
        Kind k;
        j = SkipValue(json, j, k);
        if (j == npos) return {};
        j = SkipWs(json, j);
        if (j < end && json[j] == ',') j = SkipWs(json, j + 1);
      }
    } else {
      int64_t want;
      // An array component must be a plain index; "1" in [10,20] skips one element and stops at
      // 20. A name or a negative number reads as missing.
      if (!ParseDigits(comp, want) || want < 0) return {};
      for (int64_t n = 0; j < end && json[j] != ']'; ++n) {
        if (n == want) {
          found = true;
          break;
        }
        Kind k;
        j = SkipValue(json, j, k);
        if (j == npos) return {};
        j = SkipWs(json, j);
        if (j < end && json[j] == ',') j = SkipWs(json, j + 1);
      }
    }
    if (!found) return {};
    // Go on from the start of the matched value with what is left of the path.
    i = j;
  }
}

// One walk over the members (Get skips the whole object first to find its end, then walks it):
// the dispatcher indexes every request and the handler its arguments. Only a walk that reaches the
// object's closing brace is kept; anything else (malformed, not an object, too many members) reads
// through jsonpath::Get, whose answer it then is.
Object::Object(std::string_view json) : json_(json) {
  size_t j = SkipWs(json, 0);
  if (j >= json.size() || json[j] != '{') return;
  j = SkipWs(json, j + 1);
  while (j < json.size() && json[j] != '}') {
    if (json[j] != '"') return;
    const size_t kend = SkipString(json, j);
    if (kend == npos) return;
    const std::string_view key = json.substr(j, kend - j);
    j = SkipWs(json, kend);
    if (j >= json.size() || json[j] != ':') return;
    j = SkipWs(json, j + 1);
    Kind k = Kind::Missing;
    const size_t vend = SkipValue(json, j, k);
    if (vend == npos) return;
    // Reached only when one more member follows a full table; indexed_ stays false, so the partial
    // table is never consulted.
    if (count_ == kMembers) return;
    members_[count_++] = Member{key, Value{k, json.substr(j, vend - j)}};
    j = SkipWs(json, vend);
    if (j < json.size() && json[j] == ',') j = SkipWs(json, j + 1);
  }
  // The loop ends at the closing brace or at the end of the text, and only the brace leaves j
  // inside.
  indexed_ = j < json.size();
}

Value Object::Get(std::string_view path) const {
  if (!indexed_ || path.empty()) return jsonpath::Get(json_, path);
  std::string scratch;
  std::string_view rest = path;
  const std::string_view comp = NextComponent(rest, scratch);
  for (uint8_t m = 0; m < count_; ++m) {
    // Members are tried in text order, so duplicates resolve to the first, as in jsonpath::Get.
    if (!KeyEquals(members_[m].key, comp)) continue;
    const Value& v = members_[m].value;
    // A deeper path goes on inside the member's value, as Get does from there.
    return rest.empty() ? v : jsonpath::Get(v.raw, rest);
  }
  return {};
}

std::string Value::String() const {
  switch (kind) {
    case Kind::String: return Unquote(raw);
    case Kind::True: return "true";
    case Kind::False: return "false";
    case Kind::Number:
    case Kind::Json: return std::string(raw);
    default: return {};
  }
}

double Value::Number() const {
  switch (kind) {
    case Kind::True: return 1;
    // strtod needs a terminating zero, which a view into the middle of the text lacks, hence the
    // copy. It reads a leading number and gives 0 when there is none.
    case Kind::Number: return std::strtod(std::string(raw).c_str(), nullptr);
    case Kind::String: return std::strtod(Unquote(raw).c_str(), nullptr);
    default: return 0;
  }
}

int64_t Value::Int() const {
  switch (kind) {
    case Kind::True: return 1;
    case Kind::String: {
      int64_t v = 0;
      // A text must be a whole integer: "12" gives 12, while "12.7" gives 0.
      return ParseDigits(Unquote(raw), v) ? v : 0;
    }
    case Kind::Number: {
      int64_t v = 0;
      // Integers are read exactly first, because a double would turn 9007199254740993 into
      // 9007199254740992. Forms such as 12.7 or 1e3 take the second route.
      if (ParseDigits(raw, v)) return v;
      return Truncate(Number());
    }
    default: return 0;
  }
}

bool Value::Bool() const {
  switch (kind) {
    case Kind::True: return true;
    case Kind::String: {
      std::string s = Unquote(raw);
      return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
    }
    case Kind::Number: return Number() != 0;
    default: return false;
  }
}

}  // namespace kiv::jsonpath
