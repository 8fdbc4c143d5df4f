/*
 * Stores robots, the events and scripts they work with, and message templates. A robot depends on
 * a user row that carries its name, avatar and gender, so saving or deleting a robot handles both
 * tables in one transaction. Robots refer to scripts through a comma-separated id list in their
 * own row: it is normalised on save, scanned to find the robots holding a script, and rewritten
 * when that script is deleted. Stored events are merged with a built-in list, so system events
 * exist before anyone has saved them. Some listings return an empty list on failure while others
 * return the status, so check which kind is being called.
 */
#include "model/robots/robots.h"

#include <charconv>
#include <ctime>
#include <set>

#include "model/robots/script_tree.h"
#include "model/users/users.h"
#include "storage/sql/query.h"
#include "util/ids.h"

namespace kiv::model::robots {
namespace {

namespace users = model::users;

using sql::Db;

// The avatar hangs on the user, so the users join must come before the resources join. A robot
// whose user or avatar is missing is still listed.
sql::Query RobotsJoined(const Db& db) {
  auto q = db.Table("robots", "a");
  q.Select("a.*, b.*, c.*")
      .LeftJoin("users b", "a.uid = b.uid")
      .LeftJoin("resources c", "b.avatar_rid = c.resource_id");
  return q;
}

// Left join, so a script bound to no event still appears.
sql::Query ScriptsJoined(const Db& db) {
  auto q = db.Table("scripts", "a");
  q.Select("a.*, b.*").LeftJoin("events b", "a.bind_event_id = b.event_id");
  return q;
}

// Left join, so a template with text but no file still appears.
sql::Query MsgsJoined(const Db& db) {
  auto q = db.Table("scripts_msgs", "a");
  q.Select("a.*, b.*").LeftJoin("resources b", "a.resource_id = b.resource_id");
  return q;
}

uint32_t Now() { return uint32_t(std::time(nullptr)); }

// Accepts a piece only if, after trimming spaces, all of it is a decimal number other than 0;
// "12x", "-3" and a number too large for 64 bits are refused. `out` may be written even then
// ("12x" leaves 12), so test the return value before using it.
bool ParseId(std::string_view piece, uint64_t& out) {
  while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
  while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
  if (piece.empty()) return false;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out);
  return ec == std::errc() && end == piece.data() + piece.size() && out != 0;
}

}  // namespace

// Keeps the first occurrence of each valid id in the given order: " 7, 3,x,7,0" becomes "7,3", and
// "007" is written as "7".
std::string NormaliseIds(std::string_view list) {
  std::string out;
  std::set<uint64_t> seen;
  size_t start = 0;
  // With <= the piece after the last comma is handled as well; the step past the end then ends the
  // loop. An empty list makes one pass over an empty piece, which ParseId refuses.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    uint64_t id = 0;
    if (ParseId(list.substr(start, comma - start), id) && seen.insert(id).second) {
      if (!out.empty()) out += ',';
      out += std::to_string(id);
    }
    start = comma + 1;
  }
  return out;
}

// ---- robots ---------------------------------------------------------------------------------

std::vector<RobotRes> GetAllRobots() {
  std::vector<RobotRes> rows;
  auto q = RobotsJoined(sql::DB());
  // Cleared on failure so that no partly read list is returned.
  if (!q.Order("a.robot_id").Find(rows).ok()) rows.clear();
  return rows;
}

std::vector<RobotRes> GetRobotsByStatus(tables::RobotStatus status) {
  std::vector<RobotRes> rows;
  auto q = RobotsJoined(sql::DB());
  if (!q.Where("a.status = ?", unsigned(status)).Order("a.robot_id").Find(rows).ok()) rows.clear();
  return rows;
}

Status SaveRobot(RobotInfo& f) {
  // Read first, then user and robot rows written in one transaction.
  Robots stored;
  bool exists = false;
  if (f.RobotId != 0) {
    auto got = sql::DB().Model<Robots>().Where("robot_id = ?", f.RobotId).First(stored);
    if (!got.ok()) return got.status;
    // A RobotId without a row is not refused: `exists` stays false and the form is handled as a
    // new robot.
    exists = got.value;
  }
  // The robot's own user row: the stored one for an existing robot (a form naming another user
  // must not rewrite that user), a new system user for a new robot.
  tables::Users u;
  bool writeUser = true;
  if (exists) {
    if (f.Uid != 0 && f.Uid != stored.Uid) return Status::Error("用户不存在");
    auto got = users::GetUserByUid(stored.Uid);
    if (!got.ok()) return got.status;
    if (got.value.User.Uid == 0) return Status::Error("用户不存在");
    const tables::Users& was = got.value.User;
    // An unchanged user row is not written again. The stored gender is widened for the comparison,
    // so an out-of-range form value cannot match by being cut to 8 bits.
    writeUser = was.Nickname != f.Nickname || was.AvatarRid != f.AvatarRid || int64_t(was.Gender) != f.Gender;
    u.Uid = was.Uid;
  }
  u.Nickname = f.Nickname;
  u.AvatarRid = f.AvatarRid;
  u.Gender = uint8_t(f.Gender);
  return sql::DB().Transaction([&](Db& tx) -> Status {
    if (writeUser) {
      if (Status st = users::SaveSysUser(u, tx); !st.ok()) return st;
    }
    // For a new robot the uid has to come from SaveSysUser. Failing inside the transaction also
    // takes back the user row just written.
    if (u.Uid == 0) return Status::Error("获取机器人绑定的用户UID失败");
    Robots row;
    row.RobotId = f.RobotId;
    row.Uid = u.Uid;
    row.ChannelIds = NormaliseIds(f.ChannelIds);
    row.ScriptIds = NormaliseIds(f.Scripts);
    row.Language = f.Language;
    row.Knowledge = f.Knowledge;
    if (exists) {
      row.Status = stored.Status;
      // The status column is left out on purpose: saving the form must not undo a SetStatus made
      // since the robot was read.
      if (Status st = tx.SaveColumns(row, {"channel_ids", "language", "uid", "script_ids", "knowledge"}); !st.ok())
        return st;
    } else {
      row.Status = tables::RobotStatusEnable;
      if (Status st = tx.Insert(row); !st.ok()) return st;
    }
    // Handed back so that the caller learns the ids of a newly created robot.
    f.RobotId = row.RobotId;
    f.Uid = u.Uid;
    return Status::Ok();
  });
}

Status SetStatus(uint32_t robotId, int64_t status) {
  auto db = sql::DB();
  Robots r;
  auto got = db.Model<Robots>().Where("robot_id = ?", robotId).First(r);
  if (!got.ok()) return got.status;
  // The robot is read first because an update that matches no row would pass as success.
  if (!got.value) return Status::Error("获取机器人信息失败");
  // Checked at full width, before the value is converted for the column.
  if (status != tables::RobotStatusDisable && status != tables::RobotStatusEnable)
    return Status::Error("不支持的状态");
  return db.Model<Robots>().Where("robot_id = ?", robotId).UpdateColumn("status", uint64_t(status)).status;
}

Status Delete(uint32_t robotId) {
  return sql::DB().Transaction([&](Db& tx) -> Status {
    Robots r;
    // The row is read before it is deleted because its Uid is needed to delete the robot's user as
    // well.
    auto got = tx.Model<Robots>().Where("robot_id = ?", robotId).First(r);
    if (!got.ok()) return got.status;
    if (!got.value) return Status::Error("获取机器人信息失败");
    if (Status st = tx.Delete(r); !st.ok()) return st;
    return tx.Model<tables::Users>().Where("uid = ?", r.Uid).Delete().status;
  });
}

// ---- events ---------------------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>>& SysEventList() {
  // Built on the first call and kept until exit, so returning a reference is fine. GetAllEvents
  // and SaveEvent both read it: a key added here is listed and can be saved as a system event.
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"kiv:visible", "打开UI界面时"},
      {"kiv:mc", "收到无意义字符时"},
  };
  return list;
}

Result<std::map<std::string, Events>> GetAllEvents() {
  std::vector<Events> rows;
  if (Status st = sql::DB().Model<Events>().Find(rows); !st.ok()) return st;
  std::map<std::string, Events> out;
  for (auto& e : rows) out[e.Event] = e;
  for (auto& [key, name] : SysEventList()) {
    // A stored row wins over the built-in entry, so an edited name or keywords stay visible.
    if (out.count(key)) continue;
    // The entry carries no event id, so saving it goes through the insert path of SaveEvent.
    Events e;
    e.Event = key;
    e.EventName = name;
    e.EventType = tables::EventTypeSys;
    out[key] = e;
  }
  return out;
}

Status SaveEvent(Events& e) {
  if (e.Event.empty()) return Status::Error("事件标识不能为空");
  if (e.EventName.empty()) return Status::Error("事件名称不能为空");
  if (e.EventType == tables::EventTypeSys) {
    bool known = false;
    for (auto& [key, _] : SysEventList()) known = known || key == e.Event;
    if (!known) return Status::Error("不支持的系统事件");
  }
  auto db = sql::DB();
  Events same;
  // One lookup serves both paths. A new event is refused if any row has the key; an edited one
  // only if another row has it: event 5 may keep its own key but not take the key of event 8.
  auto found = db.Model<Events>().Where("event = ?", e.Event).First(same);
  if (!found.ok()) return found.status;
  if (e.EventId != 0) {
    if (found.value && same.EventId != e.EventId) return Status::Error("事件标识已被占用");
    Events stored;
    auto got = db.Model<Events>().Where("event_id = ?", e.EventId).First(stored);
    if (!got.ok()) return got.status;
    if (!got.value) return Status::Error("事件不存在");
    // Type 0 means the caller gave none, so the stored type is kept.
    if (e.EventType == 0) e.EventType = stored.EventType;
    // Every editable column, so clearing the keywords or the remarks is stored.
    return db.SaveColumns(e, {"event", "event_name", "event_type", "trigger_keywords", "remarks"});
  }
  if (found.value) return Status::Error("事件标识已被占用");
  return db.Insert(e);
}

// ---- scripts --------------------------------------------------------------------------------

Result<ScriptRes> GetById(uint32_t scriptId) {
  // A missing script also gives an Ok status, so callers must check the id in the value.
  Result<ScriptRes> r;
  r.status = ScriptsJoined(sql::DB()).Where("a.script_id = ?", scriptId).First(r.value).status;
  return r;
}

Result<std::vector<Robots>> GetLoadedRobot(uint32_t scriptId) {
  // Read and matched here: the list column is matched by its ids, the same way on both stores.
  std::vector<Robots> all;
  if (Status st = sql::DB().Model<Robots>().Order("robot_id").Find(all); !st.ok()) return st;
  std::vector<Robots> out;
  for (auto& r : all) {
    std::string_view list = r.ScriptIds;
    size_t start = 0;
    bool holds = false;
    // Whole ids are compared, so script 1 is not found in "11,21". The list is split as in
    // NormaliseIds, which also copes with lists that hold spaces or invalid pieces.
    while (!holds && start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string_view::npos) comma = list.size();
      uint64_t v = 0;
      holds = ParseId(list.substr(start, comma - start), v) && v == scriptId;
      start = comma + 1;
    }
    if (holds) out.push_back(std::move(r));
  }
  return out;
}

std::vector<ScriptRes> PageList(int64_t page, int64_t limit, int64_t& count) {
  count = 0;
  auto q = ScriptsJoined(sql::DB());
  auto n = q.Count();
  // A failed count leaves 0 and the rows are still read, unlike MsgsPageList, which stops there.
  if (n.ok()) count = n.value;
  std::vector<ScriptRes> rows;
  if (!q.Order("a.script_id").Paginate(page, limit).Find(rows).ok()) rows.clear();
  return rows;
}

std::vector<ScriptRes> AllScripts() {
  std::vector<ScriptRes> rows;
  if (!ScriptsJoined(sql::DB()).Order("a.script_id").Find(rows).ok()) rows.clear();
  return rows;
}

Status Update(Scripts& s) {
  // Decoded only as a check, the tree itself is dropped: data that cannot be decoded is refused
  // before anything is written.
  if (auto tree = DecodeScriptTree(s.Data.text, ""); !tree.ok()) return tree.status;
  auto db = sql::DB();
  const uint32_t now = Now();
  s.UpdatedAt = now;
  if (s.ScriptId == 0) {
    s.CreatedAt = now;
    return db.Insert(s);
  }
  // Save writes the record as given, so a creation time the caller left out is fetched from the
  // stored row first; without one there, the current time is used.
  if (!s.CreatedAt) {
    Scripts stored;
    auto got = db.Model<Scripts>().Where("script_id = ?", s.ScriptId).First(stored);
    if (!got.ok()) return got.status;
    s.CreatedAt = got.value && stored.CreatedAt ? stored.CreatedAt : std::optional<uint32_t>(now);
  }
  return db.Save(s);
}

Status Delete(const Scripts& s) {
  if (s.ScriptId == 0) return Status::Error("请指定脚本ID");
  auto holders = GetLoadedRobot(s.ScriptId);
  if (!holders.ok()) return holders.status;
  // The id leaves the robots' lists and the script row goes in one transaction, so a failure
  // halfway does not leave robots stripped of a script that still exists.
  return sql::DB().Transaction([&](Db& tx) -> Status {
    for (auto& r : holders.value) {
      std::string rest = FilterStringId(r.ScriptIds, s.ScriptId);
      auto w = tx.Model<Robots>().Where("robot_id = ?", r.RobotId).UpdateColumn("script_ids", rest);
      if (!w.ok()) return w.status;
    }
    return tx.Delete(s);
  });
}

// ---- message templates ----------------------------------------------------------------------

Result<std::vector<ScriptsMsgRes>> GetAllMsgs() {
  std::vector<ScriptsMsgRes> rows;
  if (Status st = MsgsJoined(sql::DB()).Order("a.msg_id").Find(rows); !st.ok()) return st;
  return rows;
}

// Rows are ordered by msg_id, not by the order of `ids`; an id without a row is left out without
// an error.
Result<std::vector<ScriptsMsgRes>> FindMsgById(const std::vector<uint64_t>& ids) {
  std::vector<ScriptsMsgRes> rows;
  if (Status st = MsgsJoined(sql::DB()).Where("a.msg_id in ?", ids).Order("a.msg_id").Find(rows); !st.ok())
    return st;
  return rows;
}

Result<std::vector<ScriptsMsgRes>> MsgsPageList(int64_t page, int64_t limit, int64_t& count) {
  count = 0;
  auto q = MsgsJoined(sql::DB());
  auto n = q.Count();
  if (!n.ok()) return n.status;
  // Already set when the row query below fails, so use it only with an Ok status.
  count = n.value;
  std::vector<ScriptsMsgRes> rows;
  if (Status st = q.Order("a.msg_id").Paginate(page, limit).Find(rows); !st.ok()) return st;
  return rows;
}

Status SaveMsg(ScriptsMsgs& m) {
  if (m.Type == 0) return Status::Error("请指定消息类型");
  if (m.StartAt == 0 || m.EndAt == 0) return Status::Error("生效或失效时间不能为空");
  // Either one is enough: text without a file, or a file without text.
  if (m.Content.empty() && m.ResourceId == 0) return Status::Error("必须指定消息内容或上传资源");
  auto db = sql::DB();
  if (m.MsgId != 0) {
    ScriptsMsgs stored;
    auto got = db.Model<ScriptsMsgs>().Where("msg_id = ?", m.MsgId).First(stored);
    if (!got.ok()) return got.status;
    if (!got.value) return Status::Error("消息模板不存在");
    // Not among the columns written; it is filled in so that the caller's record shows the true
    // creation time.
    m.CreateAt = stored.CreateAt;
    // Every editable column, so clearing the text or the file is stored.
    return db.SaveColumns(m, {"type", "start_at", "end_at", "content", "remark", "resource_id"});
  }
  m.CreateAt = Now();
  return db.Insert(m);
}

// Deleting an id that does not exist counts as success, unlike deleting a robot.
Status DelMsg(uint32_t msgId) {
  return sql::DB().Model<ScriptsMsgs>().Where("msg_id = ?", msgId).Delete().status;
}

}  // namespace kiv::model::robots
