#pragma once
// Opens the relational store of a test: a fresh SQLite file, or the MariaDB of the KIV_TEST_MYSQL_*
// variables (a database of this suite's own, kiv_test_sql unless KIV_TEST_SQL_DATABASE says).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/sql/store.h"

namespace kiv::testing {

enum class Backend { SQLite, MySQL };

inline const char* Env(const char* k) {
  const char* v = std::getenv(k);
  return v && *v ? v : nullptr;
}

inline bool HaveMySQL() { return Env("KIV_TEST_MYSQL_HOST") && Env("KIV_TEST_MYSQL_PORT"); }

inline sql::MySQLOptions MySQLFromEnv(const std::string& database) {
  sql::MySQLOptions o;
  o.host = Env("KIV_TEST_MYSQL_HOST");
  o.port = std::atoi(Env("KIV_TEST_MYSQL_PORT"));
  o.user = Env("KIV_TEST_MYSQL_USER") ? Env("KIV_TEST_MYSQL_USER") : "root";
  o.password = Env("KIV_TEST_MYSQL_PASSWORD") ? Env("KIV_TEST_MYSQL_PASSWORD") : "";
  o.database = database;
  return o;
}

// The suite's own database, created through the database the environment names.
inline std::string SuiteDatabase() {
  const char* d = Env("KIV_TEST_SQL_DATABASE");
  return d ? d : "kiv_test_sql";
}

inline Result<std::shared_ptr<sql::SqlStore>> OpenMySQLForTest() {
  auto base = MySQLFromEnv(Env("KIV_TEST_MYSQL_DATABASE") ? Env("KIV_TEST_MYSQL_DATABASE") : "");
  auto admin = sql::OpenMySQL(base);
  if (!admin.status.ok()) return admin;
  // The name is this suite's constant, not outside input.
  auto r = admin.value->Exec("CREATE DATABASE IF NOT EXISTS `" + SuiteDatabase() +
                                 "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci",
                             {});
  admin.value->Close();
  if (!r.status.ok()) return {r.status, nullptr};
  return sql::OpenMySQL(MySQLFromEnv(SuiteDatabase()));
}

}  // namespace kiv::testing
