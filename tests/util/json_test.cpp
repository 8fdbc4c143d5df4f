/*
 * Pins the exact text the JSON encoder writes and what the decoder accepts, refuses or leaves
 * untouched. Many tests are tables of cases run in one loop, with the input or a case name printed
 * on failure. Records name their members through KIV_FIELDS, and that one list drives encoding,
 * decoding and field iteration. Tests whose expected text holds a time set the process time zone
 * with a ZoneGuard first. A failed Encode gives an empty string, while TryEncodeTo and Decode
 * return a status.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

using kiv::Duration;
using kiv::Time;
namespace json = kiv::json;

// Runs the body with the process time zone set to tz, restoring it afterwards.
class ZoneGuard {
 public:
  // TZ belongs to the whole process, so guards must not overlap across threads, and nested ones
  // must end in reverse order.
  explicit ZoneGuard(const char* tz) {
    // Copies the old value before setenv runs, since the pointer from getenv may not outlive a
    // change to the variable.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // Makes the C library's local time functions take up the new TZ.
    tzset();
  }
  // Puts back the old value, or the absence of one, so later tests see the zone the process had
  // before.
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  // False means TZ was not set at all, which old_ alone cannot tell from a TZ set to an empty
  // string.
  bool had_ = false;
};

// Builds an instant from the Unix epoch. The nanoseconds are added to the seconds, so At(-1,
// 500000000) is -500000000 ns, half a second before 1970.
Time At(int64_t secs, int64_t nanos = 0) { return Time(Duration(secs * 1000000000 + nanos)); }

TEST(JsonString, Escaping) {
  struct Case {
    const char* name;
    // A std::string and not a const char*, so the case with a NUL in the middle keeps all three
    // bytes.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "hello", R"("hello")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"newline tab return", "a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"other controls", std::string("\x01\x08\x0c\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"delete is kept", "\x7f", "\"\x7f\""},
      {"html characters", "<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"chinese kept", "您好，世界", "\"您好，世界\""},
      {"four-byte kept", "\U0001F600", "\"\U0001F600\""},
      {"U+FFFD itself kept", "\uFFFD", "\"\uFFFD\""},
      {"lone high byte", "a\xff" "b", R"("a\ufffdb")"},
      {"lone continuation", "\x80", R"("\ufffd")"},
      {"truncated three-byte", "\xe4\xb8", R"("\ufffd\ufffd")"},
      {"truncated then ascii", "\xe4\xb8z", R"("\ufffd\ufffdz")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"largest code point kept", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      // long runs are scanned eight bytes at a time: specials at every position of a word
      {"special after a long run", "abcdefghijklmno<", R"("abcdefghijklmno\u003c")"},
      {"special inside a word", "abcdefghij&klmnop", R"("abcdefghij\u0026klmnop")"},
      {"control inside a word", "abcdefgh\x1fijklmnop", R"("abcdefgh\u001fijklmnop")"},
      {"quote ending a word", "1234567\"", R"("1234567\"")"},
      {"separator after a run", "abcdefgh\u2028", R"("abcdefgh\u2028")"},
      {"cjk after a run then invalid", "abcdefgh中文\xe4\xb8", R"("abcdefgh中文\ufffd\ufffd")"},
      {"e2 forms other than the separators", "\u2027\u202a\u20ac", "\"\u2027\u202a\u20ac\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Encode(c.in), c.want) << c.name;
  }
}

TEST(JsonNumber, Forms) {
  // int8_t and uint8_t are character types in C++, yet they must come out as numbers and not as
  // characters.
  EXPECT_EQ(json::Encode(int8_t(-128)), "-128");
  EXPECT_EQ(json::Encode(uint8_t(255)), "255");
  EXPECT_EQ(json::Encode(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(json::Encode(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(json::Encode(true), "true");
  struct Case {
    double in;
    const char* want;
  };
  // The switch to an exponent is pinned from both sides: 1e20 is written out in full but 1e21 as
  // 1e+21, and 0.000001 stays plain but 1e-7 does not. Exponents carry their sign and no padding
  // zeros, and minus zero keeps its minus.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Encode(c.in), c.want) << c.in;
  }
  // single precision keeps its own shortest form
  EXPECT_EQ(json::Encode(0.1f), "0.1");
  // Widened to double first, 0.1f would come out as 0.10000000149011612. Small floats switch to an
  // exponent as doubles do.
  EXPECT_EQ(json::Encode(1e-7f), "1e-7");
}

TEST(JsonNumber, NonFiniteFailsWholeEncoding) {
  struct R {
    std::string Name;
    double V = 0;
    KIV_FIELDS(R, KIV_FIELD(Name, "name"), KIV_FIELD(V, "v"))
  };
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(json::Encode(R{"x", bad}), "");
    // Starts non-empty to show that a failed call leaves the caller's text alone. The good member
    // name comes before the bad v, so the failure is met only after part of the record has been
    // handled.
    std::string out = "keep";
    auto st = json::TryEncodeTo(out, R{"x", bad});
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(json::Encode(boost::json::value(bad)), "");
  }
}

// The parser reads 1e400 as infinity and 0e400 as NaN, which no encoder can write back: such text is
// refused, so a raw member or a reply never carries broken JSON.
TEST(JsonNumber, NonFiniteTextIsRefused) {
  struct R {
    json::Raw Ext;
    float Small = 0;
    KIV_FIELDS(R, KIV_FIELD(Ext, "ext"), KIV_FIELD(Small, "small"))
  };
  for (const char* bad : {"0e400", "[1,1e400]", R"({"a":-1e999})", R"({"ext":{"x":0e884467209}})"}) {
    EXPECT_FALSE(json::Parse(bad).ok()) << bad;
    EXPECT_FALSE(json::RawFromText(bad).ok()) << bad;
    R r;
    EXPECT_EQ(json::Decode(bad, r).message(), "无效的JSON数据") << bad;
    EXPECT_TRUE(r.Ext.empty()) << bad;
  }
  // Underflow is no error: 0e-400 is plain zero, and 1e308 is still below the largest double,
  // about 1.8e308.
  EXPECT_TRUE(json::Parse("[0e-400,1e308,-0.0]").ok());
  R r;
  // 1e39 is finite as a double but beyond the largest float, about 3.4e38, so the range is checked
  // against the member's own type.
  EXPECT_EQ(json::Decode(R"({"small":1e39})", r).message(), "参数 small 超出范围");
  ASSERT_TRUE(json::Decode(R"({"small":-3.4e38})", r).ok());
  EXPECT_FLOAT_EQ(r.Small, -3.4e38f);
}

TEST(JsonTime, Forms) {
  // Times are written in local time, so the zone is fixed for the expected text to hold on any
  // machine.
  ZoneGuard utc("UTC0");
  struct Case {
    const char* name;
    Time in;
    const char* want;
  };
  // The fraction ends at its last non-zero digit: 500000000 ns is .5 and 1000 ns is .000001.
  // Before the epoch the second is rounded down, so -0.5 s is 23:59:59 plus .5. An unset Time is
  // written as year 1, not 1970.
  const Case cases[] = {
      {"unset", Time{}, R"("0001-01-01T00:00:00Z")"},
      {"whole seconds", At(1704164645), R"("2024-01-02T03:04:05Z")"},
      {"half second", At(1704164645, 500000000), R"("2024-01-02T03:04:05.5Z")"},
      {"nine digits", At(1704164645, 123456789), R"("2024-01-02T03:04:05.123456789Z")"},
      {"microsecond", At(1704164645, 1000), R"("2024-01-02T03:04:05.000001Z")"},
      {"before the epoch", At(-1, 500000000), R"("1969-12-31T23:59:59.5Z")"},
      {"leap day", At(951782400), R"("2000-02-29T00:00:00Z")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Encode(c.in), c.want) << c.name;
  }
}

TEST(JsonTime, LocalZoneOffset) {
  {
    // POSIX zone strings count hours west of Greenwich as positive, so CST-8 lies eight hours
    // east: 03:04:05 UTC becomes 11:04:05.
    ZoneGuard east("CST-8");
    EXPECT_EQ(json::Encode(At(1704164645)), R"("2024-01-02T11:04:05+08:00")");
  }
  {
    // 3:30 lies west, so 03:04:05 UTC falls at 23:34:05 on the day before. The 10 ns need eight
    // fraction digits, leading zeros included.
    ZoneGuard west("NST3:30");
    EXPECT_EQ(json::Encode(At(1704164645, 10)), R"("2024-01-01T23:34:05.00000001-03:30")");
  }
}

TEST(JsonTime, DecodeForms) {
  ZoneGuard utc("UTC0");
  struct Case {
    const char* in;
    bool ok;
    Time want;
  };
  // Offsets are worked out, so the first three texts name the same second. A tenth fraction digit
  // is dropped. The year 1 text reads back as an unset Time, while the year 500 is refused: 64
  // bits of nanoseconds reach only about 292 years either side of 1970. A zone is required, and a
  // dot needs digits after it.
  const Case cases[] = {
      {R"("2024-01-02T03:04:05Z")", true, At(1704164645)},
      {R"("2024-01-02T11:04:05+08:00")", true, At(1704164645)},
      {R"("2024-01-01T23:34:05.00000001-03:30")", true, At(1704164645, 10)},
      {R"("2024-01-02T03:04:05.5Z")", true, At(1704164645, 500000000)},
      {R"("2024-01-02T03:04:05.1234567891Z")", true, At(1704164645, 123456789)},
      {R"("0001-01-01T00:00:00Z")", true, Time{}},
      {R"("2024-01-02 03:04:05Z")", false, {}},
      {R"("2024-01-02T03:04:05")", false, {}},
      {R"("2023-02-29T00:00:00Z")", false, {}},
      {R"("2024-13-01T00:00:00Z")", false, {}},
      {R"("2024-01-02T03:04:05.Z")", false, {}},
      {R"("0500-01-01T00:00:00Z")", false, {}},
      {"1704164645", false, {}},
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, so an accepted text that left t unwritten would fail, the
    // unset time included.
    Time t = At(42);
    auto st = json::Decode(c.in, t);
    EXPECT_EQ(st.ok(), c.ok) << c.in << " " << st.message();
    if (c.ok) {
      EXPECT_EQ(t, c.want) << c.in;
    }
  }
  // the encoder's output reads back to the same instant
  Time t;
  Time src = At(1704164645, 120000000);
  ASSERT_TRUE(json::Decode(json::Encode(src), t).ok());
  EXPECT_EQ(t, src);
}

TEST(JsonDuration, IntegerNanoseconds) {
  // 1500 ms times 1000000 is 1500000000 ns. No unit is written, and text such as "10s" is refused
  // on reading.
  EXPECT_EQ(json::Encode(Duration(std::chrono::milliseconds(1500))), "1500000000");
  EXPECT_EQ(json::Encode(Duration(0)), "0");
  EXPECT_EQ(json::Encode(Duration(-3)), "-3");
  Duration d;
  ASSERT_TRUE(json::Decode("10000000000", d).ok());
  EXPECT_EQ(d, std::chrono::seconds(10));
  EXPECT_FALSE(json::Decode(R"("10s")", d).ok());
}

// Travels as its number, and the uint8_t beneath sets the range: 300 and -1 are refused on
// decoding.
enum class Kind : uint8_t { A = 1, B = 2 };

// The int32_t member sets the limit that 2147483648 oversteps by one in the error cases.
struct Inner {
  int32_t N = 0;
  KIV_FIELDS(Inner, KIV_FIELD(N, "n"))
};

// Gathers members of many kinds in one record. List and Tags, like Opt and OptOmit, are pairs of
// one type without and with OmitEmpty, so the flag's effect shows side by side. The order of the
// KIV_FIELDS list is the order of the output. Secret has a column name, but Never keeps it out of
// JSON both ways.
struct Everything {
  std::string Name;
  std::string Note;
  int64_t Count = 0;
  bool Flag = false;
  double Rate = 0;
  std::vector<int> List;
  std::vector<int> Tags;
  std::map<std::string, int> Scores;
  std::optional<Inner> Opt;
  std::optional<Inner> OptOmit;
  Inner Nested;
  boost::json::value Any;
  json::H Extra;
  json::Raw Raw;
  Kind K = Kind::A;
  Time At;
  // The braces zero it, so it counts as empty until set.
  Duration Wait{};
  std::string Secret;
  KIV_FIELDS(Everything,
             KIV_FIELD(Name, "name"),
             KIV_FIELD(Note, "note", json::OmitEmpty),
             KIV_FIELD(Count, "count", json::OmitEmpty),
             KIV_FIELD(Flag, "flag", json::OmitEmpty),
             KIV_FIELD(Rate, "rate", json::OmitEmpty),
             KIV_FIELD(List, "list"),
             KIV_FIELD(Tags, "tags", json::OmitEmpty),
             KIV_FIELD(Scores, "scores", json::OmitEmpty),
             KIV_FIELD(Opt, "opt"),
             KIV_FIELD(OptOmit, "optOmit", json::OmitEmpty),
             KIV_FIELD(Nested, "nested", json::OmitEmpty),
             KIV_FIELD(Any, "any", json::OmitEmpty),
             KIV_FIELD(Extra, "extra", json::OmitEmpty),
             KIV_FIELD(Raw, "raw", json::OmitEmpty),
             KIV_FIELD(K, "k"),
             KIV_FIELD(At, "at", json::OmitEmpty),
             KIV_FIELD(Wait, "wait", json::OmitEmpty),
             KIV_FIELD(Secret, "secret", json::Never | json::OmitEmpty, json::Column("secret")))
};

TEST(JsonRecord, OmittedKeysAndOrder) {
  ZoneGuard utc("UTC0");
  Everything e;
  // Set so that it would show in the output if Never did not hold it back.
  e.Secret = "hash";
  // empty members: only those without OmitEmpty remain; records and times are never empty
  EXPECT_EQ(json::Encode(e),
            R"({"name":"","list":[],"opt":null,"nested":{"n":0},"k":1,"at":"0001-01-01T00:00:00Z"})");

  e.Name = "n";
  e.Note = "x";
  e.Count = 3;
  e.Flag = true;
  e.Rate = 0.5;
  e.List = {1};
  e.Tags = {2, 3};
  // The map sorts by byte value, so capital B (0x42) comes before a (0x61).
  e.Scores = {{"b", 2}, {"a", 1}, {"B", 0}};
  // An optional that holds a record is not empty, even with zeros inside, so OmitEmpty still
  // writes {"n":0} for OptOmit.
  e.Opt = Inner{0};
  e.OptOmit = Inner{0};
  e.Nested.N = 9;
  // Keys of a dynamic value, and those of Extra, come out sorted whatever order they went in: z, a
  // is written as a, z.
  e.Any = json::Parse(R"({"z":1,"a":[true,null]})").value;
  e.Extra = {{"y", "<"}, {"x", 1}};
  e.Raw = json::Raw{R"({"q":1})"};
  e.K = Kind::B;
  e.At = At(1704164645);
  e.Wait = std::chrono::seconds(1);
  EXPECT_EQ(json::Encode(e),
            R"({"name":"n","note":"x","count":3,"flag":true,"rate":0.5,"list":[1],"tags":[2,3],)"
            R"("scores":{"B":0,"a":1,"b":2},"opt":{"n":0},"optOmit":{"n":0},"nested":{"n":9},)"
            R"("any":{"a":[true,null],"z":1},"extra":{"x":1,"y":"\u003c"},"raw":{"q":1},"k":2,)"
            R"("at":"2024-01-02T03:04:05Z","wait":1000000000})");
}

TEST(JsonRecord, RawAndValueWithoutOmit) {
  struct R {
    json::Raw Data;
    boost::json::value V;
    KIV_FIELDS(R, KIV_FIELD(Data, "data"), KIV_FIELD(V, "v"))
  };
  // An unset Raw must become null: its empty text would leave "data": with no value after it and
  // break the whole object.
  EXPECT_EQ(json::Encode(R{}), R"({"data":null,"v":null})");
}

TEST(JsonValue, SortedKeysAndEscapingAtEveryLevel) {
  // 1.0 comes out as 1, since the parsed value holds the number and not its spelling. The key é
  // sorts last because its UTF-8 bytes are above those of ASCII letters.
  auto v = json::Parse(R"({"b":{"d":"<x>","c":[{"z":0,"y":"&"}]},"a":1.0,"é":1,"A":-1})").value;
  EXPECT_EQ(json::Encode(v),
            R"({"A":-1,"a":1,"b":{"c":[{"y":"\u0026","z":0}],"d":"\u003cx\u003e"},"é":1})");
  // more keys than the on-stack sort buffer
  boost::json::object o;
  // Inserts the 20 keys from t down to a, the reverse of the sorted order, so a sort that did
  // nothing would show.
  for (int i = 19; i >= 0; --i) o[std::string(1, char('a' + i))] = i;
  std::string want = "{";
  for (int i = 0; i < 20; ++i) want += (i ? ",\"" : "\"") + std::string(1, char('a' + i)) + "\":" + std::to_string(i);
  want += "}";
  EXPECT_EQ(json::Encode(boost::json::value(o)), want);
}

// Composite rows: a flattened member writes its keys at the outer level; a key is written once,
// from the member nearest the top.
struct UserRow {
  uint32_t Uid = 0;
  std::string Nickname;
  uint32_t CreatedAt = 0;
  KIV_FIELDS(UserRow,
             KIV_FIELD(Uid, "uid", json::Column("uid")),
             KIV_FIELD(Nickname, "nickname", json::Column("nickname")),
             KIV_FIELD(CreatedAt, "createdAt", json::Column("created_at")))
};
struct ResourceRow {
  uint32_t ResourceId = 0;
  KIV_FIELDS(ResourceRow, KIV_FIELD(ResourceId, "resourceId", json::OmitEmpty))
};
// User is flattened and needs no key, while Avatar stays an object under its own key. When this
// record is itself flattened, the user's keys lie two levels down and avatar only one.
struct UsersAndAvatar {
  UserRow User;
  std::optional<ResourceRow> Avatar;
  KIV_FIELDS(UsersAndAvatar, KIV_FIELD(User, "", json::Flatten), KIV_FIELD(Avatar, "avatar", json::OmitEmpty))
};
// Its uid has the same key as the one in UserRow, which sets up the shadowing in ManagerInfo.
struct ManagerRow {
  uint32_t ManagerId = 0;
  uint32_t Uid = 0;
  std::string Username;
  std::string Password;
  KIV_FIELDS(ManagerRow,
             KIV_FIELD(ManagerId, "managerId"),
             KIV_FIELD(Uid, "uid", json::OmitEmpty),
             KIV_FIELD(Username, "username"),
             KIV_FIELD(Password, "password", json::Never, json::Column("password")))
};
// uid is found one level down through Manager and two levels down through User; the nearer one
// counts, for writing and for reading.
struct ManagerInfo {
  ManagerRow Manager;
  UsersAndAvatar User;
  KIV_FIELDS(ManagerInfo, KIV_FIELD(Manager, "", json::Flatten), KIV_FIELD(User, "", json::Flatten))
};
struct TicketRow {
  uint32_t TicketId = 0;
  uint32_t CreatedAt = 0;
  KIV_FIELDS(TicketRow, KIV_FIELD(TicketId, "ticketId"), KIV_FIELD(CreatedAt, "createdAt"))
};
struct TicketInfo {
  TicketRow Ticket;
  UsersAndAvatar User;
  KIV_FIELDS(TicketInfo, KIV_FIELD(Ticket, "", json::Flatten), KIV_FIELD(User, "", json::Flatten))
};
// createdAt lies equally deep in A and B, so depth cannot decide and the member listed first wins:
// 200, not 100.
struct TwoAtSameDepth {
  TicketRow A;
  UserRow B;
  KIV_FIELDS(TwoAtSameDepth, KIV_FIELD(A, "", json::Flatten), KIV_FIELD(B, "", json::Flatten))
};
// Nickname is listed after User but lies at the top, so depth counts before order. The key appears
// where the winner stands, after createdAt and not between uid and createdAt.
struct DirectBeatsFlattened {
  UserRow User;
  std::string Nickname;
  KIV_FIELDS(DirectBeatsFlattened, KIV_FIELD(User, "", json::Flatten), KIV_FIELD(Nickname, "nickname"))
};

TEST(JsonFlatten, KeysWrittenOnceFromNearestTop) {
  ManagerInfo m;
  m.Manager = {7, 0, "admin", "hash"};
  m.User.User = {5, "nick", 100};
  m.User.Avatar = ResourceRow{3};
  // the manager's uid shadows the user's even when it is left out as empty
  EXPECT_EQ(json::Encode(m),
            R"({"managerId":7,"username":"admin","nickname":"nick","createdAt":100,"avatar":{"resourceId":3}})");
  // Both uids are now 5, so the key's place between managerId and username shows that the
  // manager's is the one written.
  m.Manager.Uid = 5;
  EXPECT_EQ(json::Encode(m),
            R"({"managerId":7,"uid":5,"username":"admin","nickname":"nick","createdAt":100,)"
            R"("avatar":{"resourceId":3}})");

  TicketInfo t{{1, 200}, {{5, "n", 100}, std::nullopt}};
  EXPECT_EQ(json::Encode(t), R"({"ticketId":1,"createdAt":200,"uid":5,"nickname":"n"})");

  TwoAtSameDepth two{{1, 200}, {5, "n", 100}};
  EXPECT_EQ(json::Encode(two), R"({"ticketId":1,"createdAt":200,"uid":5,"nickname":"n"})");

  DirectBeatsFlattened d;
  d.User.Uid = 5;
  d.User.Nickname = "inner";
  d.User.CreatedAt = 1;
  d.Nickname = "outer";
  EXPECT_EQ(json::Encode(d), R"({"uid":5,"createdAt":1,"nickname":"outer"})");
}

TEST(JsonFlatten, DecodeFillsTheVisibleMember) {
  ManagerInfo m;
  // The password key is in the input, yet decoding succeeds: a key whose member is marked Never is
  // passed over without an error.
  ASSERT_TRUE(json::Decode(R"({"managerId":7,"uid":5,"nickname":"n","password":"p","avatar":{"resourceId":2}})", m)
                  .ok());
  EXPECT_EQ(m.Manager.ManagerId, 7u);
  EXPECT_EQ(m.Manager.Uid, 5u);
  EXPECT_EQ(m.User.User.Uid, 0u);  // shadowed
  EXPECT_EQ(m.User.User.Nickname, "n");
  EXPECT_EQ(m.Manager.Password, "");  // never read
  ASSERT_TRUE(m.User.Avatar);
  EXPECT_EQ(m.User.Avatar->ResourceId, 2u);
}

TEST(JsonDecode, Values) {
  Everything e;
  // Members are filled beforehand to tell a null that clears, as for opt and list, from one that
  // changes nothing, as for count.
  e.Name = "keep";
  e.Count = 5;
  e.Opt = Inner{1};
  e.List = {1, 2};
  auto st = json::Decode(
      R"({"NAME":"a","count":null,"opt":null,"list":null,"tags":[4,5],"scores":{"x":1},"rate":2,)"
      R"("nested":{"n":-3},"any":[1,"x"],"extra":{"k":{"b":1,"a":2}},"raw":{"b":1,"a":"<"},"k":2,)"
      R"("wait":5,"secret":"s","unknown":{"deep":[1]}})",
      e);
  // The unknown key and the secret one are both skipped without an error.
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(e.Name, "a");  // key matched without regard to case
  EXPECT_EQ(e.Count, 5);   // null leaves a plain value as it was
  EXPECT_FALSE(e.Opt);
  EXPECT_TRUE(e.List.empty());
  EXPECT_EQ(e.Tags, (std::vector<int>{4, 5}));
  EXPECT_EQ(e.Scores.at("x"), 1);
  EXPECT_EQ(e.Rate, 2.0);
  EXPECT_EQ(e.Nested.N, -3);
  EXPECT_EQ(json::Encode(e.Any), R"([1,"x"])");
  EXPECT_EQ(json::Encode(e.Extra), R"({"k":{"a":2,"b":1}})");
  // Unlike extra, raw keeps the sender's key order, b before a; only the < is rewritten as an
  // escape.
  EXPECT_EQ(e.Raw.text, R"({"b":1,"a":"\u003c"})");
  EXPECT_EQ(e.K, Kind::B);
  EXPECT_EQ(e.Wait, Duration(5));
  EXPECT_EQ(e.Secret, "");
}

TEST(JsonDecode, TypeErrorsNameTheKey) {
  struct Case {
    const char* in;
    const char* message;
  };
  // The path in a message joins record and map keys with dots, as in nested.n and scores.a, but a
  // list element adds no index: [1,"2"] is reported under list. 1.5 is a type error, while 1e30, a
  // whole number, is a range error. When the outermost value has the wrong type there is no key to
  // name, and broken JSON gives one fixed message.
  const Case cases[] = {
      {R"({"count":"3"})", "参数 count 类型错误，应为整数"},
      {R"({"count":1.5})", "参数 count 类型错误，应为整数"},
      {R"({"count":1e30})", "参数 count 超出范围"},
      {R"({"name":1})", "参数 name 类型错误，应为字符串"},
      {R"({"flag":1})", "参数 flag 类型错误，应为布尔值"},
      {R"({"rate":"1"})", "参数 rate 类型错误，应为数字"},
      {R"({"list":{}})", "参数 list 类型错误，应为数组"},
      {R"({"list":[1,"2"]})", "参数 list 类型错误，应为整数"},
      {R"({"nested":[]})", "参数 nested 类型错误，应为对象"},
      {R"({"nested":{"n":"x"}})", "参数 nested.n 类型错误，应为整数"},
      {R"({"nested":{"n":2147483648}})", "参数 nested.n 超出范围"},
      {R"({"scores":{"a":true}})", "参数 scores.a 类型错误，应为整数"},
      {R"({"extra":[]})", "参数 extra 类型错误，应为对象"},
      {R"({"k":300})", "参数 k 超出范围"},
      {R"({"k":-1})", "参数 k 超出范围"},
      {R"({"at":"yesterday"})", "参数 at 不是有效的时间"},
      {R"([1])", "参数类型错误，应为对象"},
      {R"({"name":)", "无效的JSON数据"},
  };
  for (const auto& c : cases) {
    // A new record for each case, so nothing from a partly finished decode reaches the next.
    Everything e;
    auto st = json::Decode(c.in, e);
    EXPECT_FALSE(st.ok()) << c.in;
    EXPECT_EQ(st.message(), c.message) << c.in;
  }
}

TEST(JsonDecode, UnsignedAndIntegralDoubles) {
  uint32_t u = 0;
  EXPECT_TRUE(json::Decode("4294967295", u).ok());
  EXPECT_EQ(u, 4294967295u);
  // One above the maximum and one below zero are refused and not wrapped to 0 and 4294967295.
  EXPECT_FALSE(json::Decode("4294967296", u).ok());
  EXPECT_FALSE(json::Decode("-1", u).ok());
  // A number written with a fraction of zero still counts as an integer.
  EXPECT_TRUE(json::Decode("2.0", u).ok());
  EXPECT_EQ(u, 2u);
  uint64_t big = 0;
  // Passing through a double would round this to 18446744073709551616, one too many for uint64_t.
  EXPECT_TRUE(json::Decode("18446744073709551615", big).ok());
  EXPECT_EQ(big, std::numeric_limits<uint64_t>::max());
  int64_t neg = 0;
  // The same text must be refused for int64_t, where a plain cast would give -1.
  EXPECT_FALSE(json::Decode("18446744073709551615", neg).ok());
}

TEST(JsonFields, IterationGivesKeysFlagsColumnsAndMembers) {
  ManagerRow m{1, 2, "u", "p"};
  std::vector<std::string> seen;
  // The callback gets each member by reference, and its edits are checked on m afterwards.
  // Iteration only reports the flags and does not act on them, so Password is visited and changed
  // although it is marked Never.
  json::ForEachField(m, [&](const json::FieldInfo& f, auto& member) {
    std::string s = std::string(f.name) + "|" + std::string(f.key) + "|" + std::string(f.column) + "|" +
                    (f.never() ? "never" : "") + (f.omitEmpty() ? "omit" : "");
    // Must be if constexpr: the lambda is also compiled for the uint32_t members, where adding "!"
    // is no valid code.
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) member += "!";
    seen.push_back(s);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"ManagerId|managerId||", "Uid|uid||omit", "Username|username||",
                                            "Password|password|password|never"}));
  EXPECT_EQ(m.Username, "u!");
  EXPECT_EQ(m.Password, "p!");

  std::vector<std::string> flat;
  // Walks the fields without an object: type is a tag whose nested type names the member's type. A
  // flattened member is reported as one field and not opened up. Avatar gets no record suffix
  // because the optional around ResourceRow is not itself a Record.
  json::ForEachFieldType<UsersAndAvatar>([&](const json::FieldInfo& f, auto type) {
    using M = typename decltype(type)::type;
    flat.push_back(std::string(f.name) + (f.flatten() ? " flatten" : "") + (json::Record<M> ? " record" : ""));
  });
  EXPECT_EQ(flat, (std::vector<std::string>{"User flatten record", "Avatar"}));
  static_assert(json::FieldCount<ManagerRow> == 4);
}

TEST(JsonRaw, FromStoredText) {
  struct Case {
    const char* in;
    bool ok;
    const char* want;
  };
  const Case cases[] = {
      {"", true, ""},
      {"  \n", true, ""},
      {R"( { "b" : 1.0 , "a" : [ 1e2 , true ] } )", true, R"({"b":1.0,"a":[1e2,true]})"},
      {R"({"t":"<a href=\"x\">&</a> \\ \u003c"})", true, R"({"t":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e \\ \u003c"})"},
      {"[\"a\u2028b 中\"]", true, R"(["a\u2028b 中"])"},
      {"\"a b\"", true, "\"a b\""},
      {"{\"a\":}", false, ""},
      {"[1,]", false, ""},
      {"\"\xff\"", false, ""},
  };
  for (const auto& c : cases) {
    auto r = json::RawFromText(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(r.value.text, c.want) << c.in;
  }
  // a raw member read from a request keeps the key order it came with
  json::Raw raw;
  ASSERT_TRUE(json::Decode(R"({"z":1,"a":"<"})", raw).ok());
  EXPECT_EQ(raw.text, R"({"z":1,"a":"\u003c"})");
  // nesting deeper than the parser's default limit of 32 is accepted
  std::string deep = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(json::RawFromText(deep).ok());
  EXPECT_EQ(json::Encode(json::Parse(deep).value), deep);
}

TEST(JsonValue, ToValueAndRaw) {
  UserRow u{1, "<n>", 2};
  auto v = json::ToValue(u);
  ASSERT_TRUE(v.is_object());
  // The value holds the plain characters, as escaping belongs to writing text; ToRaw produces text
  // and so has the escapes, with the keys in field order.
  EXPECT_EQ(v.at("nickname").as_string(), "<n>");
  EXPECT_EQ(json::ToRaw(u).text, R"({"uid":1,"nickname":"\u003cn\u003e","createdAt":2})");
}

}  // namespace
