// The table records against their column descriptions, the DDL of both dialects, and the JSON keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/sql/schema.h"
#include "tables/composite.h"
#include "tables/records.h"

namespace kiv::tables {
namespace {

// The record's column fields, in order, must be exactly the table's columns, in order.
template <class T>
void ExpectRecordMatchesTable() {
  // Collects the record's column names through the JSON field visitor. Fields with an empty column
  // name are skipped: they exist in the JSON but not in the table, so they must not shift the
  // comparison.
  std::vector<std::string> fields;
  json::ForEachFieldType<T>([&](const json::FieldInfo& f, auto) {
    if (!f.column.empty()) fields.emplace_back(f.column);
  });
  std::vector<std::string> columns;
  for (const auto& c : T::Def().columns) columns.emplace_back(c.name);
  // Compares whole vectors, so a column that is missing, extra or merely out of order fails, and
  // the table name is printed with the failure.
  EXPECT_EQ(fields, columns) << T::kTable;
  EXPECT_EQ(T::Def().name, T::kTable);
  // The next line dereferences the primary column, so this check has to be fatal. It leaves just
  // this helper; the calling test goes on with its next record.
  ASSERT_NE(T::Def().Primary(), nullptr) << T::kTable;
  EXPECT_TRUE(T::Def().Primary()->autoIncrement()) << T::kTable;
  for (const auto& ix : T::Def().indexes) {
    // The leading column is what gets looked up. For "a,b" find gives 1 and substr gives "a"; for
    // a single column find gives npos and substr returns the whole text.
    for (std::string_view c : {ix.columns.substr(0, ix.columns.find(','))})
      EXPECT_NE(T::Def().Column(c), nullptr) << T::kTable << "." << ix.name;
  }
}

TEST(Tables, RecordsMatchTheirTablesInCreationOrder) {
  ExpectRecordMatchesTable<Apps>();
  ExpectRecordMatchesTable<Channels>();
  ExpectRecordMatchesTable<Resources>();
  ExpectRecordMatchesTable<ChannelsBtns>();
  ExpectRecordMatchesTable<Managers>();
  ExpectRecordMatchesTable<Robots>();
  ExpectRecordMatchesTable<Events>();
  ExpectRecordMatchesTable<Users>();
  ExpectRecordMatchesTable<Tickets>();
  ExpectRecordMatchesTable<TicketsEvents>();
  ExpectRecordMatchesTable<DialogRecords>();
  ExpectRecordMatchesTable<Scripts>();
  ExpectRecordMatchesTable<ScriptsMsgs>();
  ExpectRecordMatchesTable<Contacts>();
  ExpectRecordMatchesTable<ContactsActivities>();
  ExpectRecordMatchesTable<Statistics>();
  ExpectRecordMatchesTable<Roles>();
  ExpectRecordMatchesTable<RolesApps>();
  ExpectRecordMatchesTable<RolesUsers>();
  ExpectRecordMatchesTable<UsersOpenids>();
  // The list below is compared as a whole, so a new table needs an entry here at the same position
  // it takes in AllTables(), besides its own call above.
  std::vector<std::string> order;
  for (const auto* t : AllTables()) order.emplace_back(t->name);
  EXPECT_EQ(order, (std::vector<std::string>{"apps", "channels", "resources", "channels_btns", "managers", "robots",
                                             "events", "users", "tickets", "tickets_events", "dialog_records",
                                             "scripts", "scripts_msgs", "contacts", "contacts_activities",
                                             "statistics", "roles", "roles_apps", "roles_users", "users_openids"}));
}

TEST(Tables, DdlForBothDialects) {
  using sql::Dialect;
  // The prefix goes on the table name alone. The key keeps its bare name, because MySQL key names
  // belong to their table.
  std::string my = sql::CreateTableDdl(Dialect::MySQL, RolesUsers::Def(), "kiv_");
  EXPECT_EQ(my,
            "CREATE TABLE `kiv_roles_users` (`role_user_id` int unsigned NOT NULL AUTO_INCREMENT, `role_id` int "
            "unsigned NOT NULL, `uid` int unsigned NOT NULL, PRIMARY KEY (`role_user_id`), UNIQUE KEY `uruIndex` "
            "(`role_id`,`uid`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  // These look for fragments instead of the whole statement: a quoted text default, a JSON column
  // with a comment, a plain key and a unique one.
  std::string robots = sql::CreateTableDdl(Dialect::MySQL, Robots::Def(), "kiv_");
  EXPECT_NE(robots.find("`language` varchar(128) NOT NULL DEFAULT '中文' COMMENT '机器人语言'"), std::string::npos);
  EXPECT_NE(robots.find("`knowledge` json DEFAULT NULL COMMENT '知识库'"), std::string::npos);
  EXPECT_NE(robots.find("KEY `ru_index` (`uid`)"), std::string::npos);
  EXPECT_NE(sql::CreateTableDdl(Dialect::MySQL, Roles::Def(), "kiv_").find("UNIQUE KEY `role` (`role`)"),
            std::string::npos);

  // The unique key is absent from the SQLite table statement and comes from CreateIndexDdl
  // instead, so both calls are needed to get the same constraint as on MySQL.
  std::string lite = sql::CreateTableDdl(Dialect::SQLite, RolesUsers::Def(), "kiv_");
  EXPECT_EQ(lite,
            "CREATE TABLE \"kiv_roles_users\" (\"role_user_id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"role_id\" "
            "INTEGER NOT NULL, \"uid\" INTEGER NOT NULL)");
  auto idx = sql::CreateIndexDdl(Dialect::SQLite, RolesUsers::Def(), "kiv_");
  ASSERT_EQ(idx.size(), 1u);
  // SQLite index names share one namespace across the database, so the name carries the prefixed
  // table name in front of uruIndex.
  EXPECT_EQ(idx[0], "CREATE UNIQUE INDEX \"kiv_roles_users_uruIndex\" ON \"kiv_roles_users\" (\"role_id\",\"uid\")");
  // A NOT NULL column added to a table with rows needs a value on SQLite.
  EXPECT_EQ(sql::ColumnDdl(Dialect::SQLite, *Users::Def().Column("avatar_rid"), true),
            "\"avatar_rid\" INTEGER NOT NULL DEFAULT 0");
}

TEST(Tables, JsonKeys) {
  Managers m;
  m.ManagerId = 1;
  m.Password = "secret-hash";
  m.Salt = "salt";
  // An exact match of the whole object: password and salt are set above, so their absence here
  // shows that encoding drops them even when filled.
  EXPECT_EQ(json::Encode(m), R"({"managerId":1,"uid":0,"username":"","roleId":0})");
  EXPECT_EQ(json::Encode(Roles{}), "{}");  // every key omitted when empty
  EXPECT_EQ(json::Encode(Apps{}), "{}");
  DialogRecords d;
  std::string dt = json::Encode(d);
  EXPECT_TRUE(dt.starts_with(R"({"dialogRecordID":0,)")) << dt;
  EXPECT_NE(dt.find(R"("startUser":null)"), std::string::npos);
  EXPECT_EQ(dt.find("HasFindVisitorUid"), std::string::npos);
  Robots r;
  r.ScriptIds = "1,2";
  // The JSON key differs from the member name: ScriptIds is written as "scripts".
  EXPECT_NE(json::Encode(r).find(R"("scripts":"1,2")"), std::string::npos);
  Scripts s;
  EXPECT_NE(json::Encode(s).find(R"("createdAt":null,"updatedAt":null)"), std::string::npos);
  UsersOpenids o;
  o.Password = "p";
  o.Mobile = "m";
  // Searches for the quoted value, not the key, so the password would be found under whatever key
  // it was written.
  EXPECT_EQ(json::Encode(o).find("\"p\""), std::string::npos);

  // The password can never be set from request JSON either.
  Managers in;
  // Decoding succeeds although the object has password and salt keys; they are passed over without
  // an error and the members keep their empty defaults.
  ASSERT_TRUE(json::Decode(R"({"username":"a","password":"x","salt":"y"})", in).ok());
  EXPECT_EQ(in.Username, "a");
  EXPECT_EQ(in.Password, "");
  EXPECT_EQ(in.Salt, "");
}

TEST(Tables, CompositeKeysAreWrittenOnceFromTheTopMember) {
  TicketInfo t;
  // Ticket and user both have a creation time. The values 1000 and 111 differ so that the text
  // shows whose "createdAt" was written.
  t.Ticket.TicketId = 5;
  t.Ticket.CreatedAt = 1000;
  t.User.User.Uid = 9;
  t.User.User.CreatedAt = 111;
  t.User.User.Nickname = "创建者";
  std::string text = json::Encode(t);
  EXPECT_NE(text.find(R"("createdAt":1000)"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"("createdAt":111)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("uid":9)"), std::string::npos) << text;  // not a ticket key: the user's
  EXPECT_EQ(text.find("\"avatar\":"), std::string::npos);  // absent and omitted

  RobotRes rr;
  EXPECT_NE(json::Encode(rr).find(R"("user":null)"), std::string::npos);
  ChannelCustomers cc;
  cc.CustomerUids = {"1", "4"};
  std::string c = json::Encode(cc);
  // The closing "]}" in the pattern pins channelCustomers as the last key, directly after a null
  // icon.
  EXPECT_NE(c.find(R"("icon":null,"channelCustomers":["1","4"]})"), std::string::npos) << c;
}

}  // namespace
}  // namespace kiv::tables
