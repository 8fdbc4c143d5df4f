// The cost of the statistics: one runtime sample (CPU time of the sampling task), and "sysStats"
// over a year of daily rows with 10,000 live connections (the whole action: two sums, the
// connection list, the reply's encoding).
//   build/release/bench/stats_bench                      SQLite only
//   source DIR/env && build/release/bench/stats_bench    also MariaDB (KIV_TEST_MYSQL_*), database kiv_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "model/stats/stats.h"
#include "storage/sql/holder.h"
#include "storage/sql/query.h"
#include "tables/records.h"
#include "util/log.h"
#include "util/time.h"
#include "app/stats/actions.h"
#include "ws/action_table.h"
#include "ws/dispatcher.h"
#include "ws/fake_client.h"
#include "ws/hub.h"
#include "ws/stats/stats.h"

namespace {

using namespace kiv;

void Sample(benchmark::State& state) {
  static bool started = (ws::Hub().Topics().Start(), true);
  (void)started;
  ws::stats::Collector c(ws::stats::HostSource());
  c.DoCollect(Duration(0));
  for (auto _ : state) benchmark::DoNotOptimize(c.DoCollect(Duration(0)));
}
// CPU time is what the target is about (a sample should cost at most 1 ms of it).
BENCHMARK(Sample)->Unit(benchmark::kMicrosecond);

constexpr int kConnections = 10000;

// The store (SQLite file or MariaDB) with a year of daily rows; the hub with 10,000 connections,
// the agent's among them.
std::shared_ptr<ws::testing::FakeClient> Setup(bool mysql, std::string& skip) {
  static bool ready = false;
  static std::shared_ptr<ws::testing::FakeClient> agent;
  if (ready) return agent;
  sql::DbConfig cfg;
  cfg.prefix = "bench_";
  if (mysql) {
    const char* host = std::getenv("KIV_TEST_MYSQL_HOST");
    if (!host) {
      skip = "KIV_TEST_MYSQL_* not set";
      return nullptr;
    }
    cfg.host = host;
    cfg.port = std::atoi(std::getenv("KIV_TEST_MYSQL_PORT"));
    cfg.user = std::getenv("KIV_TEST_MYSQL_USER") ? std::getenv("KIV_TEST_MYSQL_USER") : "root";
    cfg.password = std::getenv("KIV_TEST_MYSQL_PASSWORD") ? std::getenv("KIV_TEST_MYSQL_PASSWORD") : "";
    sql::MySQLOptions o;
    o.host = cfg.host, o.port = cfg.port, o.user = cfg.user, o.password = cfg.password;
    auto admin = sql::OpenMySQL(o);
    if (!admin.status.ok()) {
      skip = admin.status.message();
      return nullptr;
    }
    (void)admin.value->Exec("DROP DATABASE IF EXISTS kiv_bench", {});
    (void)admin.value->Exec("CREATE DATABASE kiv_bench CHARACTER SET utf8mb4", {});
    admin.value->Close();
    cfg.database = "kiv_bench";
  } else {
    auto dir = std::filesystem::temp_directory_path() / ("kiv-stats-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cfg.enable = 0;
    cfg.sqlitePath = (dir / "kiv.db").string();
  }
  sql::ConnectDB(cfg, tables::AllTables());
  // A year of days up to today.
  const auto today = LocalDate(std::chrono::system_clock::now());
  std::vector<tables::Statistics> rows;
  for (int i = 0; i < 366; ++i) {
    tables::Statistics s;
    s.Ymd = model::stats::YmdNumber(std::chrono::year_month_day{std::chrono::sys_days{today} - std::chrono::days{i}});
    s.Dialog = 100 + i, s.Contact = 10, s.Ticket = 20, s.Activities = 30, s.MsgVisit = 5;
    rows.push_back(s);
  }
  if (auto st = sql::DB().InsertMany(rows); !st.ok()) {
    skip = st.message();
    return nullptr;
  }
  ws::MessageLogging() = false;  // the per-message lines would measure the console
  for (int i = 0; i < kConnections - 1; ++i) {
    auto c = std::make_shared<ws::testing::FakeClient>("10.1.0.1", "10.1.0.1");
    ws::Hub().Admit(c);
    if (i % 2 == 0) ws::Hub().AddUserApp("visitor-" + std::to_string(i), "default", "", c, ws::Binding::Visitor);
  }
  agent = std::make_shared<ws::testing::FakeClient>("10.1.0.2", "10.1.0.2");
  ws::Hub().Admit(agent);
  ws::Hub().AddUserApp("bench-agent", "default", "", agent, ws::Binding::Agent);
  static const ws::Route route[] = {{"sysStats", ws::Gate::Agent, app::stats::ActionIndex}};
  ws::Register(route);
  ready = true;
  return agent;
}

void SysStats(benchmark::State& state, bool mysql, const char* key) {
  std::string skip;
  auto agent = Setup(mysql, skip);
  if (!agent) {
    state.SkipWithError(skip.c_str());
    return;
  }
  const std::string request = std::string(R"({"action":"sysStats","params":{"key":")") + key + "\"}}";
  size_t bytes = 0;
  for (auto _ : state) {
    ws::Dispatch(agent, request);
    bytes = agent->Last().size();
    agent->Clear();
  }
  state.counters["replyKiB"] = double(bytes) / 1024;
}

// One run of the hourly job over a busy day: 2,000 dialogs, 1,000 tickets, 2,000 new contacts and
// 5,000 activities (it runs once an hour, on a worker).
void DailyStats(benchmark::State& state, bool mysql) {
  std::string skip;
  if (!Setup(mysql, skip)) {
    state.SkipWithError(skip.c_str());
    return;
  }
  const Time now = std::chrono::system_clock::now();
  const std::string ymd = model::stats::FormatYmd(LocalDate(now));
  static bool seeded = false;
  if (!seeded) {
    seeded = true;
    const uint32_t ymdN = uint32_t(std::stoul(ymd));
    const uint32_t at = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()) - 60;
    std::vector<tables::DialogRecords> dialogs(2000);
    for (size_t i = 0; i < dialogs.size(); ++i) {
      dialogs[i].DialogId = dialogs[i].SessionId = "d" + std::to_string(i);
      dialogs[i].CreatedYmd = ymdN;
    }
    std::vector<tables::Tickets> tickets(1000);
    for (size_t i = 0; i < tickets.size(); ++i) {
      tickets[i].TicketTitle = "t";
      tickets[i].TicketStatus = tables::TicketStatusOpen;
      tickets[i].AcceptUid = uint32_t(i % 3);
      tickets[i].Deadline = at - 3600;
      tickets[i].CreatedYmd = ymdN;
      tickets[i].CreatedAt = at;
    }
    std::vector<tables::Contacts> contacts(2000);
    for (size_t i = 0; i < contacts.size(); ++i) {
      contacts[i].ContactUid = uint32_t(i + 1);
      contacts[i].OwnUid = 1;
      contacts[i].CreatedAt = at;
    }
    std::vector<tables::ContactsActivities> acts(5000);
    for (size_t i = 0; i < acts.size(); ++i) {
      acts[i].ContactId = uint32_t(i % 2000 + 1);
      acts[i].ActivityType = tables::ActivityType(i % 2 ? 20 : 22);
      acts[i].CreatedAt = at;
    }
    for (Status st : {sql::DB().InsertMany(dialogs), sql::DB().InsertMany(tickets), sql::DB().InsertMany(contacts),
                      sql::DB().InsertMany(acts)})
      if (!st.ok()) {
        state.SkipWithError(st.message().c_str());
        return;
      }
  }
  for (auto _ : state) benchmark::DoNotOptimize(model::stats::StatsCron::DailyStats(ymd, now));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // One store per process: MariaDB when asked for (--mysql) and available, else SQLite.
  bool mysql = false;
  for (int i = 1; i < argc; ++i) mysql = mysql || std::string_view(argv[i]) == "--mysql";
  const char* store = mysql ? "MariaDB" : "SQLite";
  for (const char* key : {"year", "week", "all"})
    benchmark::RegisterBenchmark((std::string("SysStats/") + store + "/" + key).c_str(),
                                 [mysql, key](benchmark::State& s) { SysStats(s, mysql, key); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::RegisterBenchmark((std::string("DailyStats/") + store).c_str(),
                               [mysql](benchmark::State& s) { DailyStats(s, mysql); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
