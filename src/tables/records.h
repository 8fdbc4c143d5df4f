/*
 * Describes database rows as plain structs that serve SQL and JSON from one field list. KIV_COLUMN
 * adds a column name to a KIV_FIELD entry, so each entry ties a member to its JSON key and its
 * column; a member left out of the list is neither stored nor sent. Records refer to one another
 * by id, not by pointer, and the joined records in composite.h put related rows together. Each
 * table record offers its name as kTable and its definition through Def(). Enum members start at
 * zero, which for several enums is no named value, so set them before storing.
 */
#pragma once
// The twenty table records. Each lists its fields once (JSON key, column); the SQL side of each
// column (type, nullability, default, keys) is in schema.cpp under the same column name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sql/schema.h"
#include "tables/enums.h"
#include "util/json.h"

// A field that is a column: member, JSON key, column name, further flags.
#define KIV_COLUMN(member, key, column, ...) \
  KIV_FIELD(member, key, ::kiv::json::Column(column) __VA_OPT__(, ) __VA_ARGS__)

namespace kiv::tables {

using json::Raw;  // a JSON column: empty is NULL, sent as null (or left out when omitted)

// An agent's console preferences, kept in managers.ui_settings.
struct UiSettings {
  std::vector<std::string> Stats;
  bool MenuFold = false;
  std::string Layout;
  std::string LatestApp;
  // Uses KIV_FIELD, not KIV_COLUMN: these are keys inside one JSON value, so a new preference
  // needs no new column. A reader has to take a missing key as the member's default, since empty
  // ones are left out.
  KIV_FIELDS(UiSettings,
             KIV_FIELD(Stats, "stats", json::OmitEmpty),
             KIV_FIELD(MenuFold, "menuFold", json::OmitEmpty),
             KIV_FIELD(Layout, "layout", json::OmitEmpty),
             KIV_FIELD(LatestApp, "latestApp", json::OmitEmpty))
};

// RolesApps refers to these rows by AppId. Every key carries OmitEmpty, so a partly filled record
// sends just what it has, and a missing key does not tell unset from empty.
struct Apps {
  uint32_t AppId = 0;
  std::string AppName;
  std::string Name;
  std::string Icon;
  std::string Introduce;
  Raw Setting;
  static constexpr std::string_view kTable = "apps";
  // Handed out by reference, so the definition has to stay alive for as long as callers use it.
  static const sql::TableDef& Def();
  // The first argument must name the enclosing struct. Member, JSON key and column are three
  // separate spellings, such as AppName, appName and app_name: changing the key alters the
  // replies, changing the column calls for the same change in the schema.
  KIV_FIELDS(Apps,
             KIV_COLUMN(AppId, "appId", "app_id", json::OmitEmpty),
             KIV_COLUMN(AppName, "appName", "app_name", json::OmitEmpty),
             KIV_COLUMN(Name, "name", "name", json::OmitEmpty),
             KIV_COLUMN(Icon, "icon", "icon", json::OmitEmpty),
             KIV_COLUMN(Introduce, "introduce", "introduce", json::OmitEmpty),
             KIV_COLUMN(Setting, "setting", "setting", json::OmitEmpty))
};

// IconRid and ManagerId are signed here, while Resources.ResourceId and Managers.ManagerId are
// unsigned. Mind the conversion when comparing them: -1 turned into uint32_t becomes 4294967295.
struct Channels {
  uint32_t ChannelId = 0;
  std::string Sid;
  std::string Name;
  std::string Introduce;
  int32_t IconRid = 0;
  // The braces give 0, which is neither PriorityRobot (1) nor PriorityCustomer (2), so a branch on
  // this member has a third case to allow for.
  PriorityType Priority{};
  int32_t ManagerId = 0;
  // The items are texts: the agent with uid 12 is stored as "12", so compare strings, not numbers.
  // ChannelCustomers sends its list of agents under channelCustomers, apart from this raw column
  // under customers.
  Raw Customers;   // JSON array of agent unique ids (decimal uid texts)
  Raw UiConfig;    // the widget's look
  Raw I18nConfig;  // the widget's texts
  static constexpr std::string_view kTable = "channels";
  static const sql::TableDef& Def();
  // I18nConfig lacks OmitEmpty, unlike Customers and UiConfig: when empty it is sent as null,
  // while those two keys disappear.
  KIV_FIELDS(Channels,
             KIV_COLUMN(ChannelId, "channelId", "channel_id"),
             KIV_COLUMN(Sid, "sid", "sid"),
             KIV_COLUMN(Name, "name", "name"),
             KIV_COLUMN(Introduce, "introduce", "introduce", json::OmitEmpty),
             KIV_COLUMN(IconRid, "iconRid", "icon_rid", json::OmitEmpty),
             KIV_COLUMN(Priority, "priority", "priority"),
             KIV_COLUMN(ManagerId, "managerId", "manager_id"),
             KIV_COLUMN(Customers, "customers", "customers", json::OmitEmpty),
             KIV_COLUMN(UiConfig, "uiConfig", "ui_config", json::OmitEmpty),
             KIV_COLUMN(I18nConfig, "i18nConfig", "i18n_config"))
};

// Other records point here by number, for example icon_rid in channels, avatar_rid in users and
// resource_id in scripts_msgs. Scenes is the one key without OmitEmpty, so it is sent even when
// empty.
struct Resources {
  uint32_t ResourceId = 0;
  std::string Scenes;
  std::string MimeType;
  std::string Path;
  Raw ExtData;
  // Signed, as in Users, so the largest value is 2147483647; Tickets and Contacts use uint32_t for
  // theirs.
  int32_t CreatedAt = 0;
  static constexpr std::string_view kTable = "resources";
  static const sql::TableDef& Def();
  KIV_FIELDS(Resources,
             KIV_COLUMN(ResourceId, "resourceId", "resource_id", json::OmitEmpty),
             KIV_COLUMN(Scenes, "scenes", "scenes"),
             KIV_COLUMN(MimeType, "mimeType", "mime_type", json::OmitEmpty),
             KIV_COLUMN(Path, "path", "path", json::OmitEmpty),
             KIV_COLUMN(ExtData, "extData", "ext_data", json::OmitEmpty),
             KIV_COLUMN(CreatedAt, "createdAt", "created_at", json::OmitEmpty))
};

// BtnId identifies the button and ChannelId the channel it belongs to. Neither is flagged
// OmitEmpty, so an unset id is sent as 0.
struct ChannelsBtns {
  uint32_t BtnId = 0;
  uint32_t ChannelId = 0;
  std::string BtnName;
  std::string BtnUrl;
  uint32_t BtnTarget = 0;
  static constexpr std::string_view kTable = "channels_btns";
  static const sql::TableDef& Def();
  KIV_FIELDS(ChannelsBtns,
             KIV_COLUMN(BtnId, "btnId", "btn_id"),
             KIV_COLUMN(ChannelId, "channelId", "channel_id"),
             KIV_COLUMN(BtnName, "btnName", "btn_name"),
             KIV_COLUMN(BtnUrl, "btnUrl", "btn_url"),
             KIV_COLUMN(BtnTarget, "btnTarget", "btn_target"))
};

// Holds the login side of an agent; nickname, phone number and avatar sit in the Users row named
// by Uid. ManagerInfo flattens this record ahead of the user, so the uid in that reply comes from
// here.
struct Managers {
  uint32_t ManagerId = 0;
  uint32_t Uid = 0;
  std::string Username;
  std::string Password;  // hash, never sent
  std::string Salt;      // never sent
  uint32_t RoleId = 0;
  // The full path is needed because the member has the same name as its type, and inside the
  // struct the plain name means the member. The optional tells no settings at all from a settings
  // object with nothing set.
  std::optional<::kiv::tables::UiSettings> UiSettings;
  static constexpr std::string_view kTable = "managers";
  static const sql::TableDef& Def();
  // json::Never keeps a column in SQL but out of JSON. Without it on Password and Salt, both would
  // appear in every reply that embeds a manager, ManagerInfo included.
  KIV_FIELDS(Managers,
             KIV_COLUMN(ManagerId, "managerId", "manager_id"),
             KIV_COLUMN(Uid, "uid", "uid"),
             KIV_COLUMN(Username, "username", "username"),
             KIV_COLUMN(Password, "password", "password", json::Never),
             KIV_COLUMN(Salt, "salt", "salt", json::Never),
             KIV_COLUMN(RoleId, "roleId", "role_id"),
             KIV_COLUMN(UiSettings, "uiSettings", "ui_settings", json::OmitEmpty))
};

// The robot's nickname and avatar are in the Users row named by Uid, which RobotRes sends under
// user.
struct Robots {
  uint32_t RobotId = 0;
  // A list in one text column, unlike the JSON array in Channels.Customers. Match whole items: a
  // plain substring search for channel 1 also hits "12,30".
  std::string ChannelIds;  // comma-separated channel ids
  std::string Language;
  // Zero is a named value here: the braces give RobotStatusDisable, so a new robot stays off until
  // it is enabled.
  RobotStatus Status{};
  uint32_t Uid = 0;
  std::string ScriptIds;   // comma-separated script ids
  Raw Knowledge;
  static constexpr std::string_view kTable = "robots";
  static const sql::TableDef& Def();
  // ScriptIds goes out under the key scripts, though its column is script_ids. Its value is a
  // comma-separated string, so a client has to split it rather than read an array.
  KIV_FIELDS(Robots,
             KIV_COLUMN(RobotId, "robotId", "robot_id"),
             KIV_COLUMN(ChannelIds, "channelIds", "channel_ids"),
             KIV_COLUMN(Language, "language", "language"),
             KIV_COLUMN(Status, "status", "status"),
             KIV_COLUMN(Uid, "uid", "uid"),
             KIV_COLUMN(ScriptIds, "scripts", "script_ids"),
             KIV_COLUMN(Knowledge, "knowledge", "knowledge"))
};

// Scripts.BindEventId points to these rows. ScriptRes nests the record under event, so its Event
// member is found there at event.event. The EventType member shares its enum's name, hence the
// full path before its type; it starts at 0, which is neither EventTypeSys (1) nor EventTypeUser
// (2).
struct Events {
  uint32_t EventId = 0;
  std::string Event;
  std::string EventName;
  ::kiv::tables::EventType EventType{};
  std::string TriggerKeywords;
  std::string Remarks;
  static constexpr std::string_view kTable = "events";
  static const sql::TableDef& Def();
  KIV_FIELDS(Events,
             KIV_COLUMN(EventId, "eventId", "event_id"),
             KIV_COLUMN(Event, "event", "event"),
             KIV_COLUMN(EventName, "eventName", "event_name"),
             KIV_COLUMN(EventType, "eventType", "event_type"),
             KIV_COLUMN(TriggerKeywords, "triggerKeywords", "trigger_keywords"),
             KIV_COLUMN(Remarks, "remarks", "remarks"))
};

// Visitors and contacts share this table with the user rows of agents and robots, and Scope tells
// them apart. It starts at 0, which is neither ScopeNormalUser (1) nor ScopeSysUser (2), so a row
// stored without setting it is missed by a filter on either value.
struct Users {
  uint32_t Uid = 0;
  ::kiv::tables::Scope Scope{};
  std::string BusinessUid;
  std::string Nickname;
  std::string RealName;
  std::string PhoneNumber;
  std::string Email;
  std::string Qq;
  std::string Wx;
  // Joined records send the resource itself under avatar. When there is none, UsersAndAvatar
  // leaves the key out, while UsersApiRes sends null.
  uint32_t AvatarRid = 0;
  uint8_t Gender = 0;
  // Signed, unlike Channels.ChannelId and DialogRecords.ChannelId, so mind the conversion when
  // comparing them.
  int32_t ChannelId = 0;
  std::string Remarks;
  int32_t CreatedAt = 0;  // default 0: the model sets it before inserting
  static constexpr std::string_view kTable = "users";
  static const sql::TableDef& Def();
  // UsersApiRes reads uid, nickname, avatar_rid and gender from this same table through a list of
  // its own, so renaming one of those columns means changing both lists.
  KIV_FIELDS(Users,
             KIV_COLUMN(Uid, "uid", "uid"),
             KIV_COLUMN(Scope, "scope", "scope"),
             KIV_COLUMN(BusinessUid, "businessUid", "business_uid"),
             KIV_COLUMN(Nickname, "nickname", "nickname"),
             KIV_COLUMN(RealName, "realName", "real_name"),
             KIV_COLUMN(PhoneNumber, "phoneNumber", "phone_number"),
             KIV_COLUMN(Email, "email", "email"),
             KIV_COLUMN(Qq, "qq", "qq"),
             KIV_COLUMN(Wx, "wx", "wx"),
             KIV_COLUMN(AvatarRid, "avatarRid", "avatar_rid"),
             KIV_COLUMN(Gender, "gender", "gender"),
             KIV_COLUMN(ChannelId, "channelId", "channel_id"),
             KIV_COLUMN(Remarks, "remarks", "remarks"),
             KIV_COLUMN(CreatedAt, "createdAt", "created_at"))
};

// TicketStatus, Source and RelationType start at 0, which none of their enums names. Set all three
// before storing, or the ticket counts as neither open (1) nor closed (2).
struct Tickets {
  uint32_t TicketId = 0;
  std::string TicketTitle;
  ::kiv::tables::TicketStatus TicketStatus{};
  // Kept apart from TicketStatus, so this record can hold a closed ticket that is still
  // unprocessed. Its 0 is a named value, TicketProcessStateUnprocessed, and so a usable default.
  TicketProcessStatus ProcessStatus{};
  uint32_t CreateUid = 0;
  TicketSource Source{};
  // Plain text, like TicketData, and sent as a JSON string. RelationData is Raw and goes out as
  // JSON itself, so moving a value between the two kinds changes what clients receive.
  std::string SourceData;
  std::string TicketData;
  TicketRelationType RelationType{};
  Raw RelationData;
  // Assignment to a person and to a role are separate columns, just as they are separate ticket
  // events. AcceptUid is a third, so assigning a ticket does not by itself record who accepted it.
  uint32_t AssignUid = 0;
  std::string AssignRole;
  uint32_t AcceptUid = 0;
  uint32_t AcceptedAt = 0;
  uint32_t Deadline = 0;
  uint32_t CreatedYmd = 0;
  uint32_t CreatedAt = 0;
  uint32_t LastRid = 0;
  static constexpr std::string_view kTable = "tickets";
  static const sql::TableDef& Def();
  // Before adding a key, check the list in Users: TicketInfo flattens both records, and a shared
  // key shows the ticket's value and hides the user's.
  KIV_FIELDS(Tickets,
             KIV_COLUMN(TicketId, "ticketId", "ticket_id"),
             KIV_COLUMN(TicketTitle, "ticketTitle", "ticket_title"),
             KIV_COLUMN(TicketStatus, "ticketStatus", "ticket_status"),
             KIV_COLUMN(ProcessStatus, "processStatus", "process_status"),
             KIV_COLUMN(CreateUid, "createUid", "create_uid"),
             KIV_COLUMN(Source, "source", "source"),
             KIV_COLUMN(SourceData, "sourceData", "source_data"),
             KIV_COLUMN(TicketData, "ticketData", "ticket_data"),
             KIV_COLUMN(RelationType, "relationType", "relation_type"),
             KIV_COLUMN(RelationData, "relationData", "relation_data"),
             KIV_COLUMN(AssignUid, "assignUid", "assign_uid"),
             KIV_COLUMN(AssignRole, "assignRole", "assign_role"),
             KIV_COLUMN(AcceptUid, "acceptUid", "accept_uid"),
             KIV_COLUMN(AcceptedAt, "acceptedAt", "accepted_at"),
             KIV_COLUMN(Deadline, "deadline", "deadline"),
             KIV_COLUMN(CreatedYmd, "createdYmd", "created_ymd"),
             KIV_COLUMN(CreatedAt, "createdAt", "created_at"),
             KIV_COLUMN(LastRid, "lastRid", "last_rid"))
};

struct TicketsEvents {
  uint32_t TicketEventId = 0;
  uint32_t TicketId = 0;
  // Despite the member's name, the type is TicketEventType, not the EventType used by Events. Its
  // codes start at 10, so the initial 0 means no event has been set.
  TicketEventType EventType{};
  std::string EventData;
  uint32_t ProcessUid = 0;
  uint32_t ProcessAt = 0;
  static constexpr std::string_view kTable = "tickets_events";
  static const sql::TableDef& Def();
  KIV_FIELDS(TicketsEvents,
             KIV_COLUMN(TicketEventId, "ticketEventId", "ticket_event_id"),
             KIV_COLUMN(TicketId, "ticketId", "ticket_id"),
             KIV_COLUMN(EventType, "eventType", "event_type"),
             KIV_COLUMN(EventData, "eventData", "event_data"),
             KIV_COLUMN(ProcessUid, "processUid", "process_uid"),
             KIV_COLUMN(ProcessAt, "processAt", "process_at"))
};

// None of the Raw columns is flagged OmitEmpty, so each empty one is sent as null and its key
// stays in the reply. CustomerUid and CustomerUser are separate columns, and nothing in this
// record keeps them in step.
struct DialogRecords {
  uint32_t DialogRecordId = 0;
  uint32_t Uid = 0;
  std::string VisitorId;
  uint32_t ChannelId = 0;
  std::string DialogId;
  std::string SessionId;
  uint32_t Answering = 0;
  uint32_t RobotId = 0;
  uint32_t CustomerUid = 0;
  Raw CustomerUser;
  Raw StartUser;
  Raw DialogUsers;
  Raw DialogMsg;
  Raw AssignLogs;
  std::string VisitorView;
  Raw VisitorRegion;
  std::string BusinessUid;
  std::string BusinessNickname;
  uint32_t CreatedYmd = 0;
  uint32_t StartAt = 0;
  uint32_t EndAt = 0;
  uint8_t Score = 0;
  // Missing from the field list, so it is not saved with the record and a newly loaded one starts
  // at false.
  bool HasFindVisitorUid = false;  // in memory only
  static constexpr std::string_view kTable = "dialog_records";
  static const sql::TableDef& Def();
  // The first key ends in a capital ID, unlike ticketId or contactId. JSON keys are
  // case-sensitive, so "correcting" it would break clients that read it.
  KIV_FIELDS(DialogRecords,
             KIV_COLUMN(DialogRecordId, "dialogRecordID", "dialog_record_id"),
             KIV_COLUMN(Uid, "uid", "uid"),
             KIV_COLUMN(VisitorId, "visitorId", "visitor_id"),
             KIV_COLUMN(ChannelId, "channelId", "channel_id"),
             KIV_COLUMN(DialogId, "dialogId", "dialog_id"),
             KIV_COLUMN(SessionId, "sessionId", "session_id"),
             KIV_COLUMN(Answering, "answering", "answering"),
             KIV_COLUMN(RobotId, "robotId", "robot_id"),
             KIV_COLUMN(CustomerUid, "customerUid", "customer_uid"),
             KIV_COLUMN(CustomerUser, "customerUser", "customer_user"),
             KIV_COLUMN(StartUser, "startUser", "start_user"),
             KIV_COLUMN(DialogUsers, "dialogUsers", "dialog_users"),
             KIV_COLUMN(DialogMsg, "dialogMsg", "dialog_msg"),
             KIV_COLUMN(AssignLogs, "assignLogs", "assign_logs"),
             KIV_COLUMN(VisitorView, "visitorView", "visitor_view"),
             KIV_COLUMN(VisitorRegion, "visitorRegion", "visitor_region"),
             KIV_COLUMN(BusinessUid, "businessUid", "business_uid"),
             KIV_COLUMN(BusinessNickname, "businessNickname", "business_nickname"),
             KIV_COLUMN(CreatedYmd, "createdYmd", "created_ymd"),
             KIV_COLUMN(StartAt, "startAt", "start_at"),
             KIV_COLUMN(EndAt, "endAt", "end_at"),
             KIV_COLUMN(Score, "score", "score"))
};

// BindEventId is the EventId of the event that sets the script's place; ScriptRes sends that event
// beside the flattened script, or null when there is none.
struct Scripts {
  uint32_t ScriptId = 0;
  uint32_t BindEventId = 0;
  Raw Data;  // the script tree
  // The optional keeps an absent time apart from 0, which the plain uint32_t times in other
  // records cannot do. Test for a value before reading this or UpdatedAt.
  std::optional<uint32_t> CreatedAt;  // absent: sent as null
  std::optional<uint32_t> UpdatedAt;
  static constexpr std::string_view kTable = "scripts";
  static const sql::TableDef& Def();
  KIV_FIELDS(Scripts,
             KIV_COLUMN(ScriptId, "scriptId", "script_id"),
             KIV_COLUMN(BindEventId, "bindEventId", "bind_event_id"),
             KIV_COLUMN(Data, "data", "data"),
             KIV_COLUMN(CreatedAt, "createdAt", "created_at"),
             KIV_COLUMN(UpdatedAt, "updatedAt", "updated_at"))
};

struct ScriptsMsgs {
  uint32_t MsgId = 0;
  // Decides how StartAt and EndAt are read. For ScriptMsgTypeLoop only their times of day count,
  // so 09:00 to 10:00 applies every day; for ScriptMsgTypeDateRange they bound one continuous
  // period. The initial 0 selects neither.
  ScriptMsgType Type{};
  uint32_t StartAt = 0;
  uint32_t EndAt = 0;
  std::string Content;
  std::string Remark;
  uint32_t ResourceId = 0;
  uint32_t CreateAt = 0;  // set by the model (the column is create_at)
  static constexpr std::string_view kTable = "scripts_msgs";
  static const sql::TableDef& Def();
  // The time key is createAt here but createdAt in Tickets, Contacts and others, so shared code
  // cannot assume one spelling.
  KIV_FIELDS(ScriptsMsgs,
             KIV_COLUMN(MsgId, "msgId", "msg_id"),
             KIV_COLUMN(Type, "type", "type"),
             KIV_COLUMN(StartAt, "startAt", "start_at"),
             KIV_COLUMN(EndAt, "endAt", "end_at"),
             KIV_COLUMN(Content, "content", "content"),
             KIV_COLUMN(Remark, "remark", "remark"),
             KIV_COLUMN(ResourceId, "resourceId", "resource_id"),
             KIV_COLUMN(CreateAt, "createAt", "create_at"))
};

struct Contacts {
  uint32_t ContactId = 0;
  // ContactUid, CreateUid and OwnUid are three separate user ids, so a join to users has to pick
  // the one it means.
  uint32_t ContactUid = 0;
  uint32_t CreateUid = 0;
  uint32_t OwnUid = 0;
  // Compare with the enumerators, not as a truth value: ContactsUnFollow is 2 and so counts as
  // true in a plain if. The same holds for IsPolicymakers, and 0 is unnamed in both enums.
  ContactsFollow IsFollow{};
  ContactsPolicymakers IsPolicymakers{};
  std::string Positions;
  std::string ContactAddress;
  uint32_t NextContactTime = 0;
  uint32_t LastAid = 0;
  uint32_t CreatedAt = 0;
  static constexpr std::string_view kTable = "contacts";
  static const sql::TableDef& Def();
  KIV_FIELDS(Contacts,
             KIV_COLUMN(ContactId, "contactId", "contact_id"),
             KIV_COLUMN(ContactUid, "contactUid", "contact_uid"),
             KIV_COLUMN(CreateUid, "createUid", "create_uid"),
             KIV_COLUMN(OwnUid, "ownUid", "own_uid"),
             KIV_COLUMN(IsFollow, "isFollow", "is_follow"),
             KIV_COLUMN(IsPolicymakers, "isPolicymakers", "is_policymakers"),
             KIV_COLUMN(Positions, "positions", "positions"),
             KIV_COLUMN(ContactAddress, "contactAddress", "contact_address"),
             KIV_COLUMN(NextContactTime, "nextContactTime", "next_contact_time"),
             KIV_COLUMN(LastAid, "lastAid", "last_aid"),
             KIV_COLUMN(CreatedAt, "createdAt", "created_at"))
};

// ContactId refers to a contacts row, not to a user; the person is reached through
// Contacts.ContactUid. ActivityType codes run from 10 to 30 with gaps, so look them up by value
// rather than by position.
struct ContactsActivities {
  uint32_t ActivityId = 0;
  uint32_t ContactId = 0;
  ::kiv::tables::ActivityType ActivityType{};
  Raw ActivityData;  // a JSON object
  uint32_t CreateUid = 0;
  uint32_t CreatedAt = 0;
  static constexpr std::string_view kTable = "contacts_activities";
  static const sql::TableDef& Def();
  KIV_FIELDS(ContactsActivities,
             KIV_COLUMN(ActivityId, "activityId", "activity_id"),
             KIV_COLUMN(ContactId, "contactId", "contact_id"),
             KIV_COLUMN(ActivityType, "activityType", "activity_type"),
             KIV_COLUMN(ActivityData, "activityData", "activity_data"),
             KIV_COLUMN(CreateUid, "createUid", "create_uid"),
             KIV_COLUMN(CreatedAt, "createdAt", "created_at"))
};

// Counters start at 0 and none is flagged OmitEmpty, so a reply carries all of them, zeros
// included. They are unsigned: taking 1 from 0 wraps to 4294967295, so check before subtracting.
struct Statistics {
  uint32_t StatsId = 0;
  uint32_t Ymd = 0;
  uint32_t Dialog = 0;
  uint32_t Contact = 0;
  uint32_t Ticket = 0;
  uint32_t TicketFinish = 0;
  uint32_t TicketNotAccept = 0;
  uint32_t TicketDeadline = 0;
  uint32_t Activities = 0;
  uint32_t TelephoneVisit = 0;
  uint32_t MsgVisit = 0;
  uint32_t EmailVisit = 0;
  uint32_t MeetVisit = 0;
  uint32_t ActVisit = 0;
  uint32_t CreatedAt = 0;
  uint32_t LastUpdatedAt = 0;
  static constexpr std::string_view kTable = "statistics";
  static const sql::TableDef& Def();
  KIV_FIELDS(Statistics,
             KIV_COLUMN(StatsId, "statsId", "stats_id"),
             KIV_COLUMN(Ymd, "ymd", "ymd"),
             KIV_COLUMN(Dialog, "dialog", "dialog"),
             KIV_COLUMN(Contact, "contact", "contact"),
             KIV_COLUMN(Ticket, "ticket", "ticket"),
             KIV_COLUMN(TicketFinish, "ticketFinish", "ticket_finish"),
             KIV_COLUMN(TicketNotAccept, "ticketNotAccept", "ticket_not_accept"),
             KIV_COLUMN(TicketDeadline, "ticketDeadline", "ticket_deadline"),
             KIV_COLUMN(Activities, "activities", "activities"),
             KIV_COLUMN(TelephoneVisit, "telephoneVisit", "telephone_visit"),
             KIV_COLUMN(MsgVisit, "msgVisit", "msg_visit"),
             KIV_COLUMN(EmailVisit, "emailVisit", "email_visit"),
             KIV_COLUMN(MeetVisit, "meetVisit", "meet_visit"),
             KIV_COLUMN(ActVisit, "actVisit", "act_visit"),
             KIV_COLUMN(CreatedAt, "createdAt", "created_at"),
             KIV_COLUMN(LastUpdatedAt, "lastUpdatedAt", "last_updated_at"))
};

// RolesApps and RolesUsers refer to these rows by RoleId. Role and RoleName are separate columns,
// so changing one leaves the other as it was.
struct Roles {
  uint32_t RoleId = 0;
  std::string Role;
  std::string RoleName;
  uint32_t CreatedAt = 0;
  static constexpr std::string_view kTable = "roles";
  static const sql::TableDef& Def();
  KIV_FIELDS(Roles,
             KIV_COLUMN(RoleId, "roleId", "role_id", json::OmitEmpty),
             KIV_COLUMN(Role, "role", "role", json::OmitEmpty),
             KIV_COLUMN(RoleName, "roleName", "role_name", json::OmitEmpty),
             KIV_COLUMN(CreatedAt, "createdAt", "created_at", json::OmitEmpty))
};

// Links one role to one app, so a role with three apps takes three rows. RoleAppId identifies the
// link itself and is not an id of either side.
struct RolesApps {
  uint32_t RoleAppId = 0;
  uint32_t RoleId = 0;
  uint32_t AppId = 0;
  static constexpr std::string_view kTable = "roles_apps";
  static const sql::TableDef& Def();
  KIV_FIELDS(RolesApps,
             KIV_COLUMN(RoleAppId, "roleAppId", "role_app_id"),
             KIV_COLUMN(RoleId, "roleId", "role_id"),
             KIV_COLUMN(AppId, "appId", "app_id"))
};

// Links one role to one user by Uid. Managers has a role_id column of its own, and nothing in
// these records keeps the two in step.
struct RolesUsers {
  uint32_t RoleUserId = 0;
  uint32_t RoleId = 0;
  uint32_t Uid = 0;
  static constexpr std::string_view kTable = "roles_users";
  static const sql::TableDef& Def();
  KIV_FIELDS(RolesUsers,
             KIV_COLUMN(RoleUserId, "roleUserId", "role_user_id"),
             KIV_COLUMN(RoleId, "roleId", "role_id"),
             KIV_COLUMN(Uid, "uid", "uid"))
};

// Ties an account on an outside platform to a local user through Uid.
struct UsersOpenids {
  uint32_t Oid = 0;
  uint32_t Uid = 0;
  std::string Platform;
  // A text id, unrelated in type to the numeric Apps.AppId, though both use the column name
  // app_id.
  std::string AppId;
  std::string Openid;
  std::string Unionid;
  Raw RawData;
  uint32_t CreatedAt = 0;
  // Filled from the platform; neither columns nor sent.
  std::string Password, Mobile, Avatar, Nickname;
  static constexpr std::string_view kTable = "users_openids";
  static const sql::TableDef& Def();
  // Password, Mobile, Avatar and Nickname must stay off this list: an entry here would name a
  // column for them and put them in replies.
  KIV_FIELDS(UsersOpenids,
             KIV_COLUMN(Oid, "oid", "oid"),
             KIV_COLUMN(Uid, "uid", "uid"),
             KIV_COLUMN(Platform, "platform", "platform"),
             KIV_COLUMN(AppId, "appId", "app_id"),
             KIV_COLUMN(Openid, "openid", "openid"),
             KIV_COLUMN(Unionid, "unionid", "unionid"),
             KIV_COLUMN(RawData, "rawData", "raw_data"),
             KIV_COLUMN(CreatedAt, "createdAt", "created_at"))
};

// Every table, in the order the migration creates them.
std::span<const sql::TableDef* const> AllTables();

}  // namespace kiv::tables
