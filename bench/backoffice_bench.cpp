// The back-office lists at their sizes: 100,000 users, 100,000 contacts over 100 agents and 100,000
// tickets. Times each list read as its action runs it ("user.list" with keywords, every contact-list
// key, every ticket-list key) and the save of a new identity, and prints p50/p99 and the query plans.
//   build/release/bench/backoffice_bench            SQLite
//   source DIR/env && build/release/bench/backoffice_bench mysql     MariaDB, database kiv_bench_office
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "model/contacts/contacts.h"
#include "model/tickets/tickets.h"
#include "model/users/users.h"
#include "storage/sql/holder.h"
#include "storage/sql/query.h"
#include "tables/records.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

// The seeding ties these together: contact uids run from kAgents + 1 to kAgents + kContacts and
// must name seeded users, so kContacts may not exceed kUsers. Each agent owns kContacts / kAgents
// = 1,000 contacts.
constexpr int kUsers = 100000, kAgents = 100, kContacts = 100000, kTickets = 100000, kRuns = 300;
// Seed draws an index from 0 to 4, so a change in length needs the same change there.
const char* const kRoles[] = {"sales", "support", "billing", "vip", "tech"};

// The fixed seed repeats the same draws on each run of one build. One generator serves all tables,
// so an added or moved draw changes every value drawn after it.
std::mt19937 rng(42);
int Rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
std::string Digits(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(char('0' + Rand(0, 9)));
  return s;
}
std::string Letters(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(char('a' + Rand(0, 25)));
  return s;
}

// Rows in multi-row inserts of 500, inside one transaction.
void Bulk(const std::string& table, const std::string& columns, int n, int width,
          const std::function<void(int, std::vector<sql::Arg>&)>& row) {
  // `row` must append exactly `width` values in the order of `columns`, or the arguments stop
  // lining up with the question marks. A failed insert leaves the lambda with its status, which
  // ends the program below.
  Status st = sql::Transaction([&](sql::Db& tx) -> Status {
    for (int start = 0; start < n; start += 500) {
      // The last batch takes the rest: 100,100 users make 200 batches of 500 and one of 100.
      int m = std::min(500, n - start);
      std::string marks = "(?";
      for (int c = 1; c < width; ++c) marks += ",?";
      marks += ")";
      std::string text = "INSERT INTO " + tx.TableName(table) + " (" + columns + ") VALUES ";
      // One statement binds m * width values, 5,500 for a full batch of tickets. Databases cap the
      // parameters of a statement, which limits how far the batch can grow.
      std::vector<sql::Arg> args;
      for (int i = 0; i < m; ++i) {
        text += (i ? "," : "") + marks;
        // The callback gets the row's number in the whole table, not in the batch, so uids carry
        // on from one batch to the next.
        row(start + i, args);
      }
      if (auto r = tx.ExecArgs(text, args); !r.ok()) return r.status;
    }
    return Status::Ok();
  });
  if (!st.ok()) {
    std::fprintf(stderr, "seeding %s: %s\n", table.c_str(), st.message().c_str());
    std::exit(1);
  }
}
template <class T>
sql::Arg A(T v) {
  return sql::Arg{{}, sql::Value(v), false};
}

// Uids are set explicitly because managers, contacts and tickets refer to them. Times are spread
// around a single `now`, read once for all tables.
void Seed() {
  const int now = int(std::time(nullptr));
  // uids 1..100 are the agents (scope 2), the rest visitors and contacts.
  Bulk("users", "uid,scope,nickname,phone_number,email,qq,wx,avatar_rid,created_at", kUsers + kAgents, 9,
       [&](int i, std::vector<sql::Arg>& a) {
         bool agent = i < kAgents;
         a.push_back(A(i + 1));
         a.push_back(A(agent ? 2 : 1));
         a.push_back(A("user" + std::to_string(i)));
         // Eleven digits with an even second digit from 3 to 9, so a prefix such as "15" fits
         // about one phone in seven, roughly 14,300 rows, and "138" about 1,430.
         a.push_back(A("1" + std::to_string(Rand(3, 9)) + Digits(9)));
         a.push_back(A(Letters(6) + "@" + Letters(5) + ".com"));
         a.push_back(A(Digits(Rand(6, 10))));
         a.push_back(A(Letters(1) + Letters(3) + Digits(4)));
         a.push_back(A(0));
         a.push_back(A(now - Rand(0, 86400 * 365)));
       });
  Bulk("managers", "uid,username,password,salt,role_id", kAgents, 5, [&](int i, std::vector<sql::Arg>& a) {
    a.push_back(A(i + 1));
    a.push_back(A("agent" + std::to_string(i)));
    a.push_back(A("x"));
    a.push_back(A("y"));
    a.push_back(A(0));
  });
  Bulk("contacts", "contact_uid,create_uid,own_uid,is_follow,is_policymakers,next_contact_time,last_aid,created_at",
       kContacts, 8, [&](int i, std::vector<sql::Arg>& a) {
         // Owners go round by row: rows 0 and 100 belong to uid 1, row 99 to uid 100.
         int owner = i % kAgents + 1;
         a.push_back(A(kAgents + 1 + i));
         a.push_back(A(owner));
         a.push_back(A(owner));
         a.push_back(A(Rand(1, 2)));
         a.push_back(A(Rand(1, 2)));
         a.push_back(A(now + Rand(-30, 30) * 86400 + Rand(0, 86399)));
         a.push_back(A(0));
         a.push_back(A(now - Rand(0, 86400 * 365)));
       });
  // No ticket_id is given, so the store numbers the rows; the "#id#" read below counts on ids
  // starting at 1.
  Bulk("tickets",
       "ticket_title,ticket_status,process_status,create_uid,source,assign_uid,assign_role,accept_uid,deadline,"
       "created_ymd,created_at",
       kTickets, 11, [&](int i, std::vector<sql::Arg>& a) {
         a.push_back(A("ticket " + std::to_string(i)));
         a.push_back(A(Rand(1, 2)));
         a.push_back(A(Rand(0, 2)));
         a.push_back(A(Rand(1, kAgents)));
         a.push_back(A(2));
         // Zero means no assignee here, in about half the rows; the role and accept_uid are left
         // blank just as often, each drawn on its own, so a ticket can have both an assignee and a
         // role.
         a.push_back(A(Rand(0, 1) ? Rand(1, kAgents) : 0));
         a.push_back(A(Rand(0, 1) ? kRoles[Rand(0, 4)] : ""));
         a.push_back(A(Rand(0, 1) ? Rand(1, kAgents) : 0));
         a.push_back(A(Rand(0, 4) ? now + Rand(-30, 30) * 86400 : 0));
         a.push_back(A(20260000 + Rand(101, 1231)));
         a.push_back(A(now - Rand(0, 86400 * 365)));
       });
}

// Passes the run number to `fn` so that it can vary its input. The number starts again at 0 after
// the warm-up, so the timed runs repeat the inputs of the first five calls.
void Report(const char* name, const std::function<void(int)>& fn) {
  std::vector<int64_t> us;
  for (int i = 0; i < 5; ++i) fn(i);  // warm the caches
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    fn(i);
    us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
  }
  // With 300 samples Pct picks sorted index 150 for p50 and 297 for p99, the third slowest run. It
  // reorders `us`, whose order no longer matters.
  int64_t p50 = Pct(us, 0.50), p99 = Pct(us, 0.99);
  std::printf("%-34s p50 %8.2f ms   p99 %8.2f ms\n", name, double(p50) / 1000, double(p99) / 1000);
}

// A statement that cannot be explained prints its message and the run goes on, whereas a failed
// seeding ends it.
void Plan(bool mysql, const std::string& name, const std::string& sqlText, const std::vector<sql::Arg>& args) {
  auto r = sql::DB().RawArgs((mysql ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + sqlText, args);
  std::printf("-- plan: %s\n", name.c_str());
  if (!r.ok()) {
    std::printf("   (%s)\n", r.message().c_str());
    return;
  }
  for (const auto& row : r.value.rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (mysql && (r.value.columns[i] == "select_type" || r.value.columns[i] == "partitions" ||
                    r.value.columns[i] == "filtered" || r.value.columns[i] == "ref"))
        continue;
      // Tests the text so far rather than the column index, since skipped columns would otherwise
      // leave a stray separator.
      if (!line.empty()) line += " | ";
      line += r.value.columns[i] + "=" + (row[i].IsNull() ? "NULL" : row[i].AsString());
    }
    std::printf("   %s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool mysql = argc > 1 && std::string(argv[1]) == "mysql";
  sql::DbConfig cfg;
  cfg.prefix = "kiv_";
  std::filesystem::path dir;
  if (mysql) {
    const char* host = std::getenv("KIV_TEST_MYSQL_HOST");
    if (!host) {
      std::fprintf(stderr, "KIV_TEST_MYSQL_* not set\n");
      return 1;
    }
    sql::MySQLOptions o;
    o.host = host;
    o.port = std::atoi(std::getenv("KIV_TEST_MYSQL_PORT"));
    o.user = std::getenv("KIV_TEST_MYSQL_USER") ? std::getenv("KIV_TEST_MYSQL_USER") : "root";
    o.password = std::getenv("KIV_TEST_MYSQL_PASSWORD") ? std::getenv("KIV_TEST_MYSQL_PASSWORD") : "";
    // This connection names no database, because the bench's own is dropped and created through
    // it. Starting empty matters: the seeded uids are fixed and would collide with those of an
    // earlier run.
    auto admin = sql::OpenMySQL(o);
    if (!admin.ok()) {
      std::fprintf(stderr, "%s\n", admin.message().c_str());
      return 1;
    }
    (void)admin.value->Exec("DROP DATABASE IF EXISTS kiv_bench_office", {});
    (void)admin.value->Exec("CREATE DATABASE kiv_bench_office CHARACTER SET utf8mb4", {});
    admin.value->Close();
    cfg.enable = 1;
    cfg.host = o.host;
    cfg.port = o.port;
    cfg.user = o.user;
    cfg.password = o.password;
    cfg.database = "kiv_bench_office";
  } else {
    // The process id keeps simultaneous runs apart. `dir` stays empty for MariaDB, which the
    // cleanup at the end relies on.
    dir = std::filesystem::temp_directory_path() / ("kiv-office-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cfg.enable = 0;
    cfg.sqlitePath = (dir / "kiv.db").string();
  }
  sql::ConnectDB(cfg, tables::AllTables());
  if (!sql::Use()) {
    std::fprintf(stderr, "store: %s\n", sql::CanIUseMySQL().message().c_str());
    return 1;
  }
  // The time printed as seeding also includes the ANALYZE below.
  auto t0 = Clock::now();
  Seed();
  // Refreshes the planner's statistics after the bulk load, so that the timings and plans rest on
  // the real row counts. MariaDB needs each table named, while SQLite's bare ANALYZE covers the
  // whole database.
  if (mysql) {
    for (const char* t : {"users", "contacts", "tickets", "managers"})
      (void)sql::DB().Exec("ANALYZE TABLE " + sql::TableName(t));
  } else {
    (void)sql::DB().Exec("ANALYZE");
  }
  std::printf("%s: seeded in %.1f s\n", mysql ? "MariaDB" : "SQLite",
              std::chrono::duration<double>(Clock::now() - t0).count());

  int64_t count = 0;
  // Prefixes of two to four digits give very different match counts. Each keyword gets 60 of the
  // 300 runs, so p99 mostly shows the slowest one.
  const char* numbers[] = {"138", "1391", "15", "1372", "186"};
  const char* letters[] = {"ab", "q", "mx", "zz", "k"};
  Report("user.list keywords number", [&](int i) { model::users::Find(1, 10, numbers[i % 5], count); });
  Report("user.list keywords letters", [&](int i) { model::users::Find(1, 10, letters[i % 5], count); });
  Report("user.list page 50", [&](int) { model::users::Find(50, 10, "", count); });

  for (const char* key : {"search", "customer", "important", "tobeContacted", "colleague"}) {
    // The temporary string behind the name lives until Report returns. A failed read aborts rather
    // than being timed as a fast one.
    Report((std::string("contact ") + key).c_str(), [&](int i) {
      auto r = model::contacts::ContactList(uint32_t(i % kAgents + 1), key, "138", 1, 10);
      if (!r.ok()) std::abort();
    });
  }
  const std::vector<std::string> roles = {"sales", "vip"};
  for (const char* key : {"#id#", "pending", "myCreate", "solution", "completed", "#noAccept", "assignToMe",
                          "waitAssign", "#statusOpen", "#deadlineExpire", "all"}) {
    Report((std::string("ticket ") + key).c_str(), [&](int i) {
      // The step of 37 spreads the ids: runs 0, 1 and 2 ask for tickets 1, 38 and 75, and run 299
      // for 11,064.
      auto r = model::tickets::FindByKey(key, uint64_t(i * 37 % kTickets + 1), uint32_t(i % kAgents + 1), roles, 1, 10);
      if (!r.ok()) std::abort();
    });
  }
  Report("ticket all, page 100", [&](int i) {
    (void)model::tickets::FindByKey("all", 0, uint32_t(i % kAgents + 1), roles, 100, 10);
  });
  // Counts across warm-up and timed runs, 0 to 304. Report's own number would repeat 0 to 4 and so
  // save phone numbers that already exist.
  int fresh = 0;
  Report("Save of a new identity", [&](int) {
    tables::Users u;
    u.PhoneNumber = "159" + std::to_string(10000000 + fresh++);
    u.Scope = tables::ScopeNormalUser;
    if (!model::users::Save(u).ok()) std::abort();
  });

  // The plans of the statements the reads above run first: the count and the page's ids (the
  // joins are then made for the ten ids by primary key). An OR of columns runs as one count and one
  // id read per part, each a subquery of one statement (sql::CountAny, sql::PageAny).
  const std::string P = sql::TableName("");
  // Ends in WHERE, so a condition must follow: "users" gives " FROM kiv_users AS a WHERE ".
  auto from = [&](const char* t) { return " FROM " + P + t + " AS a WHERE "; };
  const std::string u = from("users") + "(a.scope = ?) AND ";
  const std::string idsU = "SELECT a.uid" + u, countU = "SELECT count(*)" + u, page = " ORDER BY a.uid DESC LIMIT 10";
  // A half-open text range stands for the prefix: "159..." lies between "15" and "16", while
  // "16..." does not.
  Plan(mysql, "user.list number, count of the phone part", countU + "(a.phone_number >= ? and a.phone_number < ?)",
       {A(1), A("15"), A("16")});
  // The NOT leaves out users already counted by phone, so the parts can be added up: a user whose
  // phone and qq both start with 15 counts once.
  Plan(mysql, "user.list number, count of the qq part",
       countU + "(a.qq >= ? and a.qq < ?) AND (not (a.phone_number >= ? and a.phone_number < ?))",
       {A(1), A("15"), A("16"), A("15"), A("16")});
  Plan(mysql, "user.list number, ids of the phone part", idsU + "(a.phone_number >= ? and a.phone_number < ?)" + page,
       {A(1), A("1372"), A("1373")});
  Plan(mysql, "user.list number, ids of the qq part", idsU + "(a.qq >= ? and a.qq < ?)" + page,
       {A(1), A("15"), A("16")});
  // Arguments follow the question marks from left to right: three for the phone part, then five
  // for the qq part, each beginning with the scope.
  Plan(mysql, "user.list number, the whole count (one statement)",
       "SELECT (" + countU + "(a.phone_number >= ? and a.phone_number < ?)) + (" + countU +
           "(a.qq >= ? and a.qq < ?) AND (not (a.phone_number >= ? and a.phone_number < ?)))",
       {A(1), A("15"), A("16"), A(1), A("15"), A("16"), A("15"), A("16")});
  Plan(mysql, "user.list letters, count of the wx part", countU + "(a.wx like ?) AND (not (a.email like ?))",
       {A(1), A("q%"), A("q%")});
  Plan(mysql, "user.list letters, ids of the email part", idsU + "(a.email like ?)" + page, {A(1), A("ab%")});
  // The contact_id breaks ties between equal times, which keeps the page order fixed.
  const std::string c = from("contacts"), cpage = " ORDER BY a.next_contact_time DESC, a.contact_id DESC LIMIT 10";
  Plan(mysql, "contact customer, ids", "SELECT a.contact_id" + c + "(a.own_uid = ?)" + cpage, {A(5)});
  Plan(mysql, "contact tobeContacted, ids",
       "SELECT a.contact_id" + c + "(a.own_uid = ? and a.next_contact_time >= ? and a.next_contact_time <= ?)" + cpage,
       {A(5), A(0), A(2000000000)});
  const std::string t = from("tickets"), tpage = " ORDER BY a.ticket_id DESC LIMIT 10";
  Plan(mysql, "ticket #noAccept, ids", "SELECT a.ticket_id" + t + "(a.accept_uid = 0 and a.ticket_status = ?)" + tpage, {A(1)});
  Plan(mysql, "ticket #noAccept, count", "SELECT count(*)" + t + "(a.accept_uid = 0 and a.ticket_status = ?)", {A(1)});
  Plan(mysql, "ticket #statusOpen, ids", "SELECT a.ticket_id" + t + "(a.ticket_status = ?)" + tpage, {A(1)});
  Plan(mysql, "ticket #statusOpen, count", "SELECT count(*)" + t + "(a.ticket_status = ?)", {A(1)});
  // Written out in full because the shared prefix ends in WHERE and this count has no condition.
  Plan(mysql, "ticket all, count", "SELECT count(*) FROM " + P + "tickets AS a", {});
  const std::string wait = t + "(a.ticket_status = ? and a.accept_uid = 0) AND ";
  Plan(mysql, "ticket waitAssign, ids of one role", "SELECT a.ticket_id" + wait + "(a.assign_role = ?)" + tpage,
       {A(1), A("sales")});
  Plan(mysql, "ticket waitAssign, ids of mine", "SELECT a.ticket_id" + wait + "(a.assign_uid = ?)" + tpage, {A(1), A(5)});
  Plan(mysql, "ticket waitAssign, count of the second role",
       "SELECT count(*)" + wait + "(a.assign_role = ?) AND (not (a.assign_role = ?))", {A(1), A("vip"), A("sales")});
  // Tickets of agent 5 that also carry one of the two roles were counted in the role parts, so
  // both are excluded here.
  Plan(mysql, "ticket waitAssign, count of mine",
       "SELECT count(*)" + wait + "(a.assign_uid = ?) AND (not (a.assign_role = ?)) AND (not (a.assign_role = ?))",
       {A(1), A(5), A("sales"), A("vip")});

  // The store is released before its directory is deleted. In MariaDB mode nothing is removed
  // here, and the database stays until the next run drops it.
  sql::ResetHolder();
  if (!dir.empty() && !std::getenv("KIV_BENCH_KEEP")) std::filesystem::remove_all(dir);
  if (!dir.empty() && std::getenv("KIV_BENCH_KEEP")) std::printf("kept %s\n", cfg.sqlitePath.c_str());
  return 0;
}
