#include "util/mask.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv::mask {
namespace {

constexpr std::string_view kMasked = "***";

// Per byte: 0 for a byte that cannot be part of a key, else the byte as it is folded (lower-cased;
// '_', '-' and '.' fold to kDropped). One table lookup per key byte instead of a chain of compares.
constexpr unsigned char kDropped = 1;
constexpr std::array<unsigned char, 256> kFold = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<unsigned char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<unsigned char>(c - 'A' + 'a');
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c);
  t['_'] = t['-'] = t['.'] = kDropped;
  return t;
}();

bool IsKeyChar(char c) { return kFold[static_cast<unsigned char>(c)] != 0; }

// Every secret part and "code" holds a 'c', a 'k' or a 'w' (either case): a key without any of
// them is let through without folding it, which is most keys of a frame ("msgId", "type", "data").
bool MayBeSecret(unsigned char c) { return c == 'c' || c == 'k' || c == 'w'; }

// A key lower-cased, without '_', '-' and '.'. Every frame logged is scanned for secret keys, and a
// frame has dozens of keys: folding them on the stack (rather than into a string per key, twice)
// took most of the masking's cost off the per-frame log line.
class Folded {
 public:
  explicit Folded(std::string_view key) {
    char* out = key.size() <= sizeof small_ ? small_ : (big_.resize(key.size()), big_.data());
    size_t n = 0;
    for (char c : key) {
      const unsigned char f = kFold[static_cast<unsigned char>(c)];
      if (f != kDropped) out[n++] = char(f);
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

// Whether a folded key contains one of the secret parts ("password", "passwd", "pwd", "token",
// "secret", "security", "aeskey", "apikey", "installcode"). One pass over the key, comparing only
// where a part can begin: nine substring searches per key were most of the masking's cost, and
// every key of every logged frame goes through here.
bool IsSecretFolded(std::string_view k) {
  const size_t n = k.size();
  if (n < 3) return false;  // shorter than the shortest part
  // Compares of a known length, which the compiler turns into a load or two instead of a call.
  auto at = [&]<size_t N>(size_t i, const char (&part)[N]) {
    return i + (N - 1) <= n && __builtin_memcmp(k.data() + i, part, N - 1) == 0;
  };
  for (size_t i = 0; i + 3 <= n; ++i) {
    switch (k[i]) {
      case 'p':
        if (k[i + 1] == 'w' ? k[i + 2] == 'd' : (at(i, "passwd") || at(i, "password"))) return true;
        break;
      case 't':
        if (at(i, "token")) return true;
        break;
      case 's':
        if (at(i, "secret") || at(i, "security")) return true;
        break;
      case 'a':
        if (at(i, "aeskey") || at(i, "apikey")) return true;
        break;
      case 'i':
        if (at(i, "installcode")) return true;
        break;
      default: break;
    }
  }
  return false;
}

// Where a key of a JSON member or a query parameter may begin: '"', '?' and '&'. Everything else is
// copied as it is, so the scan jumps from one of them to the next, 16 bytes at a time where SSE2 is
// there (always on x86-64): the byte-by-byte loop was the other half of the cost.
size_t NextTrigger(std::string_view s, size_t i) {
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), ask = _mm_set1_epi8('?'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, ask)),
                                     _mm_cmpeq_epi8(v, amp));
    if (const int mask = _mm_movemask_epi8(hit)) return i + size_t(__builtin_ctz(unsigned(mask)));
  }
#endif
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '"' || c == '?' || c == '&') return i;
  }
  return n;
}

// Where the run of key bytes starting at `k` ends, and whether it holds a 'c', 'k' or 'w'
// (MayBeSecret). Every string of a frame, keys and values alike, starts such a run: classifying 16
// bytes at once instead of one table lookup and three compares per byte halved the scan's cost.
size_t KeyRunEnd(std::string_view s, size_t k, bool& hint) {
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i caseBit = _mm_set1_epi8(0x20);
  const __m128i belowA = _mm_set1_epi8('a' - 1), aboveZ = _mm_set1_epi8('z' + 1);
  const __m128i below0 = _mm_set1_epi8('0' - 1), above9 = _mm_set1_epi8('9' + 1);
  const __m128i under = _mm_set1_epi8('_'), dash = _mm_set1_epi8('-'), dot = _mm_set1_epi8('.');
  const __m128i c = _mm_set1_epi8('c'), kk = _mm_set1_epi8('k'), w = _mm_set1_epi8('w');
  for (; k + 16 <= n; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + k));
    // Letters of either case: or-ing the case bit maps exactly 'A'-'Z' onto 'a'-'z' (signed
    // compares: bytes from 0x80 on are negative, never letters or digits).
    const __m128i lower = _mm_or_si128(v, caseBit);
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, belowA), _mm_cmpgt_epi8(aboveZ, lower));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, below0), _mm_cmpgt_epi8(above9, v));
    const __m128i drop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, under), _mm_cmpeq_epi8(v, dash)),
                                      _mm_cmpeq_epi8(v, dot));
    const unsigned key = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), drop)));
    const unsigned may = unsigned(_mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(lower, c), _mm_cmpeq_epi8(lower, kk)), _mm_cmpeq_epi8(lower, w))));
    if (key != 0xFFFF) {
      const unsigned len = unsigned(__builtin_ctz(~key));
      hint |= (may & ((1u << len) - 1)) != 0;
      return k + len;
    }
    hint |= may != 0;
  }
#endif
  for (unsigned char f; k < n && (f = kFold[static_cast<unsigned char>(s[k])]) != 0; ++k) hint |= MayBeSecret(f);
  return k;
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

void AppendSecrets(std::string& out, std::string_view s, size_t max) {
  const size_t start = out.size();
  out.reserve(start + s.size());
  size_t copied = 0, i = 0;
  const size_t n = s.size();
  // Nothing at or after s[i] changes the masked text before it: once that text is longer than the
  // caller's cut, the rest of the scan is skipped (a frame's log line keeps about 250 of its bytes).
  auto enough = [&] { return max != std::string_view::npos && out.size() - start + (i - copied) > max; };
  while ((i = NextTrigger(s, i)) < n) {
    if (enough()) {
      out.append(s.substr(copied, i - copied));
      return;
    }
    const char c = s[i];
    const bool json = c == '"';
    const bool query = c == '?' || c == '&';
    if (!(json || query) || i + 1 >= n || !IsKeyChar(s[i + 1])) {
      ++i;
      continue;
    }
    const size_t k = i + 1;
    bool hint = false;
    const size_t e = KeyRunEnd(s, k, hint);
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
    if (!hint) {
      i = v;
      continue;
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
