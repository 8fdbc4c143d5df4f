#pragma once
// The robot material of the back office: robots with their system users, events, scripts and
// message templates (tables robots, events, scripts, scripts_msgs). One reader per kind serves both
// the console and the robot engine. Nothing here announces a change: the caller publishes the topic
// once the write has committed.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tables/composite.h"
#include "tables/records.h"
#include "util/json.h"
#include "util/status.h"

namespace kiv::model::robots {

using tables::Events;
using tables::RobotRes;
using tables::Robots;
using tables::ScriptRes;
using tables::Scripts;
using tables::ScriptsMsgRes;
using tables::ScriptsMsgs;

// The form of "robot.save".
struct RobotInfo {
  uint32_t RobotId = 0;
  uint32_t Uid = 0;
  std::string Nickname;
  std::string Language;
  uint32_t AvatarRid = 0;
  std::string ChannelIds;
  int64_t Gender = 0;
  std::string Scripts;
  int64_t Status = 0;
  json::Raw Knowledge;
  KIV_FIELDS(RobotInfo,
             KIV_FIELD(RobotId, "robotId"),
             KIV_FIELD(Uid, "uid"),
             KIV_FIELD(Nickname, "nickname"),
             KIV_FIELD(Language, "language"),
             KIV_FIELD(AvatarRid, "avatarRid"),
             KIV_FIELD(ChannelIds, "channelIds"),
             KIV_FIELD(Gender, "gender"),
             KIV_FIELD(Scripts, "scripts"),
             KIV_FIELD(Status, "status"),
             KIV_FIELD(Knowledge, "knowledge"))
};

// "3, 5,x,03" -> "3,5,3" without the repeat: plain decimal ids joined by ",", pieces that are not
// ids dropped.
std::string NormaliseIds(std::string_view list);

// ---- robots ----
// Every robot with its user and avatar, ordered by key; a failed read gives an empty list.
std::vector<RobotRes> GetAllRobots();
std::vector<RobotRes> GetRobotsByStatus(tables::RobotStatus status);
// The robot's user row and the robot row are written in one transaction. An existing robot keeps its
// stored user (a different uid in the form: "用户不存在") and its status; a new robot always gets a
// new system user and starts enabled. On success f.RobotId is the robot's id.
Status SaveRobot(RobotInfo& f);
// "获取机器人信息失败" for an id naming no robot, "不支持的状态" for a status other than 0 and 1.
Status SetStatus(uint32_t robotId, int64_t status);
// The robot and its user row, in one transaction.
Status Delete(uint32_t robotId);

// ---- events ----
// The stored events by key, with the system events that are not stored (event id 0).
Result<std::map<std::string, Events>> GetAllEvents();
// Checks and stores; an update writes every editable column. On success e.EventId is set.
Status SaveEvent(Events& e);
// The fixed system events: key -> name.
const std::vector<std::pair<std::string, std::string>>& SysEventList();

// ---- scripts ----
Result<ScriptRes> GetById(uint32_t scriptId);
// The robots whose script list holds the id.
Result<std::vector<Robots>> GetLoadedRobot(uint32_t scriptId);
// One page ordered by key, and the number of all scripts; a failed read gives nothing and 0.
std::vector<ScriptRes> PageList(int64_t page, int64_t limit, int64_t& count);
std::vector<ScriptRes> AllScripts();
// Checks the tree (see script_tree.h), keeps the stored creation time when the request has none,
// then a full update (or an insert without an id). On success s.ScriptId is set.
Status Update(Scripts& s);
// Rewrites the script list of every robot holding it and deletes it, in one transaction.
Status Delete(const Scripts& s);

// ---- message templates ----
Result<std::vector<ScriptsMsgRes>> GetAllMsgs();
Result<std::vector<ScriptsMsgRes>> FindMsgById(const std::vector<uint64_t>& ids);
// One page ordered by key and the number of all templates.
Result<std::vector<ScriptsMsgRes>> MsgsPageList(int64_t page, int64_t limit, int64_t& count);
// Checks and stores; an update writes every editable column of an existing template.
Status SaveMsg(ScriptsMsgs& m);
Status DelMsg(uint32_t msgId);

}  // namespace kiv::model::robots
