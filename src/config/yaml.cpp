// The configuration file form: YAML with 2-space indentation, keys in record order, durations as
// duration text.

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/config.h"
#include "config/fields.h"

namespace kiv::config {
namespace {

using detail::Describe;

// True when a plain scalar with this text would be read back as something other than text
// (number, boolean, null) or as other text, so it must be quoted. The emitter writes control
// characters raw in a plain scalar, and a carriage return at the end is then read as part of the
// line break; quoted, they are escaped.
bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  for (char ch : s)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return true;
  static const char* kWords[] = {"true", "false", "yes", "no", "on", "off", "y", "n", "null", "~",
                                 ".inf", "-.inf", "+.inf", ".nan"};
  std::string lower;
  for (char ch : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const char* w : kWords) {
    if (lower == w) return true;
  }
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  (void)std::strtoll(begin, &end, 0);
  if (end && *end == '\0') return true;
  (void)std::strtod(begin, &end);
  if (end && *end == '\0') return true;
  return false;
}

// Plain scalars that YAML reads as numbers; a duration written like that has no unit.
bool LooksNumeric(const std::string& s) {
  // `30` and `0x10` count as numeric, `30s` does not; empty text does not either and goes on to
  // ParseDuration.
  if (s.empty()) return false;
  const char* begin = s.c_str();
  char* end = nullptr;
  (void)std::strtoll(begin, &end, 0);
  if (end && *end == '\0') return true;
  (void)std::strtod(begin, &end);
  return end && *end == '\0';
}

// Feeds one emitter through the whole walk and ignores the flags, which concern JSON only: the
// file holds secrets and zero values in full.
class Encoder {
 public:
  explicit Encoder(YAML::Emitter& out) : out_(out) {}

  void Field(const char* key, const char*, const std::string& v, unsigned) {
    out_ << YAML::Key << key << YAML::Value;
    // DoubleQuoted holds for the next value only, so each string decides for itself.
    if (NeedsQuotes(v)) out_ << YAML::DoubleQuoted;
    out_ << v;
  }
  void Field(const char* key, const char*, int v, unsigned) { out_ << YAML::Key << key << YAML::Value << v; }
  void Field(const char* key, const char*, int64_t v, unsigned) {
    out_ << YAML::Key << key << YAML::Value << static_cast<long long>(v);
  }
  void Field(const char* key, const char*, bool v, unsigned) {
    out_ << YAML::Key << key << YAML::Value << YAML::TrueFalseBool << v;
  }
  void Field(const char* key, const char*, Duration v, unsigned) {
    out_ << YAML::Key << key << YAML::Value << FormatDuration(v);
  }
  template <class S>
  void Section(const char* key, const char*, const S& sub) {
    out_ << YAML::Key << key << YAML::Value << YAML::BeginMap;
    Describe(sub, *this);
    out_ << YAML::EndMap;
  }

 private:
  YAML::Emitter& out_;
};

// Walks the record rather than the document: each described key is looked up, and other keys in
// the file are passed over in silence. Since Load ends by rewriting the file, such keys and any
// YAML comments are gone afterwards. A failure does not stop the walk, so the record may be partly
// filled when the status is an error, and the caller has to drop it.
class Decoder {
 public:
  explicit Decoder(const YAML::Node& node) : node_(node) {}

  Status status;

  // An absent key leaves `v` alone, a null clears it. Scalars are taken as written, so an unquoted
  // `0123` stays `0123`.
  void Field(const char* key, const char*, std::string& v, unsigned) {
    auto n = Child(key);
    if (!n) return;
    if (n.IsNull()) {
      v.clear();
    } else if (n.IsScalar()) {
      v = n.Scalar();
    } else {
      Fail(n, fmt::format("cannot unmarshal {} into {} (text)", Kind(n), key));
    }
  }
  void Field(const char* key, const char*, int& v, unsigned) {
    int64_t x = v;
    if (Integer(key, x)) {
      // `port: 3000000000` fits 64 bits but not int, and is reported instead of being cut down.
      if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) {
        Fail(Child(key), fmt::format("cannot unmarshal !!int `{}` into {} (out of range)", x, key));
        return;
      }
      v = static_cast<int>(x);
    }
  }
  void Field(const char* key, const char*, int64_t& v, unsigned) { Integer(key, v); }
  void Field(const char* key, const char*, bool& v, unsigned) {
    auto n = Child(key);
    if (!n) return;
    if (n.IsNull()) {
      v = false;
      return;
    }
    bool b = false;
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, b)) {
      Fail(n, fmt::format("cannot unmarshal {} `{}` into {} (bool)", Kind(n), Text(n), key));
      return;
    }
    v = b;
  }
  void Field(const char* key, const char*, Duration& v, unsigned) {
    auto n = Child(key);
    if (!n) return;
    if (n.IsNull()) {
      v = Duration::zero();
      return;
    }
    if (!n.IsScalar()) {
      Fail(n, fmt::format("cannot unmarshal {} into {} (duration)", Kind(n), key));
      return;
    }
    // A plain number is refused: it carries no unit.
    if (n.Tag() == "?" && LooksNumeric(n.Scalar())) {
      Fail(n, fmt::format("cannot decode !!int `{}` as a time.Duration", n.Scalar()));
      return;
    }
    // Quoted text gets here even if it is a number, because yaml-cpp tags plain scalars `?` and
    // quoted ones `!`; ParseDuration then decides.
    auto d = ParseDuration(n.Scalar());
    if (!d.ok()) {
      Fail(n, d.message());
      return;
    }
    v = d.value;
  }
  template <class S>
  void Section(const char* key, const char*, S& sub) {
    auto n = Child(key);
    // A null section counts as absent and keeps what `sub` holds, unlike a null field, which is
    // reset.
    if (!n || n.IsNull()) return;
    if (!n.IsMap()) {
      Fail(n, fmt::format("cannot unmarshal {} into {} (mapping)", Kind(n), key));
      return;
    }
    Decoder d(n);
    Describe(sub, d);
    // The failure that travels up is the first in record order, whatever its place in the file.
    if (status.ok() && !d.status.ok()) status = d.status;
  }

 private:
  // The lookup goes through a const node, so it adds no key to the document. yaml-cpp answers a
  // missing key with an invalid node that throws when its type is asked for; the Undefined node
  // returned instead can be tested without an exception.
  YAML::Node Child(const char* key) const {
    YAML::Node n = node_[key];
    return n.IsDefined() ? n : YAML::Node(YAML::NodeType::Undefined);
  }
  // Returns true only when `v` was written; an absent key and a failure both give false, and the
  // failure shows in `status`.
  bool Integer(const char* key, int64_t& v) {
    auto n = Child(key);
    if (!n) return false;
    if (n.IsNull()) {
      v = 0;
      return true;
    }
    long long x = 0;
    if (!n.IsScalar() || !YAML::convert<long long>::decode(n, x)) {
      Fail(n, fmt::format("cannot unmarshal {} `{}` into {} (integer)", Kind(n), Text(n), key));
      return false;
    }
    v = x;
    return true;
  }
  static std::string Kind(const YAML::Node& n) {
    if (n.IsMap()) return "!!map";
    if (n.IsSequence()) return "!!seq";
    return "!!str";
  }
  static std::string Text(const YAML::Node& n) { return n.IsScalar() ? n.Scalar() : std::string(); }
  void Fail(const YAML::Node& n, std::string msg) {
    if (!status.ok()) return;  // the first problem is the one reported
    // Marks count lines from 0, hence the + 1.
    status = Status::Error(fmt::format("yaml: line {}: {}", n.Mark().line + 1, msg));
  }

  const YAML::Node& node_;
};

}  // namespace

std::string EncodeYaml(const Config& c) {
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap;
  Encoder e(out);
  Describe(c, e);
  out << YAML::EndMap;
  // SaveConfigToFile catches this and returns it as a Status.
  if (!out.good()) throw std::runtime_error("yaml: " + out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

Status DecodeYaml(std::string_view text, Config& out) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Status::Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  // An empty document, or one with only comments, is valid and leaves `out` as it was passed in.
  if (!root || root.IsNull()) return Status::Ok();
  if (!root.IsMap()) return Status::Error("yaml: unmarshal errors: the document is not a mapping");
  try {
    const YAML::Node& cref = root;
    Decoder d(cref);
    Describe(out, d);
    return d.status;
  } catch (const YAML::Exception& e) {
    return Status::Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

}  // namespace kiv::config
