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

// The members of one JSON object read once, for a caller that looks up several of its keys (a
// request's arguments): each Get of a free-standing path scans the text from its start, and the
// chat path reads four or five keys of every message. Get(path) answers as jsonpath::Get(json, path)
// does; the text must outlive the Object.
class Object {
 public:
  explicit Object(std::string_view json);
  Value Get(std::string_view path) const;

 private:
  struct Member {
    std::string_view key;  // with its quotes
    Value value;
  };
  static constexpr size_t kMembers = 12;  // more than any request has; larger objects use jsonpath::Get

  std::string_view json_;
  Member members_[kMembers];
  uint8_t count_ = 0;
  bool indexed_ = false;  // false: every Get falls back to jsonpath::Get
};

// Decodes a JSON string literal (with its quotes); invalid escapes become U+FFFD.
std::string Unquote(std::string_view quoted);

}  // namespace kiv::jsonpath
