// Relational store throughput: single-row insert, point read by key, and a 10-row joined page read
// (tickets with their creators and avatars, one of the first 20 pages), on SQLite and on MariaDB, with 1 and 8 threads.
//   build/release/sql_bench                      SQLite only
//   source DIR/env && build/release/sql_bench    also MariaDB (KIV_TEST_MYSQL_*), database kiv_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "storage/sql/query.h"
#include "tables/composite.h"
#include "tables/records.h"

namespace {

using namespace kiv;
using namespace kiv::tables;

constexpr int kSeedUsers = 1000;
constexpr int kSeedTickets = 2000;
// Migrate and each Db must get the same prefix, or the queries would name tables that were not
// created.
const std::string kPrefix = "bench_";

struct Env {
  std::shared_ptr<sql::SqlStore> store;
  std::string error;
  // Key of the first seeded user. Tickets and point reads address users as firstUid + 0 to 999,
  // which relies on the seeding inserts getting consecutive keys.
  uint32_t firstUid = 0;
};

// Opens an empty database, creates the tables and seeds them: one avatar, 1,000 users and 2,000
// tickets. A failure is reported as text in error, not thrown, so the caller can pass it to the
// benchmark library.
Env Open(bool mysql) {
  Env e;
  Result<std::shared_ptr<sql::SqlStore>> r;
  if (mysql) {
    const char* host = std::getenv("KIV_TEST_MYSQL_HOST");
    if (!host) {
      e.error = "KIV_TEST_MYSQL_* not set";
      return e;
    }
    sql::MySQLOptions o;
    o.host = host;
    o.port = std::atoi(std::getenv("KIV_TEST_MYSQL_PORT"));
    o.user = std::getenv("KIV_TEST_MYSQL_USER") ? std::getenv("KIV_TEST_MYSQL_USER") : "root";
    o.password = std::getenv("KIV_TEST_MYSQL_PASSWORD") ? std::getenv("KIV_TEST_MYSQL_PASSWORD") : "";
    // Both databases allow 16 connections, twice the 8 threads of the largest run.
    o.maxOpen = 16;
    o.maxIdle = 16;
    // The first connection names no database, because kiv_bench may not exist yet. It drops and
    // recreates kiv_bench, losing all earlier contents, and only then is the store opened on it.
    auto admin = sql::OpenMySQL(o);
    if (!admin.status.ok()) {
      e.error = admin.status.message();
      return e;
    }
    (void)admin.value->Exec("DROP DATABASE IF EXISTS kiv_bench", {});
    (void)admin.value->Exec("CREATE DATABASE kiv_bench CHARACTER SET utf8mb4", {});
    admin.value->Close();
    o.database = "kiv_bench";
    r = sql::OpenMySQL(o);
  } else {
    // The process id keeps parallel runs apart; removing the directory first clears what an
    // earlier process with the same id left behind.
    auto dir = std::filesystem::temp_directory_path() / ("kiv-sql-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    sql::SqliteOptions o;
    o.path = (dir / "kiv.db").string();
    o.maxConnections = 16;
    r = sql::OpenSqlite(o);
  }
  if (!r.status.ok()) {
    e.error = r.status.message();
    return e;
  }
  e.store = r.value;
  auto st = sql::Migrate(*e.store, AllTables(), kPrefix);
  if (!st.ok()) {
    e.error = st.message();
    return e;
  }
  sql::Db db(e.store, kPrefix);
  // One transaction covers all 3,001 rows, which spares a commit per row. The first failed insert
  // ends the seeding and its status comes out through st.
  st = db.Transaction([&](sql::Db& tx) -> Status {
    Resources avatar;
    avatar.Path = "avatar.png";
    if (auto s = tx.Insert(avatar); !s.ok()) return s;
    for (int i = 0; i < kSeedUsers; ++i) {
      Users u;
      u.Nickname = "用户" + std::to_string(i);
      // Odd users get the avatar and even users get 0, so half of the creators have no matching
      // resource row. This needs Insert to have written the generated key back into avatar, as
      // firstUid does with u.Uid below.
      u.AvatarRid = i % 2 ? avatar.ResourceId : 0;
      if (auto s = tx.Insert(u); !s.ok()) return s;
      if (i == 0) e.firstUid = u.Uid;
    }
    for (int i = 0; i < kSeedTickets; ++i) {
      Tickets t;
      t.TicketTitle = "工单" + std::to_string(i);
      // The modulo gives each user two tickets: tickets 0 and 1000 both belong to firstUid.
      t.CreateUid = e.firstUid + uint32_t(i % kSeedUsers);
      t.Source = TicketSourceCustomer;
      if (auto s = tx.Insert(t); !s.ok()) return s;
    }
    return Status::Ok();
  });
  if (!st.ok()) e.error = st.message();
  return e;
}

// Opens each database at most once per process, on first use. The library calls a benchmark
// function repeatedly and from 8 threads; call_once makes the other threads wait until seeding is
// done, and the static Env keeps the returned reference valid.
Env& Get(bool mysql) {
  static std::once_flag onceS, onceM;
  static Env s, m;
  if (mysql) {
    std::call_once(onceM, [] { m = Open(true); });
    return m;
  }
  std::call_once(onceS, [] { s = Open(false); });
  return s;
}

// Rows pile up across passes and runs, in a table that the two read benchmarks do not touch.
void Insert(benchmark::State& state, bool mysql) {
  Env& e = Get(mysql);
  if (!e.store) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  sql::Db db(e.store, kPrefix);
  for (auto _ : state) {
    ContactsActivities a;
    a.ContactId = 1;
    a.ActivityType = ActivityTypeVisitMsg;
    a.ActivityData = json::Raw{R"({"note":"回访"})"};
    auto st = db.Insert(a);
    if (!st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void PointRead(benchmark::State& state, bool mysql) {
  Env& e = Get(mysql);
  if (!e.store) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  sql::Db db(e.store, kPrefix);
  // Seeding by thread index gives each thread its own sequence, repeatable from run to run.
  std::mt19937 rng(unsigned(state.thread_index()) + 1);
  for (auto _ : state) {
    Users u;
    uint32_t uid = e.firstUid + rng() % kSeedUsers;
    auto r = db.Model<Users>().Where("uid = ?", uid).First(u);
    // The uid is always within the seeded range, so a missing row counts as a failure just like an
    // error status.
    if (!r.status.ok() || !r.value) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}

void JoinedPage(benchmark::State& state, bool mysql) {
  Env& e = Get(mysql);
  if (!e.store) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  sql::Db db(e.store, kPrefix);
  std::mt19937 rng(unsigned(state.thread_index()) + 7);
  for (auto _ : state) {
    std::vector<TicketInfo> rows;
    // Pages run from 1 to 20 with 10 rows each, so the deepest ends at row 200 of 2,000 and a
    // short page means an error. The left joins matter: an inner join on resources would lose the
    // tickets of users without an avatar.
    auto st = db.Table("tickets", "a")
                  .Select("a.*, b.*, c.*")
                  .LeftJoin("users as b", "a.create_uid=b.uid")
                  .LeftJoin("resources as c", "b.avatar_rid=c.resource_id")
                  .Order("a.ticket_id DESC")
                  .Paginate(int64_t(rng() % 20) + 1, 10)
                  .Find(rows);
    if (!st.ok() || rows.size() != 10) {
      state.SkipWithError("page read failed");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// UseRealTime bases the rates on wall-clock time, so waiting for locks or for the database server
// counts too; CPU time would hide it.
BENCHMARK_CAPTURE(Insert, SQLite, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(PointRead, SQLite, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(JoinedPage, SQLite, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(Insert, MariaDB, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(PointRead, MariaDB, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(JoinedPage, MariaDB, true)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
