// The store holder on the embedded SQLite file: connect, status on use, the watch and reconnection.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "storage/log_capture.h"
#include "storage/sql/holder.h"
#include "tables/records.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitFor;

class SqlHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kiv-holder-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cfg_.enable = 0;
    cfg_.sqlitePath = (dir_ / "kiv.db").string();
    cfg_.heartBeatTime = 100ms;
    cfg_.prefix = "kiv_";
  }
  void TearDown() override {
    sql::ResetHolder();
    config::SetSysStatus(config::SystemStatus::SysOK);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  sql::DbConfig cfg_;
};

TEST_F(SqlHolderTest, ConnectsOnceCreatesTheTablesAndServesUse) {
  EXPECT_FALSE(sql::HasHolder());
  EXPECT_FALSE(sql::DB().status().ok());  // before ConnectDB: a clear error, no crash
  sql::ConnectDB(cfg_, tables::AllTables());
  ASSERT_TRUE(sql::HasHolder());
  EXPECT_TRUE(fs::exists(dir_ / "kiv.db"));
  EXPECT_TRUE(sql::CanIUseMySQL().ok());
  config::SetSysStatus(config::SystemStatus::SysRedisError);
  ASSERT_TRUE(sql::Use() != nullptr);
  EXPECT_EQ(config::SysStatus(), config::SystemStatus::SysOK);  // a store use resets the status
  tables::Channels c;
  c.Name = "官网";
  ASSERT_TRUE(sql::Insert(c).ok());
  EXPECT_EQ(sql::TableName("channels"), "kiv_channels");
  EXPECT_EQ(sql::DB().Model<tables::Channels>().Count().value, 1);

  // A second ConnectDB does nothing (the store keeps its rows, the settings stay).
  auto other = cfg_;
  other.sqlitePath = (dir_ / "other.db").string();
  sql::ConnectDB(other, tables::AllTables());
  EXPECT_FALSE(fs::exists(dir_ / "other.db"));
  EXPECT_EQ(sql::DB().Model<tables::Channels>().Count().value, 1);
}

TEST_F(SqlHolderTest, WatchReportsAnUnusableFileAndReconnects) {
  testing::LogCapture logs(dir_ / "run.log");
  sql::ConnectDB(cfg_, tables::AllTables());
  ASSERT_TRUE(sql::CanIUseMySQL().ok());

  // The file is taken away and a directory stands in its place: reconnecting fails.
  for (const char* f : {"kiv.db", "kiv.db-wal", "kiv.db-shm"}) fs::remove(dir_ / f);
  fs::create_directories(dir_ / "kiv.db");
  EXPECT_FALSE(sql::CanIUseMySQL().ok());
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("SQLite状态异常") && logs.Contains("连接SQLite数据库失败"); }, 5s))
      << logs.Text();
  (void)sql::Use();
  EXPECT_EQ(config::SysStatus(), config::SystemStatus::SysMySQLError);
  EXPECT_FALSE(sql::Insert(*std::make_unique<tables::Channels>()).ok());

  // The file can be made again: the watch reconnects, migrates, and the status returns to 0.
  fs::remove(dir_ / "kiv.db");
  ASSERT_TRUE(WaitFor([] { return sql::CanIUseMySQL().ok(); }, 5s));
  (void)sql::Use();
  EXPECT_EQ(config::SysStatus(), config::SystemStatus::SysOK);
  tables::Channels c;
  EXPECT_TRUE(sql::Insert(c).ok());
  EXPECT_GT(c.ChannelId, 0u);
}

TEST_F(SqlHolderTest, StartsWhenTheStoreCannotBeOpened) {
  testing::LogCapture logs(dir_ / "run.log");
  cfg_.sqlitePath = (dir_ / "missing" / "dir" / "kiv.db").string();
  sql::ConnectDB(cfg_, tables::AllTables());  // returns; the process goes on
  EXPECT_TRUE(logs.Contains("连接SQLite数据库失败"));
  EXPECT_EQ(sql::Use(), nullptr);
  EXPECT_EQ(config::SysStatus(), config::SystemStatus::SysMySQLError);
  auto st = sql::DB().Model<tables::Users>().Count();
  EXPECT_FALSE(st.status.ok());
  // The settings change (as the installer does) and the retry succeeds.
  auto fixed = cfg_;
  fixed.sqlitePath = (dir_ / "kiv.db").string();
  sql::RetryConnectToMySQL(fixed);
  EXPECT_TRUE(sql::CanIUseMySQL().ok());
  EXPECT_NE(sql::Use(), nullptr);
  EXPECT_EQ(config::SysStatus(), config::SystemStatus::SysOK);
}

}  // namespace
}  // namespace kiv
