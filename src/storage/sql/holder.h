#pragma once
// The process-wide holder of the relational store: connect once, hand the store to every
// operation (keeping the system status in step with its health), watch it and reconnect.
//
// `Enable` 1 uses MySQL/MariaDB with the `logic` settings; 0 the embedded SQLite file
// <dataPath>/kiv.db. Both go through the same holder; a failed connection never stops the process.
#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "storage/sql/query.h"
#include "storage/sql/schema.h"
#include "storage/sql/store.h"

namespace kiv::sql {

struct DbConfig {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string user, password, database;
  std::string prefix = "kiv_";
  int idle = 4;
  std::chrono::nanoseconds maxLifetime = std::chrono::hours(1);
  std::chrono::nanoseconds heartBeatTime = std::chrono::seconds(30);
  int maxOpen = 10;
  int enable = 1;
  std::string sqlitePath;     // used when enable is 0
  bool logSql = false;        // test mode: every statement is logged
};

// The settings of the running configuration (mysql.logic, data path, test mode).
DbConfig ConfigFromRuntime();

// Once per process (later calls do nothing): create the holder, connect (migrating the tables in the
// order given), start the watch.
void ConnectDB(const DbConfig& cfg, std::span<const TableDef* const> tables);
// The same with the running configuration, which later reconnections read again (the installer
// changes it before it calls RetryConnectToMySQL).
void ConnectDBFromRuntime(std::span<const TableDef* const> tables);

// The store in use; sets the system status to 60 when the last connection attempt failed and to 0
// otherwise. Null while no store could be opened.
std::shared_ptr<SqlStore> Use();

// The stored error of the last connection attempt when set; otherwise a ping of the pool.
Status CanIUseMySQL();

// Closes the store and connects again (the installer calls it after changing the settings, with
// the new settings).
void RetryConnectToMySQL();
void RetryConnectToMySQL(const DbConfig& cfg);

// Creates or updates the tables on the store in use.
Status AutoMigrate();

// True once ConnectDB has created the holder.
bool HasHolder();

// The configured prefix followed by the name.
std::string TableName(std::string_view name);

// Stops the watch, closes the store and drops the holder (orderly stop, tests).
void ResetHolder();

}  // namespace kiv::sql
