// The SQL side of every table column: type, nullability, default, keys and indexes.
#include "tables/records.h"

namespace kiv::tables {

namespace {

using sql::ColumnDef;
using sql::IndexDef;
using sql::TableDef;
// A row's flags are an OR of these masks. A flag field of 0 leaves the column nullable, so readers
// must expect NULL there.
constexpr unsigned NN = sql::NotNull;
// PK already contains the not-null bit, so key columns never add NN. Every table below opens with
// exactly one PK column, and pairs that must not repeat are guarded by a separate index instead of
// a composite primary key.
constexpr unsigned PK = sql::NotNull | sql::PrimaryKey | sql::AutoIncrement;
// The four columns that use UQ (app_name, username, event, role) default to an empty string, which
// a unique key treats as an ordinary value: one row may hold it, and a second insert that leaves
// the column out collides.
constexpr unsigned UQ = sql::UniqueColumn;
// Each column flagged CA here is also NN and has no default, so a value has to arrive with the
// insert; MySQL in strict mode refuses a row without it.
constexpr unsigned CA = sql::CreatedAt;
// Used by scripts.updated_at alone, which also has a default of 0, so the column has a value even
// when an insert omits it.
constexpr unsigned UA = sql::UpdatedAt;

// Entries are positional: name, SQL type, flags, default, and an optional note. The default is raw
// SQL text, so an empty string needs its own single quotes inside the C++ literal. introduce goes
// without one, as MySQL accepts no literal default for TEXT, and every insert must therefore
// supply it.
constexpr ColumnDef kApps[] = {
    {"app_id", "int(10) unsigned", PK},
    {"app_name", "varchar(32)", NN | UQ, "''"},
    {"name", "varchar(32)", NN, "''"},
    {"icon", "varchar(255)", NN, "''"},
    {"introduce", "text", NN},
    {"setting", "json", 0},
};

// The default of i18n_config is the bare keyword NULL; inside single quotes it would be a
// four-letter string. For a nullable column this equals giving no default, so all three json
// columns start out as NULL.
constexpr ColumnDef kChannels[] = {
    {"channel_id", "int(10) unsigned", PK},
    {"sid", "varchar(64)", NN, "''"},
    {"name", "varchar(128)", NN, "''"},
    {"introduce", "varchar(255)", NN, "''"},
    {"icon_rid", "int(11)", NN},
    {"priority", "int", NN, "1"},
    {"manager_id", "int", NN, "0"},
    {"customers", "json", 0},
    {"ui_config", "json", 0},
    {"i18n_config", "json", 0, "NULL"},
};
// Index entries are positional too: index name, unique or not, and the key columns in order,
// joined by commas without spaces.
constexpr IndexDef kChannelsIdx[] = {{"sidIndex", false, "sid"}};

// The default of scenes shows the quoting rule with a real value: the single quotes belong to the
// SQL, so a row that omits the column stores the word avatar without them.
constexpr ColumnDef kResources[] = {
    {"resource_id", "int unsigned", PK},
    {"scenes", "varchar(12)", NN, "'avatar'"},
    {"mime_type", "varchar(128)", NN, "''"},
    {"path", "varchar(255)", NN, "''"},
    {"ext_data", "json", 0},
    {"created_at", "int", NN | CA},
};
constexpr IndexDef kResourcesIdx[] = {{"scenes", false, "scenes"}};

// channel_id and btn_target have neither a default nor a nullable flag, so a button cannot be
// inserted without naming both.
constexpr ColumnDef kChannelsBtns[] = {
    {"btn_id", "int unsigned", PK},
    {"channel_id", "int unsigned", NN},
    {"btn_name", "varchar(32)", NN, "''"},
    {"btn_url", "varchar(512)", NN, "''"},
    {"btn_target", "int unsigned", NN},
};

// password and salt hold text of at most 128 and 32 characters. Check these widths before changing
// how either is produced, as a longer value is refused in strict mode and cut short otherwise.
constexpr ColumnDef kManagers[] = {
    {"manager_id", "int unsigned", PK},
    {"uid", "int unsigned", NN},
    {"username", "varchar(16)", NN | UQ, "''"},
    {"password", "varchar(128)", NN, "''"},
    {"salt", "varchar(32)", NN, "''"},
    {"role_id", "int unsigned", NN, "0"},
    {"ui_settings", "json", 0},
};
constexpr IndexDef kManagersIdx[] = {{"uidIndex", false, "uid"}};

// The notes, used only in this table, say "robot language" and "knowledge base". The default
// language is non-ASCII text, so this source must stay UTF-8. Changing a default affects later
// inserts only; rows already stored keep their value.
constexpr ColumnDef kRobots[] = {
    {"robot_id", "int unsigned", PK},
    {"channel_ids", "varchar(128)", NN, "''"},
    {"language", "varchar(128)", NN, "'中文'", "机器人语言"},
    {"status", "tinyint unsigned", NN, "1"},
    {"uid", "int unsigned", NN},
    {"script_ids", "varchar(128)", NN, "''"},
    {"knowledge", "json", 0, "NULL", "知识库"},
};
// A B-tree index on the channel_ids text helps with equality and prefix matches. A search for
// something in the middle of the string cannot seek in it.
constexpr IndexDef kRobotsIdx[] = {{"channel_ids", false, "channel_ids"}, {"ru_index", false, "uid"}};

constexpr ColumnDef kEvents[] = {
    {"event_id", "int unsigned", PK},
    {"event", "varchar(16)", NN | UQ, "''"},
    {"event_name", "varchar(128)", NN, "''"},
    {"event_type", "tinyint", NN, "2"},
    {"trigger_keywords", "varchar(128)", NN, "''"},
    {"remarks", "varchar(255)", NN, "''"},
};

// scope is nullable although its default is 1: omitting it stores 1, but an explicit NULL stays
// NULL, and a condition such as scope = 1 skips that row. created_at is not flagged CA here and
// falls back to 0 when omitted.
constexpr ColumnDef kUsers[] = {
    {"uid", "int unsigned", PK},
    {"scope", "tinyint(4)", 0, "1"},
    {"business_uid", "varchar(64)", 0, "''"},
    {"nickname", "varchar(128)", NN, "''"},
    {"real_name", "varchar(64)", NN, "''"},
    {"phone_number", "varchar(11)", NN, "''"},
    {"email", "varchar(64)", NN, "''"},
    {"qq", "varchar(16)", NN, "''"},
    {"wx", "varchar(32)", NN, "''"},
    {"avatar_rid", "int unsigned", NN},
    {"gender", "tinyint", 0, "1"},
    {"channel_id", "int", NN, "0"},
    {"remarks", "varchar(255)", NN, "''"},
    {"created_at", "int", NN, "0"},
};
// A composite index also serves searches on its leading columns, so column order matters:
// qq_scope_phone can seek by qq, or by qq and scope, but not by phone_number. Example for the last
// pair: a keyword matches 3 phones and 2 qq numbers, one of them on a user already matched by
// phone; the total is 3 + 1 = 4, and the phone stored in the qq index lets that overlap be
// excluded without reading the row.
constexpr IndexDef kUsersIdx[] = {
    {"business_uid", false, "business_uid"}, {"phone_number", false, "phone_number"},
    {"email", false, "email"},               {"qq", false, "qq"},
    {"wx", false, "wx"},                     {"channel_id", false, "channel_id"},
    {"created_at", false, "created_at"},
    // Added later: the user list searches these for normal users; with the scope in the index the
    // count and the page's ids need no row.
    {"phone_scope", false, "phone_number,scope"}, {"email_scope", false, "email,scope"},
    {"qq_scope", false, "qq,scope"},             {"wx_scope", false, "wx,scope"},
    // Added later: the list counts the keyword's qq (wx) matches that its phone (e-mail) match has not
    // counted already, from the index alone.
    {"qq_scope_phone", false, "qq,scope,phone_number"}, {"wx_scope_email", false, "wx,scope,email"},
};

// A ticket inserted with the defaults has ticket_status 1, process_status 0, and 0 in accept_uid,
// accepted_at and deadline. Code and indexes that look for tickets not yet accepted rely on that
// 0, so it must not become NULL. assign_role has the same width as roles.role, so any role name
// fits.
constexpr ColumnDef kTickets[] = {
    {"ticket_id", "int unsigned", PK},
    {"ticket_title", "varchar(255)", NN, "''"},
    {"ticket_status", "tinyint unsigned", NN, "1"},
    {"process_status", "tinyint unsigned", NN, "0"},
    {"create_uid", "int unsigned", NN},
    {"source", "tinyint unsigned", NN},
    {"source_data", "varchar(255)", NN, "''"},
    {"ticket_data", "varchar(255)", NN, "''"},
    {"relation_type", "tinyint unsigned", NN, "0"},
    {"relation_data", "json", 0},
    {"assign_uid", "int unsigned", NN},
    {"assign_role", "varchar(16)", NN, "''"},
    {"accept_uid", "int unsigned", NN, "0"},
    {"accepted_at", "int unsigned", NN, "0"},
    {"deadline", "int unsigned", NN, "0"},
    {"created_ymd", "int unsigned", NN},
    {"created_at", "int unsigned", NN | CA},
    {"last_rid", "int unsigned", NN, "0"},
};
// In the role and uid indexes, equality on all three columns leaves the entries in ticket_id order
// under InnoDB, so a backward read yields the newest first without a sort. With status_deadline,
// the status is fixed and the deadline is a range; a range open at the bottom also covers tickets
// whose deadline is still the default 0, so a query must exclude those itself if it does not want
// them.
constexpr IndexDef kTicketsIdx[] = {
    {"create_uid", false, "create_uid"}, {"assign_uid", false, "assign_uid"},
    {"assign_role", false, "assign_role"}, {"accept_uid", false, "accept_uid"},
    {"deadline", false, "deadline"},     {"create_day", false, "created_ymd"},
    // Added later: the console's lists by status count and page without reading the rows.
    {"status_accept", false, "ticket_status,accept_uid"},
    {"status_deadline", false, "ticket_status,deadline"},
    // Added later: the waiting list reads the tickets of one role, and of one agent, open and not
    // accepted, newest first, from one index each.
    {"role_status_accept", false, "assign_role,ticket_status,accept_uid"},
    {"uid_status_accept", false, "assign_uid,ticket_status,accept_uid"},
};

// Only event_type and event_data have defaults; the ticket, the processing user and the time must
// come with each insert.
constexpr ColumnDef kTicketsEvents[] = {
    {"ticket_event_id", "int unsigned", PK},
    {"ticket_id", "int unsigned", NN},
    {"event_type", "tinyint unsigned", NN, "0"},
    {"event_data", "varchar(255)", NN, "''"},
    {"process_uid", "int unsigned", NN},
    {"process_at", "int unsigned", NN},
};
constexpr IndexDef kTicketsEventsIdx[] = {{"ticket_id", false, "ticket_id"}};

// start_user is the one json column here that is NOT NULL, and it has no default, so a record
// cannot be created without it. The other json columns may be filled in later and read as NULL
// until then. end_at and score are also required at insert, so a dialog still running needs
// explicit placeholder values.
constexpr ColumnDef kDialogRecords[] = {
    {"dialog_record_id", "int unsigned", PK},
    {"uid", "int unsigned", NN, "0"},
    {"visitor_id", "varchar(32)", NN, "''"},
    {"channel_id", "int unsigned", NN},
    {"dialog_id", "varchar(64)", NN, "''"},
    {"session_id", "varchar(32)", NN, "''"},
    {"answering", "int unsigned", NN, "0"},
    {"robot_id", "int unsigned", NN, "0"},
    {"customer_uid", "int unsigned", NN, "0"},
    {"customer_user", "json", 0},
    {"start_user", "json", NN},
    {"dialog_users", "json", 0},
    {"dialog_msg", "json", 0},
    {"assign_logs", "json", 0},
    {"visitor_view", "varchar(12)", 0, "'pc'"},
    {"visitor_region", "json", 0},
    {"business_uid", "varchar(64)", 0, "''"},
    {"business_nickname", "varchar(128)", 0, "''"},
    {"created_ymd", "int unsigned", NN},
    {"start_at", "int unsigned", NN},
    {"end_at", "int unsigned", NN},
    {"score", "tinyint unsigned", NN},
};
// The unique pair lets one dialog_id appear with several session_id values but each combination
// only once. It also serves lookups by dialog_id alone, though not by session_id alone.
constexpr IndexDef kDialogRecordsIdx[] = {
    {"visitor_id", false, "visitor_id"},
    {"dialog_session_id", true, "dialog_id,session_id"},
    {"buid", false, "business_uid"},
    {"created_ymd", false, "created_ymd"},
    {"start_at", false, "start_at"},
};

constexpr ColumnDef kScripts[] = {
    {"script_id", "int unsigned", PK},
    {"bind_event_id", "int unsigned", NN},
    {"data", "json", 0},
    {"created_at", "int unsigned", NN | CA},
    {"updated_at", "int unsigned", NN | UA, "0"},
};

// The time column is create_at in this table, not created_at, and it has no CA flag, so the
// inserting code sets it under that name.
constexpr ColumnDef kScriptsMsgs[] = {
    {"msg_id", "int unsigned", PK},
    {"type", "tinyint unsigned", NN, "1"},
    {"start_at", "int unsigned", NN},
    {"end_at", "int unsigned", NN},
    {"content", "varchar(255)", NN, "''"},
    {"remark", "varchar(128)", NN, "''"},
    {"resource_id", "int unsigned", NN, "0"},
    {"create_at", "int unsigned", NN},
};

// Three user ids are kept apart: contact_uid, create_uid and own_uid. The unique index below
// covers the first and the last, so who created the row plays no part in what counts as a
// duplicate.
constexpr ColumnDef kContacts[] = {
    {"contact_id", "int unsigned", PK},
    {"contact_uid", "int unsigned", NN},
    {"create_uid", "int unsigned", NN},
    {"own_uid", "int unsigned", NN},
    {"is_follow", "tinyint unsigned", NN, "2"},
    {"is_policymakers", "tinyint unsigned", NN, "1"},
    {"positions", "varchar(128)", NN, "''"},
    {"contact_address", "varchar(512)", NN, "''"},
    {"next_contact_time", "int unsigned", NN, "0"},
    {"last_aid", "int unsigned", NN, "0"},
    {"created_at", "int unsigned", NN | CA},
};
// Contact 7 may be held by owners 3 and 4, but only once by each. As that index leads with
// contact_uid, it cannot seek by owner; own_next_contact does, and its entries for one owner are
// already in time order, so a backward read puts those still at the default 0 last.
constexpr IndexDef kContactsIdx[] = {
    {"own_contact_uid", true, "contact_uid,own_uid"},
    {"next_contact_time", false, "next_contact_time"},
    {"created_at", false, "created_at"},
    // Added later: every contact list is one owner's, newest next contact first.
    {"own_next_contact", false, "own_uid,next_contact_time"},
};

constexpr ColumnDef kContactsActivities[] = {
    {"activity_id", "int unsigned", PK},
    {"contact_id", "int unsigned", NN},
    {"activity_type", "tinyint unsigned", NN},
    {"activity_data", "json", 0},
    {"create_uid", "int unsigned", NN},
    {"created_at", "int unsigned", NN | CA},
};
constexpr IndexDef kContactsActivitiesIdx[] = {{"contact_id", false, "contact_id"},
                                               {"created_at", false, "created_at"}};

// Every counter starts at 0, so a row can be created from ymd and created_at alone and its
// counters raised afterwards.
constexpr ColumnDef kStatistics[] = {
    {"stats_id", "int unsigned", PK},
    {"ymd", "int unsigned", NN},
    {"dialog", "int unsigned", NN, "0"},
    {"contact", "int unsigned", NN, "0"},
    {"ticket", "int unsigned", NN, "0"},
    {"ticket_finish", "int unsigned", NN, "0"},
    {"ticket_not_accept", "int unsigned", NN, "0"},
    {"ticket_deadline", "int unsigned", NN, "0"},
    {"activities", "int unsigned", NN, "0"},
    {"telephone_visit", "int unsigned", NN, "0"},
    {"msg_visit", "int unsigned", NN, "0"},
    {"email_visit", "int unsigned", NN, "0"},
    {"meet_visit", "int unsigned", NN, "0"},
    {"act_visit", "int unsigned", NN, "0"},
    {"created_at", "int unsigned", NN | CA},
    {"last_updated_at", "int unsigned", NN, "0"},
};
// This index speeds up lookups by ymd but is not unique, so keeping a single row per ymd is up to
// the code that writes it.
constexpr IndexDef kStatisticsIdx[] = {{"ymd", false, "ymd"}};

constexpr ColumnDef kRoles[] = {
    {"role_id", "int unsigned", PK},
    {"role", "varchar(16)", NN | UQ, "''"},
    {"role_name", "varchar(128)", NN, "''"},
    {"created_at", "int unsigned", NN | CA},
};

constexpr ColumnDef kRolesApps[] = {
    {"role_app_id", "int unsigned", PK},
    {"role_id", "int unsigned", NN},
    {"app_id", "int unsigned", NN},
};
// A role and app pair can be stored once, so granting the same app twice fails on the key instead
// of adding a second row. Finding the apps of a role seeks on the leading role_id.
constexpr IndexDef kRolesAppsIdx[] = {{"rauIndex", true, "role_id,app_id"}};

constexpr ColumnDef kRolesUsers[] = {
    {"role_user_id", "int unsigned", PK},
    {"role_id", "int unsigned", NN},
    {"uid", "int unsigned", NN},
};
// Built like the roles_apps index: it seeks the users of one role, while a search by uid alone
// cannot use the leading column.
constexpr IndexDef kRolesUsersIdx[] = {{"uruIndex", true, "role_id,uid"}};

constexpr ColumnDef kUsersOpenids[] = {
    {"oid", "int unsigned", PK},
    {"uid", "int unsigned", NN},
    {"platform", "varchar(16)", NN, "''"},
    {"app_id", "varchar(64)", NN, "''"},
    {"openid", "varchar(64)", NN, "''"},
    {"unionid", "varchar(64)", NN, "''"},
    {"raw_data", "json", 0},
    {"created_at", "int unsigned", NN | CA},
};
constexpr IndexDef kUsersOpenidsIdx[] = {{"uid", false, "uid"}, {"platform_uindex", true, "platform,unionid"}};

// Each definition ties a table name to its column and index arrays. The compiler does not notice
// another table's index array in the third place, so check the pairing by eye. An empty third
// field means no separate indexes; the PK and UQ flags on the columns still apply.
const TableDef kAppsDef{"apps", kApps, {}};
const TableDef kChannelsDef{"channels", kChannels, kChannelsIdx};
const TableDef kResourcesDef{"resources", kResources, kResourcesIdx};
const TableDef kChannelsBtnsDef{"channels_btns", kChannelsBtns, {}};
const TableDef kManagersDef{"managers", kManagers, kManagersIdx};
const TableDef kRobotsDef{"robots", kRobots, kRobotsIdx};
const TableDef kEventsDef{"events", kEvents, {}};
const TableDef kUsersDef{"users", kUsers, kUsersIdx};
const TableDef kTicketsDef{"tickets", kTickets, kTicketsIdx};
const TableDef kTicketsEventsDef{"tickets_events", kTicketsEvents, kTicketsEventsIdx};
const TableDef kDialogRecordsDef{"dialog_records", kDialogRecords, kDialogRecordsIdx};
const TableDef kScriptsDef{"scripts", kScripts, {}};
const TableDef kScriptsMsgsDef{"scripts_msgs", kScriptsMsgs, {}};
const TableDef kContactsDef{"contacts", kContacts, kContactsIdx};
const TableDef kContactsActivitiesDef{"contacts_activities", kContactsActivities, kContactsActivitiesIdx};
const TableDef kStatisticsDef{"statistics", kStatistics, kStatisticsIdx};
const TableDef kRolesDef{"roles", kRoles, {}};
const TableDef kRolesAppsDef{"roles_apps", kRolesApps, kRolesAppsIdx};
const TableDef kRolesUsersDef{"roles_users", kRolesUsers, kRolesUsersIdx};
const TableDef kUsersOpenidsDef{"users_openids", kUsersOpenids, kUsersOpenidsIdx};

// Creation order of the migration.
const TableDef* const kAll[] = {
    &kAppsDef,     &kChannelsDef,      &kResourcesDef,     &kChannelsBtnsDef,       &kManagersDef,
    &kRobotsDef,   &kEventsDef,        &kUsersDef,         &kTicketsDef,            &kTicketsEventsDef,
    &kDialogRecordsDef, &kScriptsDef,  &kScriptsMsgsDef,   &kContactsDef,           &kContactsActivitiesDef,
    &kStatisticsDef, &kRolesDef,       &kRolesAppsDef,     &kRolesUsersDef,         &kUsersOpenidsDef,
};

}  // namespace

// Each record class returns a reference to the same object that kAll points to, with static
// lifetime, so callers may keep it.
const TableDef& Apps::Def() { return kAppsDef; }
const TableDef& Channels::Def() { return kChannelsDef; }
const TableDef& Resources::Def() { return kResourcesDef; }
const TableDef& ChannelsBtns::Def() { return kChannelsBtnsDef; }
const TableDef& Managers::Def() { return kManagersDef; }
const TableDef& Robots::Def() { return kRobotsDef; }
const TableDef& Events::Def() { return kEventsDef; }
const TableDef& Users::Def() { return kUsersDef; }
const TableDef& Tickets::Def() { return kTicketsDef; }
const TableDef& TicketsEvents::Def() { return kTicketsEventsDef; }
const TableDef& DialogRecords::Def() { return kDialogRecordsDef; }
const TableDef& Scripts::Def() { return kScriptsDef; }
const TableDef& ScriptsMsgs::Def() { return kScriptsMsgsDef; }
const TableDef& Contacts::Def() { return kContactsDef; }
const TableDef& ContactsActivities::Def() { return kContactsActivitiesDef; }
const TableDef& Statistics::Def() { return kStatisticsDef; }
const TableDef& Roles::Def() { return kRolesDef; }
const TableDef& RolesApps::Def() { return kRolesAppsDef; }
const TableDef& RolesUsers::Def() { return kRolesUsersDef; }
const TableDef& UsersOpenids::Def() { return kUsersOpenidsDef; }

// The span views a static array and stays valid for the whole run. A new table needs its entry in
// kAll as well as its Def(); without it the build still succeeds, but code walking this list
// misses the table.
std::span<const TableDef* const> AllTables() { return kAll; }

}  // namespace kiv::tables
