// The JSON decoder every request, stored JSON column and platform answer goes through: text either
// parses or is refused; what parses is written back in wire form that parses to the same value, with
// no raw "<", ">" or "&"; request records decode without harm and re-encode to the same value.
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "fuzz.h"
#include "util/json.h"

namespace {

namespace bj = boost::json;
using namespace kiv;

// Doubles as Boost.JSON 1.81 reads them: a long mantissa may land a unit or two in the last place
// away from the nearest double, so a number written in its shortest form may read back that far off.
bool Near(double a, double b) {
  if (a == b) return true;
  return std::fabs(a - b) <= 4 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(a), std::fabs(b));
}

// Values equal as JSON: numbers by value whatever their kind (1.0 is written as 1), objects without
// regard to key order.
bool Same(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) return Near(a.to_number<double>(), b.to_number<double>());
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    return false;  // an int64 and a uint64 never hold the same number as parsed
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!Same(x[i], y[i])) return false;
      return true;
    }
    case bj::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !Same(kv.value(), it->value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

bool HasHtmlBytes(std::string_view s) { return s.find_first_of("<>&") != std::string_view::npos; }

enum class Colour : uint8_t { Red = 1, Green = 2 };

struct Inner {
  int32_t A = 0;
  std::string B;
  KIV_FIELDS(Inner, KIV_FIELD(A, "a"), KIV_FIELD(B, "b", json::OmitEmpty))
};

struct Base {
  uint64_t Id = 0;
  Time CreatedAt{};
  KIV_FIELDS(Base, KIV_FIELD(Id, "id"), KIV_FIELD(CreatedAt, "createdAt"))
};

// A request record with every kind of member the decoder knows.
struct Record {
  Base Common;
  bool Flag = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  double Real = 0;
  float Small = 0;
  std::string Text;
  Time At{};
  Duration Wait{};
  json::Raw Ext;
  bj::value Any;
  Colour Tint = Colour::Red;
  std::optional<Inner> Opt;
  std::vector<Inner> List;
  std::map<std::string, int64_t> Counts;
  std::vector<std::string> Names;
  std::optional<std::vector<std::optional<int16_t>>> Sparse;
  std::string Hidden;
  KIV_FIELDS(Record,
             KIV_FIELD(Common, "", json::Flatten),
             KIV_FIELD(Flag, "flag"),
             KIV_FIELD(I8, "i8"),
             KIV_FIELD(I16, "i16"),
             KIV_FIELD(I32, "i32", json::OmitEmpty),
             KIV_FIELD(I64, "i64"),
             KIV_FIELD(U8, "u8"),
             KIV_FIELD(U16, "u16"),
             KIV_FIELD(U32, "u32"),
             KIV_FIELD(U64, "u64"),
             KIV_FIELD(Real, "real"),
             KIV_FIELD(Small, "small"),
             KIV_FIELD(Text, "text"),
             KIV_FIELD(At, "at"),
             KIV_FIELD(Wait, "wait"),
             KIV_FIELD(Ext, "ext", json::OmitEmpty),
             KIV_FIELD(Any, "any"),
             KIV_FIELD(Tint, "tint"),
             KIV_FIELD(Opt, "opt", json::OmitEmpty),
             KIV_FIELD(List, "list"),
             KIV_FIELD(Counts, "counts"),
             KIV_FIELD(Names, "names", json::OmitEmpty),
             KIV_FIELD(Sparse, "sparse"),
             KIV_FIELD(Hidden, "hidden", json::Never),
             KIV_FIELD(I64, "id"))  // shadows the flattened "id"
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kiv::fuzz::Text(data, size);

  auto parsed = json::Parse(text);
  auto raw = json::RawFromText(text);
  bool blank = text.find_first_not_of(" \t\n\r") == std::string_view::npos;
  KIV_FUZZ_CHECK(raw.ok() == (parsed.ok() || blank), raw.status.message());

  if (parsed.ok()) {
    std::string wire;
    if (json::TryEncodeTo(wire, parsed.value).ok()) {
      KIV_FUZZ_CHECK(!HasHtmlBytes(wire), wire);
      auto back = json::Parse(wire);
      KIV_FUZZ_CHECK(back.ok() && Same(back.value, parsed.value), wire);
    }
    auto fromRaw = json::Parse(raw.value.text);
    KIV_FUZZ_CHECK(fromRaw.ok() && Same(fromRaw.value, parsed.value), raw.value.text);
    KIV_FUZZ_CHECK(!HasHtmlBytes(raw.value.text), raw.value.text);
    KIV_FUZZ_CHECK(raw.value.text.find("\xE2\x80\xA8") == std::string::npos &&
                       raw.value.text.find("\xE2\x80\xA9") == std::string::npos,
                   raw.value.text);
  }

  Record rec;
  if (json::Decode(text, rec).ok()) {
    std::string once;
    if (json::TryEncodeTo(once, rec).ok()) {
      KIV_FUZZ_CHECK(!HasHtmlBytes(once), once);
      Record again;
      auto st = json::Decode(once, again);
      KIV_FUZZ_CHECK(st.ok(), once + " -> " + st.message());
      // The same text but for doubles, which Boost.JSON 1.81 may read back an ulp or two away (see
      // Near): a double written and read again need not be written the same way twice.
      std::string twice = json::Encode(again);
      auto a = json::Parse(once), b = json::Parse(twice);
      KIV_FUZZ_CHECK(a.ok() && b.ok() && Same(a.value, b.value), once + " -> " + twice);
    }
  }
  return 0;
}
