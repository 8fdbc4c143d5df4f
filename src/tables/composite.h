#pragma once
// Records filled by joined queries and sent in replies. A flattened member writes its keys at the
// record's level; when a key occurs in two flattened members, the member nearer the top wins.
#include <optional>
#include <string>
#include <vector>

#include "tables/records.h"
#include "util/validate.h"

namespace kiv::tables {

// A channel with its icon resource.
struct ChannelRes {
  Channels Channel;
  std::optional<Resources> Icon;
  KIV_FIELDS(ChannelRes,
             KIV_FIELD(Channel, "", json::Flatten),
             KIV_FIELD(Icon, "icon"))
};

// A channel, its icon and the unique ids of its agents (read from `customers`).
struct ChannelCustomers {
  ChannelRes Res;
  std::vector<std::string> CustomerUids;
  KIV_FIELDS(ChannelCustomers,
             KIV_FIELD(Res, "", json::Flatten),
             KIV_FIELD(CustomerUids, "channelCustomers"))
};

struct UsersAndAvatar {
  Users User;
  std::optional<Resources> Avatar;
  KIV_FIELDS(UsersAndAvatar,
             KIV_FIELD(User, "", json::Flatten),
             KIV_FIELD(Avatar, "avatar", json::OmitEmpty))
};

// A short user: the four public columns and the avatar.
struct UsersApiRes {
  uint32_t Uid = 0;
  std::string Nickname;
  uint32_t AvatarRid = 0;
  uint8_t Gender = 0;
  std::optional<Resources> Avatar;
  static constexpr std::string_view kTable = "users";
  KIV_FIELDS(UsersApiRes,
             KIV_COLUMN(Uid, "uid", "uid"),
             KIV_COLUMN(Nickname, "nickname", "nickname"),
             KIV_COLUMN(AvatarRid, "avatarRid", "avatar_rid"),
             KIV_COLUMN(Gender, "gender", "gender"),
             KIV_FIELD(Avatar, "avatar"))
};

struct UsersAvatarAndChannel {
  Users User;
  std::optional<Resources> Avatar;
  std::optional<ChannelRes> Channel;
  KIV_FIELDS(UsersAvatarAndChannel,
             KIV_FIELD(User, "", json::Flatten),
             KIV_FIELD(Avatar, "avatar", json::OmitEmpty),
             KIV_FIELD(Channel, "channel", json::OmitEmpty))
};

struct ContactUser {
  UsersAndAvatar User;
  std::optional<Contacts> Contact;
  KIV_FIELDS(ContactUser,
             KIV_FIELD(User, "", json::Flatten),
             KIV_FIELD(Contact, "contact"))
};

struct ContactInfo {
  std::optional<Contacts> Contact;
  std::vector<UsersAndAvatar> RelationUsers;
  KIV_FIELDS(ContactInfo,
             KIV_FIELD(Contact, "contact"),
             KIV_FIELD(RelationUsers, "relationUsers"))
};

// One entry of an agent's contact list.
struct ContactAndColleagueItem {
  uint32_t Uid = 0;
  std::string Nickname;
  bool IsColleague = false;
  std::string PhoneNumber;
  std::string Email;
  std::string Qq;
  std::string Wx;
  std::optional<Contacts> Contact;
  std::optional<Resources> Avatar;
  KIV_FIELDS(ContactAndColleagueItem,
             KIV_FIELD(Uid, "uid"),
             KIV_FIELD(Nickname, "nickname"),
             KIV_FIELD(IsColleague, "isColleague"),
             KIV_FIELD(PhoneNumber, "phoneNumber"),
             KIV_FIELD(Email, "email"),
             KIV_FIELD(Qq, "qq"),
             KIV_FIELD(Wx, "wx"),
             KIV_FIELD(Contact, "contact"),
             KIV_FIELD(Avatar, "avatar", json::OmitEmpty))
};

struct DialogRecordsRes {
  DialogRecords Record;
  std::optional<ChannelRes> Channel;
  KIV_FIELDS(DialogRecordsRes,
             KIV_FIELD(Record, "", json::Flatten),
             KIV_FIELD(Channel, "channel"))
};

// managerId, uid, username, roleId, uiSettings, then the user's keys other than uid, then avatar.
struct ManagerInfo {
  Managers Manager;
  UsersAndAvatar User;
  KIV_FIELDS(ManagerInfo,
             KIV_FIELD(Manager, "", json::Flatten),
             KIV_FIELD(User, "", json::Flatten))
};

struct RobotRes {
  Robots Robot;
  std::optional<UsersApiRes> User;
  KIV_FIELDS(RobotRes,
             KIV_FIELD(Robot, "", json::Flatten),
             KIV_FIELD(User, "user"))
};

struct ScriptRes {
  Scripts Script;
  std::optional<Events> Event;
  KIV_FIELDS(ScriptRes,
             KIV_FIELD(Script, "", json::Flatten),
             KIV_FIELD(Event, "event"))
};

struct ScriptsMsgRes {
  ScriptsMsgs Msg;
  std::optional<Resources> Resource;
  KIV_FIELDS(ScriptsMsgRes,
             KIV_FIELD(Msg, "", json::Flatten),
             KIV_FIELD(Resource, "resource"))
};

// The ticket's keys, then the creator's user keys (the ticket's createdAt wins), then avatar.
struct TicketInfo {
  Tickets Ticket;
  UsersAndAvatar User;
  KIV_FIELDS(TicketInfo,
             KIV_FIELD(Ticket, "", json::Flatten),
             KIV_FIELD(User, "", json::Flatten))
};

struct TicketsEventsApiRes {
  TicketsEvents Event;
  UsersAndAvatar User;
  KIV_FIELDS(TicketsEventsApiRes,
             KIV_FIELD(Event, "", json::Flatten),
             KIV_FIELD(User, "", json::Flatten))
};

// A changed ticket field.
struct TicketChangeData {
  std::string Name;
  boost::json::value Value;
  KIV_FIELDS(TicketChangeData,
             KIV_FIELD(Name, "name", json::OmitEmpty),
             KIV_FIELD(Value, "value", json::OmitEmpty))
};

// The account form of an agent. Labels for validation messages: uid "用户ID", username "用户名"
// (required), password "密码", nickname "昵称" (required), phoneNumber "手机号" (required),
// avatarRid "头像" (required), gender "性别", realName "真实姓名", email "电子邮件".
struct ManagerAccountData {
  uint32_t Uid = 0;
  std::string Username;
  std::string Password;
  std::string Nickname;
  std::string PhoneNumber;
  uint32_t AvatarRid = 0;
  uint8_t Gender = 0;
  std::string RealName;
  std::string Email;
  KIV_FIELDS(ManagerAccountData,
             KIV_FIELD(Uid, "uid"),
             KIV_FIELD(Username, "username"),
             KIV_FIELD(Password, "password"),
             KIV_FIELD(Nickname, "nickname"),
             KIV_FIELD(PhoneNumber, "phoneNumber"),
             KIV_FIELD(AvatarRid, "avatarRid"),
             KIV_FIELD(Gender, "gender", json::OmitEmpty),
             KIV_FIELD(RealName, "realName", json::OmitEmpty),
             KIV_FIELD(Email, "email", json::OmitEmpty))
  KIV_RULES(KIV_RULE(Username, "用户名", "required"),
            KIV_RULE(Nickname, "昵称", "required"),
            KIV_RULE(PhoneNumber, "手机号", "required"),
            KIV_RULE(AvatarRid, "头像", "required"))
};

}  // namespace kiv::tables
