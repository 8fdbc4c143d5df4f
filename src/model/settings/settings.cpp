/*
 * Changes settings by key through one table that pairs each key with the kind of its JSON value
 * and a function that checks and stores it. ApplyKey finds the entry, reads the value by its kind
 * and hands the result to that function, which writes to the configuration only after its check
 * has passed. SyncToConfig runs a set of changes this way against the running configuration, one
 * locked update per key, and then saves the file. The data directory takes its own route there,
 * because its tree is copied before the path changes.
 */
#include "model/settings/settings.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>

namespace kiv::model::settings {
namespace {

namespace fs = std::filesystem;
using boost::json::value;

// Selects the reader in ApplyKey and with it the one member of Parsed that gets filled; an entry's
// apply function must read that same member.
enum class Kind { Text, Number, Duration };

// The value of a key after its kind was read.
struct Parsed {
  std::string text;
  int64_t number = 0;
  kiv::Duration duration{};
};

using Apply = std::function<Status(config::Config&, const Parsed&)>;

// An apply function returns the refusal without having touched the configuration, or stores the
// value and returns Ok.
struct Entry {
  Kind kind;
  bool secret = false;  // shown empty to the console, so an empty text means "keep"
  Apply apply;
};

Status ReadText(const value& v, std::string& out) {
  if (!v.is_string()) return Status::Error("需要字符串数据");
  out = std::string(v.as_string());
  return Status::Ok();
}

// A JSON number cut toward zero; values outside the range of the settings' integers are refused too.
Status ReadNumber(const value& v, int64_t& out) {
  double d = 0;
  if (v.is_int64()) {
    out = v.as_int64();
  } else if (v.is_uint64()) {
    // Checked before the cast, since a uint64 above the int64 range would turn negative and could
    // slip past the range test at the end.
    if (v.as_uint64() > uint64_t(std::numeric_limits<int>::max())) return Status::Error("需要整形数据");
    out = int64_t(v.as_uint64());
  } else if (v.is_double()) {
    // Truncation comes before the range test, so 10.9 is read as 10 and -3.7 as -3. The test has
    // to precede the cast below: converting a NaN, an infinity or a double beyond the target type
    // is undefined behaviour.
    d = std::trunc(v.as_double());
    if (!std::isfinite(d) || d < double(std::numeric_limits<int>::min()) ||
        d > double(std::numeric_limits<int>::max())) {
      return Status::Error("需要整形数据");
    }
    out = int64_t(d);
  } else {
    return Status::Error("需要整形数据");
  }
  // Needed for the int64 branch, which has no range test of its own. It is also what lets the
  // Number entries narrow to int without loss.
  if (out < std::numeric_limits<int>::min() || out > std::numeric_limits<int>::max()) {
    return Status::Error("需要整形数据");
  }
  return Status::Ok();
}

// Copies the data directory tree to its new place before the setting moves there; returns the new
// absolute data directory (empty when the path does not change).
Result<std::string> CopyDataTree(const config::Config& c, const std::string& next) {
  // An empty path with an Ok status tells both callers that there is nothing to store.
  if (next == c.DataPath) return {Status::Ok(), {}};
  fs::path base = fs::path(c.AbsConfigFile).parent_path();
  fs::path from = fs::path(c.AbsDataPath);
  // Like loading: the configuration file's directory with the setting appended, even an absolute one.
  fs::path to = (base / fs::path(next).relative_path()).lexically_normal();
  std::error_code ec;
  // Canonical forms resolve symbolic links and dots, so the two comparisons below look at real
  // locations. The weak variant is used because the new directory need not exist yet.
  fs::path fromCanon = fs::weakly_canonical(from, ec);
  fs::path toCanon = fs::weakly_canonical(to, ec);
  // Another spelling of the same directory: nothing to copy.
  if (toCanon == fromCanon) return {Status::Ok(), to.string()};
  // Copying a tree into itself never ends.
  auto rel = toCanon.lexically_relative(fromCanon);
  // From "/a/data", the target "/a/data/new" gives "new" and is refused, while "/a/other" gives
  // "../other" and passes.
  if (!rel.empty() && *rel.begin() != "..") return {Status::Error("新的数据目录不能位于当前数据目录之内"), {}};
  fs::create_directories(to, ec);
  if (ec) return {Status::Error("复制数据目录失败: " + ec.message()), {}};
  // A current directory that does not exist yet is no error: the new one has been created and the
  // setting moves without a copy.
  if (fs::exists(from, ec)) {
    // Files of the same name in the target are replaced, and the old tree stays where it is. A
    // failure midway leaves the files copied so far, but the setting does not change.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return {Status::Error("复制数据目录失败: " + ec.message()), {}};
  }
  return {Status::Ok(), to.string()};
}

// Used when ApplyKey meets "dataPath": copies first and then sets both path fields on the given
// configuration, so a failed copy leaves them as they were.
Status MoveDataPath(config::Config& c, const std::string& next) {
  auto copied = CopyDataTree(c, next);
  if (!copied.ok()) return copied.status;
  if (copied.value.empty()) return Status::Ok();
  c.DataPath = next;
  c.AbsDataPath = copied.value;
  return Status::Ok();
}

// The running configuration's data path: the copy runs outside the configuration's lock, which
// every request takes to read the settings.
Status ChangeDataPath(const value& v) {
  std::string next;
  if (auto st = ReadText(v, next); !st.ok()) return st;
  auto copied = CopyDataTree(*config::Get(), next);
  if (!copied.ok()) return copied.status;
  if (copied.value.empty()) return Status::Ok();
  // Both fields change inside one update, so the setting and its absolute form stay in step.
  config::Update([&](config::Config& c) {
    c.DataPath = next;
    c.AbsDataPath = copied.value;
  });
  return Status::Ok();
}

// Builders of table entries. `field` returns the setting's member; `check` returns the refusal of a
// value, or nullptr when the value is accepted.
template <class Field>
Entry Text(Field field, const char* emptyMsg = nullptr) {
  // The lambda captures by value because the entry outlives this call; emptyMsg is kept as a bare
  // pointer, so it must be a string literal or live as long. Without a message an empty text is
  // stored like any other.
  return {Kind::Text, false, [=](config::Config& c, const Parsed& p) {
            if (emptyMsg && p.text.empty()) return Status::Error(emptyMsg);
            field(c) = p.text;
            return Status::Ok();
          }};
}
template <class Field>
Entry Secret(Field field) {
  // No message for an empty text is needed, since ApplyKey returns before apply in that case.
  Entry e = Text(field);
  e.secret = true;
  return e;
}
template <class Field, class Check>
Entry Number(Field field, Check check) {
  // The check sees the full int64 value, and the cast that follows is lossless thanks to the
  // bounds of ReadNumber.
  return {Kind::Number, false, [=](config::Config& c, const Parsed& p) {
            if (const char* msg = check(p.number)) return Status::Error(msg);
            field(c) = int(p.number);
            return Status::Ok();
          }};
}
template <class Field, class Check>
Entry Dur(Field field, Check check) {
  return {Kind::Duration, false, [=](config::Config& c, const Parsed& p) {
            if (const char* msg = check(p.duration)) return Status::Error(msg);
            field(c) = p.duration;
            return Status::Ok();
          }};
}

// The explicit reference return type matters: with plain deduction the lambda would return a copy,
// and the assignment in the builders would not reach the configuration.
#define KIV_SETTING(expr) [](config::Config& c) -> auto& { return c.expr; }

// Refusal when a duration is zero or negative.
auto Positive(const char* msg) {
  return [msg](kiv::Duration d) -> const char* { return d <= kiv::Duration::zero() ? msg : nullptr; };
}
auto AnyDuration() {
  return [](kiv::Duration) -> const char* { return nullptr; };
}

// Built once, on the first call, and shared read-only afterwards. The keys are views of string
// literals, so they stay valid; a new key must be a literal too.
const std::map<std::string_view, Entry>& Table() {
  using kiv::Duration;
  static const std::map<std::string_view, Entry> table = {
      {"dataPath", {Kind::Text, false, [](config::Config& c, const Parsed& p) { return MoveDataPath(c, p.text); }}},
      {"pushToken", Secret(KIV_SETTING(PushToken))},
      {"pushServer", Text(KIV_SETTING(PushServer))},
      {"superAdmin", Text(KIV_SETTING(SuperAdmin), "请设置超级管理员账号")},
      {"jwtSecurity", Secret(KIV_SETTING(JwtSecurity))},
      {"jwtLifetime", Dur(KIV_SETTING(JwtLifetime), Positive("会话有效期设置时间过短"))},
      {"pushTimeout", Dur(KIV_SETTING(PushTimeout), Positive("推送时间过短，可能会影响到达效果"))},
      {"msgMaxLength", Number(KIV_SETTING(MsgMaxLength), [](int64_t n) -> const char* {
         // 10 is still refused; 11 is the smallest value accepted.
         return n <= 10 ? "消息队列容量太小，处理不及时可能会造成消息丢失" : nullptr;
       })},
      {"msgQueueName", Text(KIV_SETTING(MsgQueueName), "交互消息队列名称不能为空")},
      {"subscribeChannel", Text(KIV_SETTING(SubscribeChannel), "交互消息频道名称不能为空")},
      {"maxReceptionCount", Number(KIV_SETTING(MaxReceptionCount), [](int64_t n) -> const char* {
         // Both bounds are inclusive: 3 and 99 are accepted.
         if (n < 3) return "同时接待人数太小会增加访客排队时间";
         if (n > 99) return "同时接待人数过大会影响客服质量";
         return nullptr;
       })},
      {"redisConfig.store.addr", Text(KIV_SETTING(RedisConfig.Store.Addr), "redis服务器地址不能为空")},
      {"redisConfig.store.username", Text(KIV_SETTING(RedisConfig.Store.Username))},
      {"redisConfig.store.pwd", Secret(KIV_SETTING(RedisConfig.Store.Pwd))},
      {"redisConfig.store.db",
       Number(KIV_SETTING(RedisConfig.Store.Db), [](int64_t n) -> const char* { return n < 0 ? "DB不能小于0" : nullptr; })},
      {"redisConfig.store.minIdleConns", Number(KIV_SETTING(RedisConfig.Store.MinIdleConns), [](int64_t n) -> const char* {
         return n == 0 ? "闲置最小连接数不能为0" : nullptr;
       })},
      {"redisConfig.store.idleTimeout", Dur(KIV_SETTING(RedisConfig.Store.IdleTimeout), [](Duration d) -> const char* {
         // Only zero is refused, so negative durations pass, unlike with Positive.
         return d == Duration::zero() ? "关闭请设置为-1" : nullptr;
       })},
      {"mysqlConfig.logic.host", Text(KIV_SETTING(MySQLConfig.LogicConfig.Host), "数据服务器地址不能为空")},
      {"mysqlConfig.logic.port", Number(KIV_SETTING(MySQLConfig.LogicConfig.Port), [](int64_t n) -> const char* {
         return n == 0 ? "数据库端口不能为空" : nullptr;
       })},
      {"mysqlConfig.logic.user", Text(KIV_SETTING(MySQLConfig.LogicConfig.User), "数据库用户名不能为空")},
      {"mysqlConfig.logic.password", Secret(KIV_SETTING(MySQLConfig.LogicConfig.Password))},
      {"mysqlConfig.logic.database", Text(KIV_SETTING(MySQLConfig.LogicConfig.Database), "数据库名称不能为空")},
      {"mysqlConfig.logic.prefix", Text(KIV_SETTING(MySQLConfig.LogicConfig.Prefix))},
      {"mysqlConfig.logic.idle", Number(KIV_SETTING(MySQLConfig.LogicConfig.Idle), [](int64_t n) -> const char* {
         return n < 0 ? "最大空闲数量不能小于0" : nullptr;
       })},
      {"mysqlConfig.logic.maxOpen", Number(KIV_SETTING(MySQLConfig.LogicConfig.MaxOpen), [](int64_t n) -> const char* {
         return n < 0 ? "最大连接数不能小于0" : nullptr;
       })},
      {"mysqlConfig.logic.maxLifetime", Dur(KIV_SETTING(MySQLConfig.LogicConfig.MaxLifetime), AnyDuration())},
      {"mysqlConfig.logic.heartBeatTime",
       Dur(KIV_SETTING(MySQLConfig.LogicConfig.HeartBeatTime), Positive("心跳检查时间不能小于0"))},
      // Storage choice: 0 keeps the embedded relational store, 1 uses the MySQL settings above.
      {"mysqlConfig.logic.enable", Number(KIV_SETTING(MySQLConfig.LogicConfig.Enable), [](int64_t n) -> const char* {
         return n != 0 && n != 1 ? "MySQL开关只能设置为0或1" : nullptr;
       })},
      {"dialogConfig.opInterval", Dur(KIV_SETTING(DialogConfig.OpInterval), Positive("系统消息时间过短会影响页面响应速度"))},
      {"dialogConfig.idleInterval", Dur(KIV_SETTING(DialogConfig.IdleInterval), Positive("聊天记录中的时间记录时间过短"))},
      {"dialogConfig.sessionExpire",
       Dur(KIV_SETTING(DialogConfig.SessionExpire), Positive("会话有效期时间过短，可能会影响获客效果"))},
      {"dialogConfig.guardInterval",
       Dur(KIV_SETTING(DialogConfig.GuardInterval), Positive("会话状态监控扫描时间过短会影响服务器性能"))},
      {"dialogConfig.assignInterval", Dur(KIV_SETTING(DialogConfig.AssignInterval), [](Duration d) -> const char* {
         // Exactly five seconds is refused as well; the interval has to be longer.
         return d <= std::chrono::seconds(5) ? "指派间隔过段可能会导致无法接客" : nullptr;
       })},
      {"platform.dingTalk.appKey", Text(KIV_SETTING(Platforms.DingTalk.AppKey))},
      {"platform.dingTalk.agentId", Text(KIV_SETTING(Platforms.DingTalk.AgentId))},
      {"platform.dingTalk.appSecret", Secret(KIV_SETTING(Platforms.DingTalk.AppSecret))},
  };
  return table;
}

#undef KIV_SETTING

}  // namespace

// The key serves only to name the setting in the wrong-type message; a text that does not parse
// gets a message without it.
Result<kiv::Duration> useStringToDuration(std::string_view key, const value& v) {
  if (!v.is_string()) return {Status::Error("需要字符串数据(" + std::string(key) + ")"), {}};
  auto d = ParseDuration(std::string_view(v.as_string()));
  if (!d.ok()) return {Status::Error("请检查时间格式是否正确"), {}};
  return d;
}

// Keys match exactly, including case and dots. The value is read completely before apply runs, so
// a value of the wrong type is refused with cfg untouched.
Status ApplyKey(config::Config& cfg, std::string_view key, const value& v) {
  const auto& table = Table();
  auto it = table.find(key);
  if (it == table.end()) return Status::Error("不支持的key: " + std::string(key));
  const Entry& e = it->second;
  Parsed p;
  switch (e.kind) {
    case Kind::Text:
      if (auto st = ReadText(v, p.text); !st.ok()) return st;
      // The console gets secrets back empty, so a form saved unchanged sends "" here; storing it
      // would erase the secret. Success is reported and the old value stays.
      if (e.secret && p.text.empty()) return Status::Ok();
      break;
    case Kind::Number:
      if (auto st = ReadNumber(v, p.number); !st.ok()) return st;
      break;
    case Kind::Duration: {
      auto d = useStringToDuration(key, v);
      if (!d.ok()) return d.status;
      p.duration = d.value;
      break;
    }
  }
  return e.apply(cfg, p);
}

// With {"msgMaxLength": 500, "maxReceptionCount": 2} the first key takes effect at once, the
// second is refused, and the file keeps its old contents.
Status SyncToConfig(const boost::json::object& changes) {
  for (const auto& kv : changes) {
    std::string_view key(kv.key());
    Status result;
    // Going through ApplyKey would run the whole directory copy inside config::Update and hold up
    // its lock.
    if (key == "dataPath") {
      result = ChangeDataPath(kv.value());
    } else {
      // The refusal leaves the lambda through result, captured by reference and tested right after
      // the update. Each key has its own update, so other threads may see some of the changes
      // before the rest.
      config::Update([&](config::Config& cfg) { result = ApplyKey(cfg, key, kv.value()); });
    }
    if (!result.ok()) return result;
  }
  // An empty set of changes also gets here and writes the file. A failed write is returned to the
  // caller, with the new values already in force.
  return config::SaveConfigToFile();
}

}  // namespace kiv::model::settings
