// The relational store against real backends: a SQLite file always, MariaDB when the KIV_TEST_MYSQL_*
// variables are set. The same cases run on both.
#include <gtest/gtest.h>

// Designated initialisers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "storage/backend.h"
#include "storage/sql/query.h"
#include "storage/sql/schema.h"
#include "tables/composite.h"
#include "tables/records.h"

namespace kiv {
namespace {

using namespace kiv::tables;
using testing::Backend;

// Drives the relational store through migration, record writes, queries, joined records, paging
// and transactions, on a SQLite file and on a MariaDB server when one is configured. SetUp gives
// each case its own table prefix, and on SQLite its own directory, then opens store_ and wraps it
// in db_; a case calls MigrateAll or Seed before it uses records. CompositeTest reuses that
// fixture with a few users and tickets, so the ids and counts its cases expect follow from the
// seed. Cases near the end open stores of their own to check log copying and pool limits.
std::string Name(const ::testing::TestParamInfo<Backend>& p) {
  return p.param == Backend::SQLite ? "SQLite" : "MariaDB";
}

class SqlStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Process id and counter together keep prefixes apart, both between processes sharing a
    // database and between cases of one process: pid 812 gives t812_0_ and then t812_1_.
    static std::atomic<int> seq{0};
    prefix_ = "t" + std::to_string(::getpid()) + "_" + std::to_string(seq++) + "_";
    if (GetParam() == Backend::SQLite) {
      dir_ = std::filesystem::temp_directory_path() / ("kiv-sql-" + prefix_);
      std::filesystem::create_directories(dir_);
      auto r = sql::OpenSqlite({.path = (dir_ / "kiv.db").string()});
      ASSERT_TRUE(r.status.ok()) << r.status.message();
      store_ = r.value;
    } else {
      if (!testing::HaveMySQL()) GTEST_SKIP() << "KIV_TEST_MYSQL_* not set";
      auto r = testing::OpenMySQLForTest();
      ASSERT_TRUE(r.status.ok()) << r.status.message();
      store_ = r.value;
    }
    db_ = sql::Db(store_, prefix_);
  }

  void TearDown() override {
    // The server's database outlives the case, so its tables are dropped by name. On SQLite
    // nothing needs dropping, because the directory with the file is removed.
    if (store_ && GetParam() == Backend::MySQL) {
      for (const auto* t : AllTables()) (void)store_->Exec("DROP TABLE IF EXISTS `" + prefix_ + std::string(t->name) + "`", {});
      for (const char* extra : {"old_users"}) (void)store_->Exec("DROP TABLE IF EXISTS `" + prefix_ + extra + "`", {});
    }
    // Closing comes before the removal of the directory that holds the database file. store_ is
    // null when SetUp skipped or failed.
    if (store_) store_->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A failed assertion here returns from this helper only: the failure is recorded, and the
  // calling case runs on.
  void MigrateAll() {
    auto st = sql::Migrate(*store_, AllTables(), prefix_);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // Asks the database's own catalogue, so the answer does not rest on what Migrate reports. On
  // SQLite the prefix also keeps out sqlite_sequence, which tables with AUTOINCREMENT bring with
  // them.
  std::set<std::string> Tables() {
    auto r = GetParam() == Backend::SQLite
                 ? store_->Query("SELECT name FROM sqlite_master WHERE type='table' AND name LIKE ?", {prefix_ + "%"})
                 : store_->Query("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() "
                                 "AND table_name LIKE ?",
                                 {prefix_ + "%"});
    std::set<std::string> out;
    for (auto& row : r.value.rows) out.insert(row[0].AsString());
    return out;
  }

  // Takes the full table name with its prefix, unlike IndexName below, which adds the prefix
  // itself.
  std::set<std::string> Indexes(const std::string& table) {
    // The server's statistics table has one row per indexed column, so DISTINCT folds an index
    // over two columns into one name.
    auto r = GetParam() == Backend::SQLite
                 ? store_->Query("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name = ?", {table})
                 : store_->Query("SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                                 "table_schema = DATABASE() AND table_name = ?",
                                 {table});
    std::set<std::string> out;
    for (auto& row : r.value.rows) out.insert(row[0].AsString());
    return out;
  }

  // The stored name of an index depends on the dialect, so cases ask for it here instead of
  // writing it out.
  std::string IndexName(const std::string& table, const std::string& ix) {
    return sql::IndexName(store_->dialect(), prefix_ + table, ix);
  }

  // Set on SQLite only; an empty path tells TearDown that there is no directory to remove.
  std::filesystem::path dir_;
  std::string prefix_;
  std::shared_ptr<sql::SqlStore> store_;
  // Shares store_ and puts prefix_ before the table names given to Model and Table. Raw SQL has to
  // get the full name from TableName, as the cases with Exec do.
  sql::Db db_;
};

TEST_P(SqlStoreTest, MigratesAnEmptyDatabaseAndIsIdempotent) {
  MigrateAll();
  auto tables = Tables();
  // The loop below finds missing tables; the count also catches one that should not be there.
  EXPECT_EQ(tables.size(), 20u);
  for (const auto* t : AllTables()) EXPECT_TRUE(tables.count(prefix_ + std::string(t->name))) << t->name;
  auto idx = Indexes(prefix_ + "dialog_records");
  EXPECT_TRUE(idx.count(IndexName("dialog_records", "dialog_session_id")));
  EXPECT_TRUE(idx.count(IndexName("dialog_records", "buid")));
  EXPECT_TRUE(Indexes(prefix_ + "roles").count(IndexName("roles", "role")));
  MigrateAll();  // a second start changes nothing
  EXPECT_EQ(Tables().size(), 20u);
}

TEST_P(SqlStoreTest, MigratesAnOlderTableForward) {
  // An older build's users table: no `wx` column, no `email` index, its phone index under another
  // name; it holds a row.
  const bool my = GetParam() == Backend::MySQL;
  std::string t = prefix_ + "users";
  // Builds the same table in either dialect. MySQL declares the phone index inside CREATE TABLE,
  // while SQLite needs the separate CREATE INDEX that follows.
  auto r = store_->Exec(my ? "CREATE TABLE `" + t +
                                 "` (uid int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, nickname varchar(128) "
                                 "NOT NULL DEFAULT '', email varchar(64) NOT NULL DEFAULT '', phone_number varchar(11) NOT NULL DEFAULT '', "
                                 "KEY old_phone (phone_number))"
                           : "CREATE TABLE \"" + t +
                                 "\" (uid INTEGER PRIMARY KEY AUTOINCREMENT, nickname TEXT NOT NULL DEFAULT '', "
                                 "email TEXT NOT NULL DEFAULT '', phone_number TEXT NOT NULL DEFAULT '')",
                        {});
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  if (!my) {
    // Index names in SQLite are unique across the whole database rather than per table, and the
    // table name in front keeps this one apart.
    ASSERT_TRUE(store_->Exec("CREATE INDEX \"" + t + "_old_phone\" ON \"" + t + "\" (phone_number)", {}).status.ok());
  }
  // phone_number is not given and falls back to its declared default, the empty text.
  ASSERT_TRUE(store_->Exec("INSERT INTO " + sql::Quote(store_->dialect(), t) + " (nickname, email) VALUES (?, ?)",
                           {"老用户", "a@b.c"})
                  .status.ok());
  MigrateAll();
  Users u;
  // The lookup relies on the auto-increment key giving the table's first row uid 1.
  auto found = db_.Model<Users>().Where("uid = ?", 1).First(u);
  ASSERT_TRUE(found.status.ok()) << found.status.message();
  EXPECT_TRUE(found.value);
  EXPECT_EQ(u.Nickname, "老用户");
  EXPECT_EQ(u.Wx, "");
  EXPECT_EQ(u.Gender, 1);  // the added column's default for the old row
  EXPECT_TRUE(Indexes(t).count(IndexName("users", "email")));
  EXPECT_TRUE(Indexes(t).count(IndexName("users", "wx")));
  // The older index under its own name serves: no second one on the same column.
  EXPECT_FALSE(Indexes(t).count(IndexName("users", "phone_number")));
  // The new column is usable.
  u.Wx = "wx1";
  // The uid that First read into the record is the key of this update, so the old row is the one
  // that gains the text.
  ASSERT_TRUE(db_.Update(u).ok());
  Users back;
  (void)db_.Model<Users>().Where("wx = ?", "wx1").First(back);
  EXPECT_EQ(back.Uid, 1u);
}

// A field left at zero takes its column's default on insert, and the record is changed to match: a
// user inserted with gender 0 holds 1 afterwards.
TEST_P(SqlStoreTest, InsertAppliesDefaultsAndWritesThemBack) {
  MigrateAll();
  Users u;
  u.Nickname = "v";
  ASSERT_TRUE(db_.Insert(u).ok());
  EXPECT_EQ(u.Gender, 1);
  EXPECT_EQ(u.Scope, ScopeNormalUser);
  EXPECT_EQ(u.CreatedAt, 0);  // default 0, not a creation time
  EXPECT_GT(u.Uid, 0u);

  Robots rb;
  ASSERT_TRUE(db_.Insert(rb).ok());
  EXPECT_EQ(rb.Language, "中文");
  EXPECT_EQ(rb.Status, RobotStatusEnable);

  Events ev;
  ev.Event = "kiv:visible";
  ASSERT_TRUE(db_.Insert(ev).ok());
  EXPECT_EQ(ev.EventType, EventTypeUser);

  Channels ch;
  ch.Name = "c";
  ASSERT_TRUE(db_.Insert(ch).ok());
  EXPECT_EQ(ch.Priority, PriorityRobot);

  Contacts ct;
  ct.ContactUid = 1;
  ct.OwnUid = 2;
  ASSERT_TRUE(db_.Insert(ct).ok());
  EXPECT_EQ(ct.IsFollow, ContactsUnFollow);
  EXPECT_EQ(ct.IsPolicymakers, ContactsWasPolicymakers);

  // What was written is what the record shows.
  Users ru;
  Robots rr;
  Events re;
  Channels rc;
  Contacts rt;
  ASSERT_TRUE(db_.Model<Users>().Where("uid = ?", u.Uid).First(ru).value);
  ASSERT_TRUE(db_.Model<Robots>().Where("robot_id = ?", rb.RobotId).First(rr).value);
  ASSERT_TRUE(db_.Model<Events>().Where("event_id = ?", ev.EventId).First(re).value);
  ASSERT_TRUE(db_.Model<Channels>().Where("channel_id = ?", ch.ChannelId).First(rc).value);
  ASSERT_TRUE(db_.Model<Contacts>().Where("contact_id = ?", ct.ContactId).First(rt).value);
  // Comparing the encoded texts checks the JSON fields of a record in one step. A field kept out
  // of the JSON, as a manager's password is, would not be compared this way.
  EXPECT_EQ(json::Encode(ru), json::Encode(u));
  EXPECT_EQ(json::Encode(rr), json::Encode(rb));
  EXPECT_EQ(json::Encode(re), json::Encode(ev));
  EXPECT_EQ(json::Encode(rc), json::Encode(ch));
  EXPECT_EQ(json::Encode(rt), json::Encode(ct));
  // An explicit non-zero value is kept.
  Users g;
  g.Gender = 2;
  ASSERT_TRUE(db_.Insert(g).ok());
  EXPECT_EQ(g.Gender, 2);
}

TEST_P(SqlStoreTest, CreationTimesAndScriptUpdateTime) {
  MigrateAll();
  // Taken before the first write, so a time stamped by this case cannot be smaller.
  uint32_t before = uint32_t(std::time(nullptr));
  ContactsActivities a;
  a.ContactId = 1;
  a.ActivityType = ActivityTypeCreate;
  ASSERT_TRUE(db_.Insert(a).ok());
  EXPECT_GE(a.CreatedAt, before);
  EXPECT_LE(a.CreatedAt, before + 5);

  ContactsActivities given;
  // A creation time set by the caller is kept; the record above, which left it at zero, got the
  // current time.
  given.CreatedAt = 12345;
  ASSERT_TRUE(db_.Insert(given).ok());
  EXPECT_EQ(given.CreatedAt, 12345u);

  Scripts s;
  s.BindEventId = 3;
  ASSERT_TRUE(db_.Insert(s).ok());
  // Both times may be absent in a script, so their presence is asserted before they are
  // dereferenced.
  ASSERT_TRUE(s.CreatedAt && s.UpdatedAt);
  EXPECT_GE(*s.CreatedAt, before);
  EXPECT_GE(*s.UpdatedAt, before);

  // Every kind of write sets updated_at to now, whatever the record or the column list says; the
  // writes by key show it in the record too.
  struct Write {
    const char* name;
    std::function<Status(Scripts&)> run;
    bool recordShowsIt;
  };
  const Write writes[] = {
      {"set fields", [&](Scripts& r) { return db_.Update(r); }, true},
      {"full update", [&](Scripts& r) { return db_.Save(r); }, true},
      {"column list", [&](Scripts& r) { return db_.SaveColumns(r, {"bind_event_id"}); }, true},
      {"set fields by where",
       [&](Scripts& r) {
         // Updates gets a temporary record here, so the new time has nowhere to appear in r; the
         // check reads it from the row.
         return db_.Model<Scripts>().Where("script_id = ?", r.ScriptId).Updates(Scripts{.BindEventId = r.BindEventId}).status;
       },
       false},
      {"column list by where",
       [&](Scripts& r) {
         return db_.Model<Scripts>().Where("script_id = ?", r.ScriptId).SaveColumns(r, {"bind_event_id"}).status;
       },
       false},
      {"column map",
       [&](Scripts& r) {
         return db_.Model<Scripts>().Where("script_id = ?", r.ScriptId).UpdateColumns({{"bind_event_id", r.BindEventId}}).status;
       },
       false},
  };
  uint32_t event = 10;
  for (const Write& w : writes) {
    // Row and record are both given the time 1 ahead of each write, so a write that kept the old
    // time or copied the record's would fall short of before.
    ASSERT_TRUE(db_.Model<Scripts>().Where("script_id = ?", s.ScriptId).UpdateColumns({{"updated_at", 1}}).status.ok());
    s.UpdatedAt = 1;
    // Each write carries a new event id, 11 to 16 over the six, so finding it in the row proves
    // that this very write arrived.
    s.BindEventId = ++event;
    auto st = w.run(s);
    ASSERT_TRUE(st.ok()) << w.name << ": " << st.message();
    Scripts back;
    ASSERT_TRUE(db_.Model<Scripts>().Where("script_id = ?", s.ScriptId).First(back).value);
    EXPECT_EQ(back.BindEventId, event) << w.name;
    EXPECT_GE(*back.UpdatedAt, before) << w.name;
    if (w.recordShowsIt) {
      EXPECT_EQ(*s.UpdatedAt, *back.UpdatedAt) << w.name;
    }
  }
}

// Update takes zero and empty fields as not set, so it cannot clear a column, whereas Save writes
// the record as it stands.
TEST_P(SqlStoreTest, SetFieldUpdateSkipsZerosFullUpdateWritesThem) {
  MigrateAll();
  Users u;
  u.Nickname = "老王";
  u.Email = "w@x.cn";
  ASSERT_TRUE(db_.Insert(u).ok());

  // The uid picks the row and phone_number is the one column meant to change; the nickname stays
  // empty to show that it is skipped.
  Users partial;
  partial.Uid = u.Uid;
  partial.PhoneNumber = "13800000000";
  ASSERT_TRUE(db_.Update(partial).ok());
  Users back;
  ASSERT_TRUE(db_.Model<Users>().Where("uid = ?", u.Uid).First(back).value);
  EXPECT_EQ(back.Nickname, "老王");  // empty text left the column unchanged
  EXPECT_EQ(back.PhoneNumber, "13800000000");

  back.Email = "";
  // Save needs the complete row read just before. Given partial instead, it would have emptied the
  // nickname.
  ASSERT_TRUE(db_.Save(back).ok());
  Users full;
  ASSERT_TRUE(db_.Model<Users>().Where("uid = ?", u.Uid).First(full).value);
  EXPECT_EQ(full.Email, "");  // the full update wrote the empty text
  EXPECT_EQ(full.Nickname, "老王");

  // Update of set fields through a where-clause, column updates and delete.
  auto n = db_.Model<Users>().Where("uid = ?", u.Uid).Updates(Users{.Remarks = "vip"});
  ASSERT_TRUE(n.status.ok()) << n.status.message();
  // The map is keyed by database column names, qq and wx, not by the record's field names. A name
  // the table lacks gives an error, as no_such shows below.
  ASSERT_TRUE(db_.Model<Users>().Where("uid = ?", u.Uid).UpdateColumns({{"qq", "10001"}, {"wx", ""}}).status.ok());
  Users cols;
  ASSERT_TRUE(db_.Model<Users>().Where("uid = ?", u.Uid).First(cols).value);
  EXPECT_EQ(cols.Remarks, "vip");
  EXPECT_EQ(cols.Qq, "10001");
  EXPECT_FALSE(db_.Model<Users>().Where("uid = ?", u.Uid).UpdateColumns({{"no_such", 1}}).status.ok());

  // A full update with a column list writes exactly those columns and never inserts.
  Users only;
  only.Uid = u.Uid;
  only.Nickname = "小王";
  ASSERT_TRUE(db_.SaveColumns(only, {"nickname"}).ok());
  Users after;
  ASSERT_TRUE(db_.Model<Users>().Where("uid = ?", u.Uid).First(after).value);
  EXPECT_EQ(after.Nickname, "小王");
  EXPECT_EQ(after.Qq, "10001");
  // No row has uid 9999. SaveColumns still reports success but adds nothing, so the count stays 1,
  // where Save would have inserted a row.
  only.Uid = 9999;
  ASSERT_TRUE(db_.SaveColumns(only, {"nickname"}).ok());
  EXPECT_EQ(db_.Model<Users>().Count().value, 1);

  ASSERT_TRUE(db_.Delete(after).ok());
  EXPECT_EQ(db_.Model<Users>().Count().value, 0);
}

// Save inserts when the key is zero or no row has it, and updates otherwise. The three rows
// counted at the end are b, next and keyed.
TEST_P(SqlStoreTest, SaveInsertsWhenKeyIsZeroOrMissing) {
  MigrateAll();
  ChannelsBtns b;
  b.ChannelId = 1;
  b.BtnName = "官网";
  ASSERT_TRUE(db_.Save(b).ok());
  EXPECT_GT(b.BtnId, 0u);  // the database's id was written back
  ChannelsBtns next;
  next.ChannelId = 1;
  ASSERT_TRUE(db_.Insert(next).ok());
  // Expects consecutive ids, which holds because nothing else inserts into this case's table.
  EXPECT_EQ(next.BtnId, b.BtnId + 1);

  ChannelsBtns keyed;
  keyed.BtnId = 77;
  keyed.BtnName = "指定";
  ASSERT_TRUE(db_.Save(keyed).ok());
  ChannelsBtns back;
  ASSERT_TRUE(db_.Model<ChannelsBtns>().Where("btn_id = ?", 77).First(back).value);
  EXPECT_EQ(back.BtnName, "指定");
  keyed.BtnName = "改名";
  // Row 77 exists by now, so this Save changes it and adds no fourth row.
  ASSERT_TRUE(db_.Save(keyed).ok());
  EXPECT_EQ(db_.Model<ChannelsBtns>().Count().value, 3);
}

// A missing row is not an error: First reports an ok status with the value false, and the record
// keeps its zero key.
TEST_P(SqlStoreTest, MissingRowLeavesRecordZero) {
  MigrateAll();
  Users u;
  auto r = db_.Model<Users>().Where("uid = ?", 42).First(u);
  ASSERT_TRUE(r.status.ok());
  EXPECT_FALSE(r.value);
  EXPECT_EQ(u.Uid, 0u);
  // Starts with one element, so the empty result proves that Find clears the vector. The empty
  // list after "in" must match no row rather than make the SQL invalid.
  std::vector<Users> none{Users{}};
  ASSERT_TRUE(db_.Model<Users>().Where("uid in ?", std::vector<uint32_t>{}).Find(none).ok());
  EXPECT_TRUE(none.empty());
}

TEST_P(SqlStoreTest, ValuesAreBoundNeverPasted) {
  MigrateAll();
  Users u;
  // Pasted into a statement, this text would end the string and begin a second command. Bound as a
  // value, it must come back unchanged.
  u.Nickname = "x'); DROP TABLE users; --";
  ASSERT_TRUE(db_.Insert(u).ok());
  std::vector<Users> rows;
  // One placeholder takes the whole list. No row has uid 999, so exactly one row comes back.
  ASSERT_TRUE(db_.Model<Users>().Where("nickname = ? AND uid in ?", u.Nickname, std::vector<uint32_t>{u.Uid, 999}).Find(rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Nickname, u.Nickname);
  // An order taken from a request can only name columns.
  EXPECT_TRUE(db_.Model<Users>().Order("uid DESC, nickname").Find(rows).ok());
  EXPECT_FALSE(db_.Model<Users>().Order("uid; DROP TABLE users").Find(rows).ok());
  // Even Count, whose result no order could change, refuses an order that is not made of column
  // names.
  EXPECT_FALSE(db_.Model<Users>().Order("(SELECT 1)").Count().status.ok());
}

// MySQL has find_in_set built in and SQLite does not, so the SQLite store must supply a function
// that gives the same results.
TEST_P(SqlStoreTest, FindInSetOnBothBackends) {
  MigrateAll();
  // "14,41" contains the digit 4 but not the element 4, so a plain substring search would return
  // it too. The empty list must match nothing.
  for (const char* ids : {"1,4,7", "14,41", ""}) {
    Robots r;
    r.ChannelIds = ids;
    ASSERT_TRUE(db_.Insert(r).ok());
  }
  std::vector<Robots> rows;
  ASSERT_TRUE(db_.Model<Robots>().Where("find_in_set(?, channel_ids)", "4").Find(rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ChannelIds, "1,4,7");
  // The result is the position in the list counted from 1: b in a,b,c gives 2, while an absent
  // element and an empty list both give 0.
  auto pos = db_.Raw("SELECT find_in_set(?, ?), find_in_set(?, ?), find_in_set(?, ?)", "b", "a,b,c", "d", "a,b",
                     "a", "");
  ASSERT_TRUE(pos.status.ok()) << pos.status.message();
  EXPECT_EQ(pos.value.rows[0][0].AsInt(), 2);
  EXPECT_EQ(pos.value.rows[0][1].AsInt(), 0);
  EXPECT_EQ(pos.value.rows[0][2].AsInt(), 0);
}

TEST_P(SqlStoreTest, UniqueViolationReportsTheDatabaseMessage) {
  MigrateAll();
  RolesUsers a{.RoleId = 1, .Uid = 2};
  ASSERT_TRUE(db_.Insert(a).ok());
  RolesUsers b{.RoleId = 1, .Uid = 2};
  auto st = db_.Insert(b);
  ASSERT_FALSE(st.ok());
  // The database's own text reaches the caller, so it differs by backend. In "1-2" the server
  // joins RoleId 1 and Uid 2, the two columns of the unique key.
  if (GetParam() == Backend::MySQL) {
    EXPECT_NE(st.message().find("Duplicate entry '1-2' for key 'uruIndex'"), std::string::npos) << st.message();
  } else {
    EXPECT_NE(st.message().find("UNIQUE constraint failed"), std::string::npos) << st.message();
  }
}

// The status a step returns decides the outcome: an error rolls back, ok commits. The writes go
// through tx, the handle that belongs to the transaction.
TEST_P(SqlStoreTest, TransactionRollsBackEveryWriteOfAFailedStep) {
  MigrateAll();
  auto st = db_.Transaction([&](sql::Db& tx) -> Status {
    Roles r{.Role = "customer", .RoleName = "客服"};
    if (auto s = tx.Insert(r); !s.ok()) return s;
    // The insert above has written the new RoleId back into r, so the link can refer to a role
    // that is not committed yet.
    RolesUsers ru{.RoleId = r.RoleId, .Uid = 5};
    if (auto s = tx.Insert(ru); !s.ok()) return s;
    RolesUsers dup{.RoleId = r.RoleId, .Uid = 5};
    return tx.Insert(dup);  // fails on the unique index
  });
  EXPECT_FALSE(st.ok());
  // The role and the first link had been inserted without error before the duplicate failed, so
  // two empty tables show that both were undone.
  EXPECT_EQ(db_.Model<Roles>().Count().value, 0);
  EXPECT_EQ(db_.Model<RolesUsers>().Count().value, 0);

  // Shows that the store takes a new transaction after a rollback, and that a step without an
  // error is committed.
  st = db_.Transaction([&](sql::Db& tx) -> Status {
    Roles r{.Role = "admin"};
    if (auto s = tx.Insert(r); !s.ok()) return s;
    RolesUsers ru{.RoleId = r.RoleId, .Uid = 5};
    return tx.Insert(ru);
  });
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(db_.Model<Roles>().Count().value, 1);
  EXPECT_EQ(db_.Model<RolesUsers>().Count().value, 1);
}

// ---- composite records ----------------------------------------------------------------------

class CompositeTest : public SqlStoreTest {
 protected:
  // Makes tickets t0 and t1 by creator_, who has an avatar, t2 by noAvatar_, who has none, and one
  // manager for creator_. The users' times 111 and 222 are far from the tickets' 1000 to 1002, so
  // a mixed-up created_at is noticed.
  void Seed() {
    MigrateAll();
    Resources avatar{.Scenes = "avatar", .Path = "a.png"};
    ASSERT_TRUE(db_.Insert(avatar).ok());
    // Uses the id that the insert wrote back into avatar, so the resource has to go in first.
    creator_ = Users{.Nickname = "创建者", .AvatarRid = avatar.ResourceId, .CreatedAt = 111};
    // The insert fills creator_.Uid, which the tickets and the manager below refer to.
    ASSERT_TRUE(db_.Insert(creator_).ok());
    noAvatar_ = Users{.Nickname = "无头像", .CreatedAt = 222};
    ASSERT_TRUE(db_.Insert(noAvatar_).ok());
    for (int i = 0; i < 3; ++i) {
      Tickets t{.TicketTitle = "t" + std::to_string(i), .CreateUid = i == 2 ? noAvatar_.Uid : creator_.Uid,
                .Source = TicketSourceCustomer, .CreatedAt = 1000u + i};
      ASSERT_TRUE(db_.Insert(t).ok());
    }
    Managers m{.Uid = creator_.Uid, .Username = "admin", .Password = "hash", .Salt = "salt", .RoleId = 1};
    ASSERT_TRUE(db_.Insert(m).ok());
  }

  // created_at comes from tickets and from users, so reading a row must keep the two apart. The
  // left joins keep a ticket whose creator has no avatar, and the resources join must follow the
  // users join because it refers to b.
  sql::Query TicketList() {
    return db_.Table("tickets", "a")
        .Select("a.*, b.*, c.*")
        .LeftJoin("users as b", "a.create_uid=b.uid")
        .LeftJoin("resources as c", "b.avatar_rid=c.resource_id");
  }

  Users creator_, noAvatar_;
};

TEST_P(CompositeTest, TicketRowShowsTheTicketsCreationTimeAndOmitsAbsentAvatar) {
  Seed();
  std::vector<TicketInfo> rows;
  ASSERT_TRUE(TicketList().Order("a.ticket_id ASC").Find(rows).ok());
  ASSERT_EQ(rows.size(), 3u);
  auto v = json::ToValue(rows[0]).as_object();
  EXPECT_EQ(v.at("createdAt").to_number<int64_t>(), 1000);  // the ticket's, not the creator's 111
  EXPECT_EQ(v.at("nickname").as_string(), "创建者");
  EXPECT_EQ(v.at("uid").to_number<int64_t>(), creator_.Uid);
  EXPECT_EQ(v.at("avatar").as_object().at("path").as_string(), "a.png");
  EXPECT_EQ(rows[0].User.User.CreatedAt, 111);  // both are read; the JSON shows one
  auto third = json::ToValue(rows[2]).as_object();
  EXPECT_FALSE(third.contains("avatar"));  // left join found no resource: member absent
  EXPECT_FALSE(rows[2].User.Avatar.has_value());
}

TEST_P(CompositeTest, ManagerRowHasOneUidAndNoSecrets) {
  Seed();
  std::vector<ManagerInfo> rows;
  ASSERT_TRUE(db_.Table("managers", "a")
                  .Select("a.*, b.*, c.*")
                  .LeftJoin("users as b", "a.uid = b.uid")
                  .LeftJoin("resources as c", "b.avatar_rid = c.resource_id")
                  .Find(rows)
                  .ok());
  ASSERT_EQ(rows.size(), 1u);
  std::string text = json::Encode(rows[0]);
  // The first and last positions agree only if the key occurs at most once, though both joined
  // tables have a uid column. That it occurs at all is shown by the check on the start of the
  // text.
  EXPECT_EQ(text.find("\"uid\""), text.rfind("\"uid\""));
  EXPECT_EQ(text.find("password"), std::string::npos);
  EXPECT_EQ(text.find("salt"), std::string::npos);
  // Also fixes the order of the members: managerId leads and uid follows.
  EXPECT_TRUE(text.starts_with("{\"managerId\":1,\"uid\":")) << text;
  EXPECT_NE(text.find("\"nickname\":\"创建者\""), std::string::npos);
  EXPECT_EQ(rows[0].Manager.Password, "hash");  // read, just never sent
}

// The channel names no icon, so the left join finds no resource. The empties are sent in two ways:
// icon and i18nConfig as null, uiConfig not at all.
TEST_P(CompositeTest, ChannelWithoutIconSendsNull) {
  Seed();
  Channels c{.Name = "官网"};
  ASSERT_TRUE(db_.Insert(c).ok());
  ChannelRes res;
  ASSERT_TRUE(db_.Table("channels", "a")
                  .Select("a.*, b.*")
                  .LeftJoin("resources as b", "b.resource_id = a.icon_rid")
                  .Where("a.channel_id = ?", c.ChannelId)
                  .First(res)
                  .value);
  auto v = json::ToValue(res).as_object();
  EXPECT_TRUE(v.at("icon").is_null());
  EXPECT_TRUE(v.at("i18nConfig").is_null());  // empty JSON column, not omitted
  EXPECT_FALSE(v.contains("uiConfig"));       // empty JSON column, omitted
}

TEST_P(CompositeTest, PagingAndListQuery) {
  Seed();
  // Together with the three seeded tickets these make 153, the bulk ones having the ids 4 to 153.
  for (int i = 0; i < 150; ++i) {
    Tickets t{.TicketTitle = "bulk", .CreateUid = creator_.Uid, .Source = TicketSourceImRobot};
    ASSERT_TRUE(db_.Insert(t).ok());
  }
  struct Page {
    // Serves as request and as reply: P and Limit carry what was asked, and the reply adds Count,
    // Max and the rows as JSON text.
    int64_t P = 0, Max = 0, Limit = 0, Count = 0;
    json::Raw Rows;
  };
  struct Case {
    int64_t p, limit;
    size_t rows;
    int64_t firstId;  // in descending order of ticket_id
  };
  // 153 tickets: ids 1..153.
  for (Case c : {Case{0, 10, 10, 153}, Case{1, 0, 10, 153}, Case{-3, 10, 10, 153}, Case{2, 500, 53, 53},
                 Case{1, 500, 100, 153}, Case{16, 10, 3, 3}}) {
    // A page below 1 counts as 1, a limit of 0 as 10, and a limit of 500 is cut to 100. Page 2 at
    // 500 therefore skips 100 rows and returns the remaining 53, starting at id 53; page 16 at 10
    // skips 150 and returns 3.
    sql::ListQuery<TicketInfo, Page> lq{.query = TicketList(), .page = Page{.P = c.p, .Limit = c.limit},
                                        .order = "a.ticket_id DESC"};
    Page out;
    ASSERT_TRUE(sql::RunList(lq, out, true).ok());
    EXPECT_EQ(out.Count, 153) << c.p << "/" << c.limit;
    EXPECT_EQ(out.Limit, c.limit);  // the reply shows the asked limit
    ASSERT_EQ(lq.rows.size(), c.rows) << c.p << "/" << c.limit;
    EXPECT_EQ(lq.rows[0].Ticket.TicketId, uint32_t(c.firstId)) << c.p << "/" << c.limit;
    // The expected value divides by the limit, so the case with limit 0 is left out.
    if (c.limit > 0) {
      // Max is the page count, rounded up and taken from the limit asked for, not from the 100
      // used to page: limit 10 gives 162 / 10 = 16, and limit 500 gives 652 / 500 = 1.
      EXPECT_EQ(out.Max, (153 + c.limit - 1) / c.limit);
    }
  }
  // Caller's where-clauses count and page together; no page record means p 1, limit 10.
  sql::ListQuery<TicketInfo, Page> lq{.query = TicketList().Where("a.ticket_title = ?", "bulk"),
                                      .order = "a.ticket_id ASC"};
  Page out;
  ASSERT_TRUE(sql::RunList(lq, out, false).ok());
  EXPECT_EQ(out.Count, 150);
  EXPECT_EQ(out.P, 1);
  EXPECT_EQ(out.Limit, 10);
  ASSERT_EQ(lq.rows.size(), 10u);
  // Tickets 1 to 3 come from the seed under other titles, so the first bulk ticket has id 4.
  EXPECT_EQ(lq.rows[0].Ticket.TicketId, 4u);
  auto parsed = json::Parse(out.Rows.text);
  ASSERT_TRUE(parsed.status.ok());
  EXPECT_EQ(parsed.value.as_array().size(), 10u);
}

// An OR as parts: rows matching several parts count once and page once, in key order, on every
// page (the parts' counts and pages are combined by the database).
TEST_P(SqlStoreTest, CountAnyAndPageAnyMatchTheOr) {
  MigrateAll();
  std::vector<uint32_t> want;
  for (int i = 1; i <= 60; ++i) {
    // Multiples of 5 get the other scope and must be left out by base. Multiples of 3 match the
    // phone part and multiples of 4 the qq part, so user 12 matches two parts and must still count
    // once.
    Users u{.Scope = i % 5 == 0 ? ScopeSysUser : ScopeNormalUser,
            .PhoneNumber = (i % 3 == 0 ? "13" : "15") + std::to_string(100 + i),
            .Qq = (i % 4 == 0 ? "13" : "99") + std::to_string(100 + i)};
    ASSERT_TRUE(db_.Insert(u).ok());
    // This leaves 25 ids: 30 of the numbers 1 to 60 divide by 3 or 4, six of those also divide by
    // 5 and drop out, and uid 7 joins through the third part.
    if (i % 5 != 0 && (i % 3 == 0 || i % 4 == 0 || u.Uid == 7)) want.push_back(u.Uid);
  }
  // Sorting through reverse iterators puts the largest id first, the order in which PageAny must
  // return them.
  std::sort(want.rbegin(), want.rend());
  // The scope condition stands in base, so it has to hold for a row whichever part matches it.
  auto base = db_.Table("users", "a").Where("a.scope = ?", int(ScopeNormalUser));
  auto arg = [](const auto& v) { return sql::detail::MakeArg(v); };
  // A number beginning with 13 is found as a text range, from "13" up to but not including "14".
  // User 7 has phone 15107 and qq 99107, so only the third part finds it.
  const std::vector<sql::OrPart> parts = {
      {"a.phone_number >= ? and a.phone_number < ?", {arg("13"), arg("14")}},
      {"a.qq >= ? and a.qq < ?", {arg("13"), arg("14")}},
      {"a.uid = ?", {arg(7)}},
  };
  auto n = sql::CountAny(base, parts);
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(n.value, int64_t(want.size()));
  struct Case {
    int64_t p, size, offset, limit;  // the page asked for, and the slice of `want` it must be
  };
  // With 25 matches, page 4 of size 7 holds the 4 left after 21, and page 9 starts at 56 and is
  // empty. Page 0 counts as 1, size 0 as 10, and size 500 is cut to 100.
  for (Case c : {Case{1, 7, 0, 7}, Case{2, 7, 7, 7}, Case{3, 7, 14, 7}, Case{4, 7, 21, 7}, Case{0, 0, 0, 10},
                 Case{1, 500, 0, 100}, Case{9, 7, 56, 7}}) {
    std::vector<uint32_t> ids;
    ASSERT_TRUE(sql::PageAny(base, parts, "a.uid", c.p, c.size, ids).ok());
    std::vector<uint32_t> slice;
    // Stops at the end of want as well as at the limit, so short and empty pages are expected as
    // such.
    for (int64_t i = c.offset; i < int64_t(want.size()) && i < c.offset + c.limit; ++i) slice.push_back(want[size_t(i)]);
    EXPECT_EQ(ids, slice) << "page " << c.p << " of " << c.size;
  }
}

TEST_P(SqlStoreTest, JsonColumnsRoundTrip) {
  MigrateAll();
  Managers m{.Uid = 1, .Username = "u"};
  m.UiSettings = UiSettings{.Stats = {"a", "b"}, .MenuFold = true};
  ASSERT_TRUE(db_.Insert(m).ok());
  Apps app{.AppName = "customer", .Setting = json::Raw{R"({"k":[1,2]})"}};
  ASSERT_TRUE(db_.Insert(app).ok());
  DialogRecords rec{.DialogId = "d", .SessionId = "s"};  // start_user is NOT NULL: empty is kept as null
  // The insert in the message runs only if the first one failed, because gtest evaluates the
  // streamed text on failure alone. A passing run therefore adds one row.
  ASSERT_TRUE(db_.Insert(rec).ok()) << db_.Insert(rec).message();

  Managers mb;
  Apps ab;
  DialogRecords rb;
  ASSERT_TRUE(db_.Model<Managers>().First(mb).value);
  ASSERT_TRUE(db_.Model<Apps>().First(ab).value);
  ASSERT_TRUE(db_.Model<DialogRecords>().First(rb).value);
  ASSERT_TRUE(mb.UiSettings.has_value());
  EXPECT_EQ(mb.UiSettings->Stats, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(mb.UiSettings->MenuFold);
  // Parsed before it is checked, so this case does not depend on how the backend spaces the text.
  auto setting = json::Parse(ab.Setting.text);
  ASSERT_TRUE(setting.status.ok()) << ab.Setting.text;
  EXPECT_EQ(setting.value.at("k").as_array().size(), 2u);
  EXPECT_TRUE(rb.StartUser.empty());
  EXPECT_TRUE(rb.DialogMsg.empty());
  EXPECT_EQ(rb.VisitorView, "pc");
}

// JSON columns are sent verbatim, so they are read in wire form whoever wrote them (MySQL gives its
// json type back re-formatted; an older build or a tool may have written any form).
TEST_P(SqlStoreTest, JsonColumnsReadInWireForm) {
  MigrateAll();
  struct Case {
    const char* stored;
    const char* read;
  };
  for (const Case& c : {Case{R"({"k": [1, 2], "s": "a b"})", R"({"k":[1,2],"s":"a b"})"},
                        Case{R"({"t":"<b>&"})", R"({"t":"\u003cb\u003e\u0026"})"},
                        Case{"{\"n\":\"\xE2\x80\xA8\"}", R"({"n":"\u2028"})"},
                        Case{R"({"q":"say \"hi\" "})", R"({"q":"say \"hi\" "})"},
                        Case{"null", ""}}) {
    // Emptied for each form, so the First below can only find the row inserted in this round.
    ASSERT_TRUE(db_.Exec("DELETE FROM " + db_.TableName("apps")).status.ok());
    // Plain SQL puts the stored form into the column as given, without the record code in between,
    // so the check below is about reading alone.
    auto ins = db_.Exec("INSERT INTO " + db_.TableName("apps") + " (app_name, introduce, setting) VALUES (?, ?, ?)",
                        "k", "", c.stored);
    ASSERT_TRUE(ins.status.ok()) << c.stored << ": " << ins.status.message();
    Apps a;
    ASSERT_TRUE(db_.Model<Apps>().First(a).value);
    EXPECT_EQ(a.Setting.text, c.read) << c.stored;
  }
}

TEST_P(SqlStoreTest, ManyThreadsShareTheStore) {
  MigrateAll();
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Users u{.Nickname = "n" + std::to_string(t)};
        if (!db_.Insert(u).ok()) ++failures;
        Users back;
        // Reads back by the id just written; a thread that was given another thread's id would
        // find the wrong nickname.
        if (!db_.Model<Users>().Where("uid = ?", u.Uid).First(back).value || back.Nickname != u.Nickname) ++failures;
        auto st = db_.Transaction([&](sql::Db& tx) {
          Users x{.Nickname = "tx"};
          return tx.Insert(x);
        });
        if (!st.ok()) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads run 25 rounds with two inserts each, one plain and one in a transaction: 8 * 25 * 2
  // = 400.
  EXPECT_EQ(db_.Model<Users>().Count().value, 400);
}

TEST_P(SqlStoreTest, InsertManyIsAllOrNothing) {
  MigrateAll();
  std::vector<Roles> ok{Roles{.Role = "a"}, Roles{.Role = "b"}};
  ASSERT_TRUE(db_.InsertMany(ok).ok());
  // Each record gets its own id written back, in the order of the vector.
  EXPECT_EQ(ok[1].RoleId, ok[0].RoleId + 1);
  // "c" is new but "a" is taken, so the second insert fails after the first has worked. The count
  // of 2 below shows that "c" did not stay.
  std::vector<Roles> bad{Roles{.Role = "c"}, Roles{.Role = "a"}};
  EXPECT_FALSE(db_.InsertMany(bad).ok());
  EXPECT_EQ(db_.Model<Roles>().Count().value, 2);
}

// Limits and offsets are bound like every value: the pages of a list share their prepared statement
// (a value in the text would make one per page and fill the statement cache).
TEST_P(SqlStoreTest, PagesOfAListSharePreparedStatements) {
  if (GetParam() != Backend::MySQL) GTEST_SKIP() << "counts the server's prepared statements";
  MigrateAll();
  auto o = testing::MySQLFromEnv(testing::SuiteDatabase());
  o.maxOpen = 1;  // one connection: the session counter sees every statement
  auto one = sql::OpenMySQL(o);
  ASSERT_TRUE(one.status.ok()) << one.status.message();
  sql::Db db(one.value, prefix_);
  // Reads how many statements this session has prepared so far; -1 marks a reading that failed.
  auto prepared = [&] {
    auto r = one.value->Query("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'", {});
    return r.status.ok() && !r.value.rows.empty() ? r.value.rows[0][1].AsInt() : -1;
  };
  struct Case {
    int64_t p, limit;
  };
  std::vector<Users> rows;
  // This result is dropped: a prepare that the status query itself needs is then done before the
  // baseline is read.
  prepared();
  const int64_t before = prepared();
  // The offsets are 0, 10, 20, 60 and 300 with limits of 10, 20 and 50, so numbers written into
  // the text would make five statements instead of two.
  for (Case c : {Case{1, 10}, Case{2, 10}, Case{3, 10}, Case{4, 20}, Case{7, 50}})
    ASSERT_TRUE(db.Model<Users>().Where("uid > ?", 0).Scopes(sql::Paginate(c.p, c.limit)).Find(rows).ok());
  EXPECT_EQ(prepared() - before, 2);  // the first page (no OFFSET) and all the others
  one.value->Close();
}

// The write-ahead log reaches the database file without a writer doing it: well past the
// checkpoint threshold, but far below the size at which a writer would copy the log itself.
TEST(SqliteStore, LogIsCopiedIntoTheFileOffTheWritersThread) {
  auto dir = std::filesystem::temp_directory_path() / ("kiv-wal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "kiv.db";
  {
    auto r = sql::OpenSqlite({.path = file.string()});
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    sql::Db db(r.value, "");
    ASSERT_TRUE(db.Exec("CREATE TABLE blobs (id INTEGER PRIMARY KEY, body TEXT)").ok());
    // Taken once the table exists, so the growth measured below comes from the rows.
    const auto start = std::filesystem::file_size(file);
    const std::string body(3000, 'x');
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(db.Exec("INSERT INTO blobs (body) VALUES (?)", body).ok());
    // ~6 MB were committed (1,500 pages): the log is copied once it passes 1,000 pages.
    uintmax_t size = start;
    // Polls for up to 10s, 200 waits of 50ms, because the copying runs beside this thread and may
    // finish after the last insert has returned.
    for (int i = 0; i < 200 && size < start + 4'000'000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      size = std::filesystem::file_size(file);
    }
    // 4 MB of the roughly 6 MB is enough, since rows committed after the last copy may still be in
    // the log alone.
    EXPECT_GE(size, start + 4'000'000);
    // A reader sees committed rows whether they are in the file or still in the log, so the count
    // must be complete either way.
    EXPECT_EQ(db.Raw("SELECT count(*) FROM blobs").value.rows[0][0].AsInt(), 2000);
    // Has to come after the size check: SQLite copies the log into the file when the last
    // connection closes, which would hide that no copy was made before.
    r.value->Close();
  }
  std::filesystem::remove_all(dir);
}

// MaxOpen bounds the connections out at once; 0 leaves them unlimited.
TEST(MySQLPool, MaxOpenBoundsConnectionsZeroIsUnlimited) {
  if (!testing::HaveMySQL()) GTEST_SKIP() << "KIV_TEST_MYSQL_* not set";
  auto o = testing::MySQLFromEnv(testing::Env("KIV_TEST_MYSQL_DATABASE") ? testing::Env("KIV_TEST_MYSQL_DATABASE") : "");
  o.maxOpen = 2;
  auto limited = sql::OpenMySQL(o);
  ASSERT_TRUE(limited.status.ok()) << limited.status.message();
  // An open transaction holds its connection, so these two use up the limit of 2.
  auto t1 = limited.value->Begin();
  auto t2 = limited.value->Begin();
  ASSERT_TRUE(t1.status.ok() && t2.status.ok());
  // Runs on a thread of its own because the query blocks until a connection comes back, and this
  // thread has to commit t1 to return one.
  auto third = std::async(std::launch::async, [&] { return limited.value->Query("SELECT 1", {}).status.ok(); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);  // waits for a connection
  // Gives back one connection, which lets the waiting query finish; without this commit the get()
  // below would not return.
  ASSERT_TRUE(t1.value->Commit().ok());
  EXPECT_TRUE(third.get());
  ASSERT_TRUE(t2.value->Commit().ok());
  limited.value->Close();

  o.maxOpen = 0;
  auto open = sql::OpenMySQL(o);
  ASSERT_TRUE(open.status.ok());
  std::vector<std::unique_ptr<sql::Tx>> txs;
  // 12 transactions stay open together and the query after them needs a 13th connection, so a pool
  // that took 0 as some small limit would block here.
  for (int i = 0; i < 12; ++i) {
    auto t = open.value->Begin();
    ASSERT_TRUE(t.status.ok()) << t.status.message();
    txs.push_back(std::move(t.value));
  }
  auto r = open.value->Query("SELECT 1", {});
  EXPECT_TRUE(r.status.ok());
  for (auto& t : txs) (void)t->Rollback();
  open.value->Close();
}

// Connections older than MaxLifetime are not reused; at most Idle connections are kept idle.
TEST(MySQLPool, LifetimeAndIdleLimits) {
  if (!testing::HaveMySQL()) GTEST_SKIP() << "KIV_TEST_MYSQL_* not set";
  auto base = testing::MySQLFromEnv(testing::Env("KIV_TEST_MYSQL_DATABASE") ? testing::Env("KIV_TEST_MYSQL_DATABASE") : "");
  struct Case {
    const char* name;
    int idle;
    // pause lies between the two queries. 120ms outlasts the 50ms lifetime of the expired case;
    // with a lifetime of one hour only the idle limit matters.
    std::chrono::milliseconds lifetime, pause;
    bool sameConnection;
  };
  for (const Case& c : {Case{"reused", 2, std::chrono::hours(1), {}, true},
                        Case{"expired", 2, std::chrono::milliseconds(50), std::chrono::milliseconds(120), false},
                        Case{"no idle kept", 0, std::chrono::hours(1), {}, false}}) {
    auto o = base;
    o.maxIdle = c.idle;
    o.maxLifetime = c.lifetime;
    auto store = sql::OpenMySQL(o);
    ASSERT_TRUE(store.status.ok());
    // CONNECTION_ID() identifies the connection on the server, so equal ids mean that the pool
    // handed out the same one again.
    auto first = store.value->Query("SELECT CONNECTION_ID()", {});
    std::this_thread::sleep_for(c.pause);
    auto second = store.value->Query("SELECT CONNECTION_ID()", {});
    ASSERT_TRUE(first.status.ok() && second.status.ok());
    // With maxIdle 0 the first connection is not kept once its query ends, so the ids differ even
    // without a pause.
    EXPECT_EQ(first.value.rows[0][0].AsUint() == second.value.rows[0][0].AsUint(), c.sameConnection) << c.name;
    store.value->Close();
  }
}

// An idle connection the server closed (wait_timeout, a restart) is not handed out again.
TEST(MySQLPool, IdleConnectionClosedByTheServerIsReplaced) {
  if (!testing::HaveMySQL()) GTEST_SKIP() << "KIV_TEST_MYSQL_* not set";
  auto o = testing::MySQLFromEnv(testing::Env("KIV_TEST_MYSQL_DATABASE") ? testing::Env("KIV_TEST_MYSQL_DATABASE") : "");
  // One connection has to stay idle for this case to mean something: with none kept, the second
  // query would open a new one anyway.
  o.maxIdle = 1;
  auto store = sql::OpenMySQL(o);
  // A second store with a pool of its own, so the KILL comes from another connection than the one
  // it ends.
  auto admin = sql::OpenMySQL(o);
  ASSERT_TRUE(store.status.ok() && admin.status.ok());
  auto id = store.value->Query("SELECT CONNECTION_ID()", {});
  ASSERT_TRUE(id.status.ok());
  // The id is a number the server just gave us.
  ASSERT_TRUE(admin.value->Exec("KILL " + std::to_string(id.value.rows[0][0].AsUint()), {}).status.ok());
  // Gives the server time to close the connection, so the next query meets one that died while
  // idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto again = store.value->Query("SELECT CONNECTION_ID()", {});
  // The caller must not notice the loss: the query succeeds, and only the new connection id shows
  // that the old one was replaced.
  ASSERT_TRUE(again.status.ok()) << again.status.message();
  EXPECT_NE(again.value.rows[0][0].AsUint(), id.value.rows[0][0].AsUint());
  store.value->Close();
  admin.value->Close();
}

// Name gives the suffix of each test, SQLite or MariaDB. CompositeTest needs a line of its own
// because gtest instantiates each suite separately, even one derived from another fixture.
INSTANTIATE_TEST_SUITE_P(Backends, SqlStoreTest, ::testing::Values(Backend::SQLite, Backend::MySQL), Name);
INSTANTIATE_TEST_SUITE_P(Backends, CompositeTest, ::testing::Values(Backend::SQLite, Backend::MySQL), Name);

}  // namespace
}  // namespace kiv
