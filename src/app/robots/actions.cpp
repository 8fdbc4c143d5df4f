#include "app/robots/actions.h"

#include "model/robots/robots.h"
#include "robot/engine.h"
#include "ws/context.h"
#include "ws/pubsub.h"

namespace kiv::app::robots {
namespace {

namespace mr = model::robots;

// A negative id counts as 0.
uint32_t Id(const ws::Context& c, std::string_view key) {
  int64_t v = c.GetInt(key);
  return v <= 0 || v > int64_t(UINT32_MAX) ? 0 : uint32_t(v);
}

struct ScriptReply {
  tables::ScriptRes Script;
  KIV_FIELDS(ScriptReply, KIV_FIELD(Script, "script"))
};

}  // namespace

void ActionRobotList(ws::Context& c) { c.Send(mr::GetAllRobots()); }

void ActionRobotEnableList(ws::Context& c) { c.Send(mr::GetRobotsByStatus(tables::RobotStatusEnable)); }

void ActionRobotSave(ws::Context& c) {
  mr::RobotInfo f;
  if (Status st = c.GetJson(f); !st.ok()) return c.SendCode(1, "数据格式不正确 -> " + st.message());
  if (Status st = mr::SaveRobot(f); !st.ok()) return c.SendCode(1, "保存数据失败: " + st.message());
  robot::Announce(ws::TopicRobotUpdate);
  c.SendOk();
}

void ActionRobotChangeStatus(ws::Context& c) {
  if (Status st = mr::SetStatus(Id(c, "robotId"), c.GetInt("status")); !st.ok()) return c.SendCode(1, st.message());
  robot::Announce(ws::TopicRobotUpdate);
  c.SendOk();
}

void ActionRobotDelete(ws::Context& c) {
  if (Status st = mr::Delete(Id(c, "robotId")); !st.ok()) return c.SendCode(1, st.message());
  robot::Announce(ws::TopicRobotUpdate);
  c.SendOk();
}

void ActionEventAllEvents(ws::Context& c) {
  auto all = mr::GetAllEvents();
  if (!all.ok()) return c.SendCode(1, all.status.message());
  c.Send(all.value);
}

void ActionEventSave(ws::Context& c) {
  tables::Events e;
  if (Status st = c.GetJson(e); !st.ok()) return c.SendCode(1, st.message());
  if (Status st = mr::SaveEvent(e); !st.ok()) return c.SendCode(1, st.message());
  robot::Announce(ws::TopicScriptUpdate);
  c.Send(json::H{{"eventId", boost::json::value(e.EventId)}});
}

void ActionScriptPageList(ws::Context& c) {
  int64_t p = c.GetInt("p"), limit = c.GetInt("limit");
  if (limit < 10) limit = 10;
  if (limit > 100) limit = 100;
  if (p <= 0) p = 1;
  int64_t count = 0;
  auto rows = mr::PageList(p, limit, count);
  json::H data;
  data["rows"] = json::ToValue(rows);
  data["p"] = p;
  data["limit"] = limit;
  data["count"] = count;
  c.Send(data);
}

void ActionScriptDetail(ws::Context& c) {
  auto got = mr::GetById(Id(c, "scriptId"));
  c.Send(ScriptReply{got.value});
}

void ActionScriptUpdate(ws::Context& c) {
  tables::Scripts s;
  if (Status st = c.GetJson(s); !st.ok()) return c.SendCode(1, st.message());
  if (Status st = mr::Update(s); !st.ok()) {
    // A tree that does not read is the request's fault, as a request that does not parse.
    bool request = st.message().rfind("脚本", 0) == 0;
    return c.SendCode(request ? 1 : 2, st.message());
  }
  robot::Announce(ws::TopicScriptUpdate);
  c.Send(ScriptReply{mr::GetById(s.ScriptId).value});
}

void ActionScriptDelete(ws::Context& c) {
  tables::Scripts s;
  s.ScriptId = Id(c, "scriptId");
  if (Status st = mr::Delete(s); !st.ok()) return c.SendCode(1, st.message());
  robot::Announce(ws::TopicScriptUpdate);
  c.SendOk();
}

void ActionMsgPageList(ws::Context& c) {
  protocol::Page page = c.GetPage(100);
  int64_t count = 0;
  auto rows = mr::MsgsPageList(page.P, page.Limit, count);
  if (!rows.ok()) return c.SendCode(1, rows.status.message());
  page.Count = count;
  page.Rows = json::ToRaw(rows.value);
  c.Send(page);
}

void ActionMsgFindByIds(ws::Context& c) {
  auto v = json::Parse(c.Params());
  if (!v.ok() || !v.value.is_array()) return c.SendCode(1, "参数格式错误");
  std::vector<uint64_t> ids;
  for (auto& e : v.value.as_array()) {
    if (e.is_uint64()) ids.push_back(e.as_uint64());
    else if (e.is_int64() && e.as_int64() >= 0) ids.push_back(uint64_t(e.as_int64()));
    else return c.SendCode(1, "参数格式错误");
  }
  auto rows = mr::FindMsgById(ids);
  if (!rows.ok()) return c.SendCode(2, rows.status.message());
  c.Send(rows.value);
}

void ActionMsgSave(ws::Context& c) {
  tables::ScriptsMsgs m;
  if (Status st = c.GetJson(m); !st.ok()) return c.SendCode(1, "获取参数失败");
  if (Status st = mr::SaveMsg(m); !st.ok()) return c.SendCode(2, st.message());
  robot::Announce(ws::TopicMsgTplUpdate);
  c.Send(m);
}

void ActionMsgDelete(ws::Context& c) {
  uint32_t id = Id(c, "msgId");
  if (id == 0) return c.SendCode(1, "消息模板ID不能为空");
  if (Status st = mr::DelMsg(id); !st.ok()) return c.SendCode(2, st.message());
  // Dialogs must stop sending a deleted template.
  robot::Announce(ws::TopicMsgTplUpdate);
  c.SendOk();
}

}  // namespace kiv::app::robots
