#pragma once
// A MariaDB database of the running test's own: tests run in parallel processes, so each gets a
// database named after it (created on first use, reused by later runs).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "storage/sql/store.h"

namespace kiv::testing {

inline std::string OwnDatabase() {
  const char* base = std::getenv("KIV_TEST_MYSQL_DATABASE");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Our own constant prefix and a number: safe to put in the statement below.
  std::string db = std::string(base && *base ? base : "kiv_test") + "_login_" +
                   std::to_string(std::hash<std::string>{}(name) % 100000000);
  sql::MySQLOptions o;
  o.host = std::getenv("KIV_TEST_MYSQL_HOST");
  o.port = std::atoi(std::getenv("KIV_TEST_MYSQL_PORT"));
  o.user = std::getenv("KIV_TEST_MYSQL_USER") ? std::getenv("KIV_TEST_MYSQL_USER") : "root";
  o.password = std::getenv("KIV_TEST_MYSQL_PASSWORD") ? std::getenv("KIV_TEST_MYSQL_PASSWORD") : "";
  o.database = base && *base ? base : "";
  auto admin = sql::OpenMySQL(o);
  EXPECT_TRUE(admin.ok()) << admin.status.message();
  if (admin.ok()) {
    auto r = admin.value->Exec("CREATE DATABASE IF NOT EXISTS `" + db + "` CHARACTER SET utf8mb4", {});
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    admin.value->Close();
  }
  return db;
}

}  // namespace kiv::testing
