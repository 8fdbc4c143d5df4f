#pragma once
// Reads one value at a dotted path ("a.b.0.c") straight from JSON text, without building a tree:
// requests are read this way on every message, most of them for one or two keys.
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::jsonpath {

enum class Kind : uint8_t { Missing, Null, False, True, Number, String, Json };

struct Value {
  Kind kind = Kind::Missing;
  std::string_view raw;  // the value's text as it stands in the input (strings with their quotes)

  bool Exists() const { return kind != Kind::Missing; }
  // A text verbatim (unescaped), any other value as its JSON text, missing/null as empty.
  std::string String() const;
  // Numbers (fraction cut off), numeric texts, true as 1; anything else 0.
  int64_t Int() const;
  // true, texts that read as a boolean (1, t, T, TRUE, true, True), numbers other than 0.
  bool Bool() const;
  double Number() const;
};

// The value at path; an empty path is the whole document. Malformed input reads as missing.
Value Get(std::string_view json, std::string_view path);

// Decodes a JSON string literal (with its quotes); invalid escapes become U+FFFD.
std::string Unquote(std::string_view quoted);

}  // namespace kiv::jsonpath
