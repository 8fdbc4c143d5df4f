// The system status over both store holders, walked through their states in one process (the
// holders are process-wide).
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "storage/kv/holder.h"
#include "storage/sql/holder.h"
#include "storage/status.h"

namespace kiv::storage {
namespace {

using config::SystemStatus;

void PointKeyStoreAt(const std::string& addr) {
  config::Update([&](config::Config& c) { c.RedisConfig.Store.Addr = addr; });
  if (kv::RedisConnected()) kv::RetryConnectToRedis();
  else kv::ConnectRedis();
}

TEST(SystemStatus, FollowsBothHolders) {
  auto dir = std::filesystem::temp_directory_path() / ("kiv-status-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  sql::ResetHolder();
  sql::DbConfig db;
  db.enable = 0;
  db.sqlitePath = (dir / "kiv.db").string();

  struct Step {
    const char* name;
    std::function<void()> setup;
    SystemStatus set;
    SystemStatus want;
    const char* text;
  };
  const Step steps[] = {
      {"ok is ok whatever the holders", [] {}, SystemStatus::SysOK, SystemStatus::SysOK, ""},
      {"no relational holder yet", [] {}, SystemStatus::SysRedisError, SystemStatus::SysUnInitialize, ""},
      {"relational store fine: a stale 60 reads as ok",
       [&] { sql::ConnectDB(db, {}); PointKeyStoreAt(""); }, SystemStatus::SysMySQLError, SystemStatus::SysOK, ""},
      {"embedded key store fine: a stale 70 reads as ok", [] {}, SystemStatus::SysRedisError, SystemStatus::SysOK, ""},
      {"key store down", [] { PointKeyStoreAt("127.0.0.1:1"); }, SystemStatus::SysRedisError,
       SystemStatus::SysRedisError, "Redis维护中"},
      {"status 60 does not look at the key store", [] {}, SystemStatus::SysMySQLError, SystemStatus::SysOK, ""},
      {"key store back", [] { PointKeyStoreAt(""); }, SystemStatus::SysRedisError, SystemStatus::SysOK, ""},
      {"relational store down",
       [&] {
         sql::DbConfig bad = db;
         bad.enable = 1;
         bad.port = 1;
         sql::RetryConnectToMySQL(bad);
       },
       SystemStatus::SysMySQLError, SystemStatus::SysMySQLError, "MySQL维护中"},
  };
  for (auto& s : steps) {
    s.setup();
    config::SetSysStatus(s.set);
    auto got = GetSystemStatus();
    EXPECT_EQ(got.status, s.want) << s.name;
    EXPECT_EQ(got.text, s.text) << s.name;
  }
  sql::ResetHolder();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiv::storage
