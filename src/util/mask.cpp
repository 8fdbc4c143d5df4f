#include "util/mask.h"

#include <array>

namespace kiv::mask {
namespace {

constexpr std::string_view kMasked = "***";

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// A key lower-cased, without '_', '-' and '.'. Every frame logged is scanned for secret keys, and a
// frame has dozens of keys: folding them on the stack (rather than into a string per key, twice)
// took most of the masking's cost off the per-frame log line.
class Folded {
 public:
  explicit Folded(std::string_view key) {
    char* out = key.size() <= sizeof small_ ? small_ : (big_.resize(key.size()), big_.data());
    size_t n = 0;
    for (char c : key) {
      if (c == '_' || c == '-' || c == '.') continue;
      out[n++] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    text_ = std::string_view(out, n);
  }
  Folded(const Folded&) = delete;
  Folded& operator=(const Folded&) = delete;
  std::string_view text() const { return text_; }

 private:
  char small_[64];
  std::string big_;  // keys longer than small_
  std::string_view text_;
};

bool IsSecretFolded(std::string_view k) {
  static constexpr std::array<std::string_view, 9> kParts = {"password", "passwd", "pwd",    "token",      "secret",
                                                             "security", "aeskey", "apikey", "installcode"};
  if (k.size() < 3) return false;  // shorter than the shortest part
  for (auto p : kParts)
    if (k.find(p) != std::string_view::npos) return true;
  return false;
}

// Where a plain JSON string starting after its opening quote at `i` ends (the closing quote), or
// the end of the text.
size_t PlainStringEnd(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
      continue;
    }
    if (s[i] == '"') return i;
    ++i;
  }
  return s.size();
}

// The same for a string inside a JSON text that is itself a string value (quotes written \").
size_t EscapedStringEnd(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == '"') return i;
      if (s[i + 1] == '\\') {
        // An escaped backslash or an escaped escape sequence of the inner text.
        i += (i + 3 < s.size() && s[i + 2] == '\\' && s[i + 3] == '"') ? 4 : 2;
        continue;
      }
    }
    ++i;
  }
  return s.size();
}

}  // namespace

bool IsSecretKey(std::string_view key) { return IsSecretFolded(Folded(key).text()); }

std::string Secrets(std::string_view s) {
  std::string out;
  AppendSecrets(out, s);
  return out;
}

void AppendSecrets(std::string& out, std::string_view s) {
  // Nothing that could be a secret key: the common case costs one scan.
  if (s.find_first_of("\"=") == std::string_view::npos) {
    out += s;
    return;
  }
  out.reserve(out.size() + s.size());
  size_t copied = 0, i = 0;
  const size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    const bool json = c == '"';
    const bool query = c == '?' || c == '&';
    if (!(json || query) || i + 1 >= n || !IsKeyChar(s[i + 1])) {
      ++i;
      continue;
    }
    size_t k = i + 1, e = k;
    while (e < n && IsKeyChar(s[e])) ++e;
    std::string_view key = s.substr(k, e - k);
    size_t v = e;  // start of the value
    bool escaped = false;
    if (json) {
      // "key" or \"key\" (inside a JSON string), then blanks and a colon.
      if (v < n && s[v] == '"') {
        ++v;
      } else if (v + 1 < n && s[v] == '\\' && s[v + 1] == '"' && i > 0 && s[i - 1] == '\\') {
        v += 2;
        escaped = true;
      } else {
        i = e;
        continue;
      }
      while (v < n && (s[v] == ' ' || s[v] == '\t')) ++v;
      if (v >= n || s[v] != ':') {
        i = v;
        continue;
      }
      ++v;
      while (v < n && (s[v] == ' ' || s[v] == '\t')) ++v;
    } else {
      if (v >= n || s[v] != '=') {
        i = e;
        continue;
      }
      ++v;
    }
    const Folded folded(key);
    const bool secret = IsSecretFolded(folded.text());
    if (!secret && folded.text() != "code") {
      i = v;
      continue;
    }
    // The value's extent: [from, to) is replaced.
    size_t from = v, to = v;
    if (!json) {
      while (to < n && s[to] != '&' && s[to] != ' ' && s[to] != '"' && s[to] != '#') ++to;
    } else if (v < n && s[v] == '"') {
      from = v + 1;
      to = PlainStringEnd(s, from);
    } else if (v + 1 < n && s[v] == '\\' && s[v + 1] == '"') {
      from = v + 2;
      to = EscapedStringEnd(s, from);
    } else if (secret && v < n && s[v] != '{' && s[v] != '[' && s[v] != 'n') {
      // A number or boolean under a secret key (not an object, an array or null).
      while (to < n && s[to] != ',' && s[to] != '}' && s[to] != ']' && s[to] != ' ' && s[to] != '\\') ++to;
    }
    (void)escaped;
    if (to > from) {
      out.append(s.substr(copied, from - copied));
      out += kMasked;
      copied = to;
    }
    i = to > v ? to : v;
  }
  out.append(s.substr(copied));
}

}  // namespace kiv::mask
