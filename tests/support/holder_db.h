#pragma once
// The process-wide relational store (the one model code reaches through sql::DB()) opened on a test
// backend: a fresh SQLite file, or MariaDB when the KIV_TEST_MYSQL_* variables are set (in the
// database the caller names), with a table prefix of the test's own that is dropped afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/sql/holder.h"
#include "tables/records.h"

namespace kiv::testing {

enum class DbBackend { SQLite, MySQL };

inline std::string DbBackendName(const ::testing::TestParamInfo<DbBackend>& p) {
  return p.param == DbBackend::SQLite ? "SQLite" : "MariaDB";
}

inline const char* EnvOr(const char* k, const char* fallback) {
  const char* v = std::getenv(k);
  return v && *v ? v : fallback;
}

class HolderDb {
 public:
  // False (with a skip reason) when the backend is not available.
  bool Open(DbBackend b, const std::string& database, std::string* skip) {
    static std::atomic<int> seq{0};
    backend_ = b;
    sql::DbConfig cfg;
    cfg.prefix = "t" + std::to_string(::getpid()) + "_" + std::to_string(seq++) + "_";
    prefix_ = cfg.prefix;
    if (b == DbBackend::SQLite) {
      dir_ = std::filesystem::temp_directory_path() / ("kiv-db-" + prefix_);
      std::filesystem::create_directories(dir_);
      cfg.enable = 0;
      cfg.sqlitePath = (dir_ / "kiv.db").string();
    } else {
      if (!std::getenv("KIV_TEST_MYSQL_HOST") || !std::getenv("KIV_TEST_MYSQL_PORT")) {
        *skip = "KIV_TEST_MYSQL_* not set";
        return false;
      }
      cfg.enable = 1;
      cfg.host = EnvOr("KIV_TEST_MYSQL_HOST", "127.0.0.1");
      cfg.port = std::atoi(EnvOr("KIV_TEST_MYSQL_PORT", "3306"));
      cfg.user = EnvOr("KIV_TEST_MYSQL_USER", "root");
      cfg.password = EnvOr("KIV_TEST_MYSQL_PASSWORD", "");
      // The suite's own database, made through the one the environment names.
      sql::MySQLOptions admin;
      admin.host = cfg.host;
      admin.port = cfg.port;
      admin.user = cfg.user;
      admin.password = cfg.password;
      admin.database = EnvOr("KIV_TEST_MYSQL_DATABASE", "");
      auto a = sql::OpenMySQL(admin);
      if (!a.status.ok()) {
        ADD_FAILURE() << a.status.message();
        return false;
      }
      (void)a.value->Exec("CREATE DATABASE IF NOT EXISTS `" + database +
                              "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci",
                          {});
      a.value->Close();
      cfg.database = database;
    }
    sql::ResetHolder();
    sql::ConnectDB(cfg, tables::AllTables());
    if (!sql::Use()) {
      ADD_FAILURE() << "store not opened: " << sql::CanIUseMySQL().message();
      return false;
    }
    return true;
  }

  void Close() {
    if (backend_ == DbBackend::MySQL) {
      if (auto s = sql::Use())
        for (const auto* t : tables::AllTables())
          (void)s->Exec("DROP TABLE IF EXISTS `" + prefix_ + std::string(t->name) + "`", {});
    }
    sql::ResetHolder();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  const std::string& prefix() const { return prefix_; }

 private:
  DbBackend backend_ = DbBackend::SQLite;
  std::string prefix_;
  std::filesystem::path dir_;
};

}  // namespace kiv::testing
