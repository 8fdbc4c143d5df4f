#pragma once
// The process configuration: one record loaded from YAML at start, published as immutable snapshots.
// Readers take config::Get() (cheap, any thread); writers call config::Update, which copies the
// current record, applies the change and publishes the result whole. The system status is a
// separate atomic byte, written by every storage access.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "config/limits.h"
#include "util/status.h"
#include "util/time.h"

namespace kiv::config {

inline constexpr std::string_view Version = "4.0";

struct DialogConfig {
  Duration OpInterval{};
  Duration IdleInterval{};
  Duration SessionExpire{};
  Duration GuardInterval{};
  Duration AssignInterval{};
};

struct RedisDBConfig {
  std::string Addr;
  std::string Username;
  std::string Pwd;
  int Db = 0;
  int MinIdleConns = 0;
  Duration IdleTimeout{};
};

struct RedisConfig {
  RedisDBConfig Store;
};

struct DBConfig {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  std::string Database;
  std::string Prefix;
  int Idle = 0;
  Duration IdleTime{};
  Duration MaxLifetime{};
  Duration HeartBeatTime{};
  int Active = 0;
  int MaxOpen = 0;
  int Enable = 0;
};

struct MySQLConfig {
  DBConfig LogicConfig;
};

struct DingTalkConfig {
  std::string AgentId;
  std::string AppKey;
  std::string AppSecret;
};

struct WxWorkConfig {
  std::string CorpId;
  std::string CorpSecret;
  std::string PushToken;
  std::string PushEncodingAESKey;
};

struct Platforms {
  DingTalkConfig DingTalk;
  WxWorkConfig WxWork;
};

struct Config {
  std::string Sid;
  int Port = 0;
  bool IsTest = false;
  std::string SuperAdmin;
  std::string JwtSecurity;
  Duration JwtLifetime{};
  int MaxReceptionCount = 0;
  std::string SubscribeChannel;
  std::string MsgQueueName;
  int MsgMaxLength = 0;
  std::string PushServer;
  Duration PushTimeout{};
  std::string PushToken;
  std::string CachePrefix;
  std::string DataPath;
  Duration PluginMaxExTime{};
  struct DialogConfig DialogConfig;
  struct RedisConfig RedisConfig;
  struct MySQLConfig MySQLConfig;
  struct Platforms Platforms;
  struct Limits Limits;

  // Run-time facts, never written to the file.
  Time LaunchAt{};
  std::string ServerId;
  std::string AbsDataPath;
  std::string AbsConfigFile;
  std::string Branch;
  std::string Revision;
  std::string BuildDate;
  std::string FullVersion;
  std::string CommitVersion;
  std::string InstallCode;
  std::string ExecPath;
};

// The record with the defaults of a first start (random secrets drawn now).
Config Defaults();

enum class SystemStatus : uint8_t {
  SysOK = 0,
  SysUnderMaintenance = 10,
  SysUnInitialize = 12,
  SysUnConfigure = 20,
  SysMySQLError = 60,
  SysRedisError = 70,
};
std::string GetStatusMsg(SystemStatus s);

// Loads the configuration (empty path: config.yaml beside the executable) and publishes it.
// Problems before the data directory exists print a red message and end the process with status 1;
// the value checks and a failed save are returned.
Result<std::shared_ptr<const Config>> Init(const std::string& configFile);

// The same without ending the process: every failure is returned (tests, and Init's core).
// `fatal` is set for the failures that Init ends the process on.
struct LoadError {
  bool fatal = false;
};
Result<std::shared_ptr<const Config>> Load(const std::string& configFile, LoadError* err = nullptr);

std::shared_ptr<const Config> Get();
void Update(const std::function<void(Config&)>& change);
// Replaces the whole record (tests, start-up).
void Set(Config c);

SystemStatus SysStatus();
void SetSysStatus(SystemStatus s);
// Moves on with every replacement of the running configuration: a cache of something derived from
// it checks this instead of taking the configuration (whose shared count every taker writes).
uint64_t Generation();

std::string GetCacheKey(std::string_view key);
std::string GetSubscribeChannel();
std::string GetDataPath(std::string_view name);
std::string GetExecPath();

// Writes the record as YAML to AbsConfigFile (owner read/write only).
Status SaveConfigToFile();
// The YAML text SaveConfigToFile writes.
std::string EncodeYaml(const Config& c);
// Decodes YAML text into `out` (keys it lacks keep their values in `out`).
Status DecodeYaml(std::string_view text, Config& out);

// The record in its JSON form with every secret emptied or left out (settings and installation).
Result<std::map<std::string, boost::json::value>> GetJson();

// The installation code (38 hex characters), created on first demand and logged at every call.
std::string InitInstallCode();
// Clears the installation code (after a finished installation).
void ClearInstallCode();

std::string LogoVersion();

}  // namespace kiv::config
