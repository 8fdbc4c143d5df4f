#pragma once
// Tickets (table tickets) and their history (table tickets_events). The ticket row carries the
// current state; every change is an event, written with the change in one transaction.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tables/composite.h"
#include "tables/records.h"
#include "util/status.h"

namespace kiv::model::tickets {

using tables::TicketChangeData;
using tables::TicketInfo;
using tables::Tickets;
using tables::TicketsEvents;
using tables::TicketsEventsApiRes;
using tables::UsersAndAvatar;

// Validates ("提交工单用户UID未指定", "工单来源未设置", "工单标题未设置", "请设置截止时间"), sets the
// creation day and time, status open and unprocessed, clears the keys the server owns (id,
// acceptance, last event), and stores the ticket and its creation event in one transaction. On
// success `t.TicketId` is set.
Status CreateTicket(Tickets& t);

// Validates and applies one event ("请指定工单ID", "请指定事件类型", "请指定用户", "工单不存在",
// "指派用户UID不能为空", "请不要重复指派"); the event and the ticket change are one transaction.
// Returns the changed ticket fields; `e.TicketEventId` is set.
Result<std::vector<TicketChangeData>> AddTicketEvent(TicketsEvents& e);

// One page of a ticket's events, newest first, with the users the assign-user events name.
struct EventPage {
  std::vector<TicketsEventsApiRes> rows;
  int64_t count = 0;
  std::vector<UsersAndAvatar> assigned;
};
Result<EventPage> TicketEventList(uint32_t ticketId, int64_t page, int64_t limit);

// A ticket list by the console's key ("#id#", "pending", "myCreate", "solution", "completed",
// "#noAccept", "assignToMe", "waitAssign", "#statusOpen", "#deadlineExpire"; any other key: all
// tickets), newest first, with the accepting and assigned users. `me` is the agent's uid, `roles`
// its role codes ("waitAssign" matches each of them but "superAdmin"), `val` the id of "#id#"
// (0: "工单ID不能为空").
struct TicketPage {
  std::vector<TicketInfo> rows;
  int64_t count = 0;
  std::vector<UsersAndAvatar> users;
};
Result<TicketPage> FindByKey(std::string_view key, uint64_t val, uint32_t me, const std::vector<std::string>& roles,
                             int64_t page, int64_t limit);

// For the daily statistics: the tickets created on that day (yyyymmdd as text), and the number of
// open tickets whose deadline is set and has passed at Unix time t (the rule of "#deadlineExpire").
Result<std::vector<Tickets>> AllTicketsByYmd(std::string_view ymd);
Result<int64_t> DeadlineTicketCount(uint32_t t);

}  // namespace kiv::model::tickets
