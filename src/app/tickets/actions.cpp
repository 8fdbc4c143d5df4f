#include "app/tickets/actions.h"

#include <limits>
#include <optional>

#include "model/tickets/tickets.h"
#include "ws/context.h"
#include "ws/pubsub.h"

namespace kiv::app::tickets {
namespace {

namespace model = kiv::model::tickets;
using tables::TicketChangeData;
using tables::Tickets;
using tables::TicketsEvents;

inline constexpr std::string_view ActionAssignToMe = "ticket.assignToMe";

struct AssignToMe {
  uint32_t Ticket = 0;
  KIV_FIELDS(AssignToMe, KIV_FIELD(Ticket, "ticket"))
};

struct AddEventReply {
  uint32_t TicketEventId = 0;
  std::optional<std::vector<TicketChangeData>> Changes;  // null when nothing changed
  KIV_FIELDS(AddEventReply,
             KIV_FIELD(TicketEventId, "ticketEventId"),
             KIV_FIELD(Changes, "ticketChangeData"))
};

// The acting agent: the connection's unique id as a number; 0 when it is none.
uint32_t ActingUid(ws::Context& c) {
  uint64_t uid = c.client.GetUintUniqueId();
  return uid <= std::numeric_limits<uint32_t>::max() ? uint32_t(uid) : 0;
}

void NotifyAssignee(ws::Context& c, uint32_t assignee, uint32_t ticketId) {
  c.SendTo(std::to_string(assignee), ActionAssignToMe, AssignToMe{ticketId});
}

}  // namespace

void ActionSave(ws::Context& c) {
  Tickets t;
  if (auto st = c.GetJson(t); !st.ok()) return c.SendCode(1, "保存数据失败");
  t.CreateUid = ActingUid(c);
  if (t.CreateUid == 0) return c.SendCode(1, "获取用户UID失败");
  if (auto st = model::CreateTicket(t); !st.ok()) return c.SendCode(1, st.message());
  if (t.AssignUid != 0) NotifyAssignee(c, t.AssignUid, t.TicketId);
  else ws::Hub().Topics().Pub(ws::TopicNewTicket, t);
  c.Send(t.TicketId);
}

void ActionAddEvent(ws::Context& c) {
  TicketsEvents e;
  if (auto st = c.GetJson(e); !st.ok()) return c.SendCode(1, "获取工单事件数据失败");
  e.ProcessUid = ActingUid(c);
  if (e.ProcessUid == 0) return c.SendCode(1, "用户ID不是数字: " + c.client.UniqueId());
  auto changes = model::AddTicketEvent(e);
  if (!changes.ok()) return c.SendCode(2, changes.message());
  for (const auto& ch : changes.value) {
    // A role assignment without a user names nobody to tell.
    if (ch.Name != "assignUid" || !ch.Value.is_number()) continue;
    uint64_t uid = ch.Value.is_uint64() ? ch.Value.as_uint64() : uint64_t(std::max<int64_t>(ch.Value.to_number<int64_t>(), 0));
    if (uid != 0) NotifyAssignee(c, uint32_t(uid), e.TicketId);
  }
  AddEventReply r;
  r.TicketEventId = e.TicketEventId;
  if (!changes.value.empty()) r.Changes = std::move(changes.value);
  c.Send(r);
}

void ActionEventData(ws::Context& c) {
  uint64_t ticketId = std::min<uint64_t>(c.GetId("ticketId"), UINT32_MAX);
  protocol::Page page = c.GetPage(100);
  auto list = model::TicketEventList(uint32_t(ticketId), page.P, page.Limit);
  if (!list.ok()) return c.SendCode(1, list.message());
  page.Count = list.value.count;
  page.SetRows(list.value.rows);
  if (!list.value.assigned.empty()) page.SetExd(list.value.assigned);
  c.Send(page);
}

void ActionFindByKey(ws::Context& c) {
  protocol::Page page = c.GetPage(100);
  auto list = model::FindByKey(c.Get("key"), c.GetId("val"), ActingUid(c), c.client.Roles(), page.P, page.Limit);
  if (!list.ok()) return c.SendCode(1, list.message());
  page.Count = list.value.count;
  page.SetRows(list.value.rows);
  if (!list.value.rows.empty()) page.SetExd(list.value.users);
  c.Send(page);
}

}  // namespace kiv::app::tickets
