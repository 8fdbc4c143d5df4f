/*
 * Stores tickets with their event history and answers the console's ticket lists and the counts of
 * the daily statistics. A ticket starts with a creation event; later events go through
 * AddTicketEvent, which turns the event type into a set of column changes and writes event and
 * changes together, leaving the newest state-changing event's id in last_rid. The readers page
 * over events or tickets and then fetch the users those rows name in one extra query. An
 * assign-user event is stored in a form that the event list parses again, so the two must change
 * together.
 */
#include "model/tickets/tickets.h"

#include <charconv>
#include <ctime>
#include <optional>
#include <set>

#include "model/users/users.h"
#include "storage/sql/query.h"
#include "util/log.h"
#include "util/validate.h"

namespace kiv::model::tickets {
namespace {

using namespace tables;  // the ticket enumerations

uint32_t Now() { return uint32_t(std::time(nullptr)); }

// The local calendar day in yyyymmdd form, the key AllTicketsByYmd looks tickets up by. tm_year
// counts from 1900 and tm_mon from 0, so 124, 4 and 15 give 20240515.
uint32_t TodayYmd() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return uint32_t((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
}

// The event data of the two assignment events.
struct AssignData {
  std::string AssignRole;
  // A 0 is refused for an assign-user event, but an assign-role event writes it to assign_uid as
  // it is, which leaves the ticket with a role and no assigned user.
  uint32_t AssignUid = 0;
  KIV_FIELDS(AssignData,
             KIV_FIELD(AssignRole, "assignRole"),
             KIV_FIELD(AssignUid, "assignUid", json::OmitEmpty))
};

TicketChangeData Change(std::string name, boost::json::value v) { return {std::move(name), std::move(v)}; }

// Ticket rows with their creator and the creator's avatar. The left joins keep a ticket in the
// list when its creator has no avatar or no user row.
sql::Query NewChain(const sql::Db& db) {
  return db.Table("tickets", "a")
      .Select("a.*, b.*, c.*")
      .LeftJoin("users as b", "a.create_uid=b.uid")
      .LeftJoin("resources as c", "b.avatar_rid=c.resource_id");
}

}  // namespace

Status CreateTicket(Tickets& t) {
  if (t.CreateUid == 0) return Status::Error("提交工单用户UID未指定");
  if (t.Source == 0) return Status::Error("工单来源未设置");
  if (t.TicketTitle.empty()) return Status::Error("工单标题未设置");
  if (t.Deadline == 0) return Status::Error("请设置截止时间");
  if (auto st = validate::CheckLength(t.TicketTitle, 255, "工单标题"); !st.ok()) return st;
  if (auto st = validate::CheckLength(t.SourceData, 255, "工单来源数据"); !st.ok()) return st;
  if (auto st = validate::CheckLength(t.TicketData, 255, "工单数据"); !st.ok()) return st;
  if (auto st = validate::CheckLength(t.AssignRole, 16, "指派角色"); !st.ok()) return st;
  const uint32_t ymd = TodayYmd();
  return sql::Transaction([&](sql::Db& tx) -> Status {
    // The keys the server owns: a ticket is new, unaccepted and without events.
    t.TicketId = 0;
    t.AcceptUid = 0;
    t.AcceptedAt = 0;
    t.LastRid = 0;
    t.CreatedYmd = ymd;
    t.CreatedAt = Now();
    t.TicketStatus = TicketStatusOpen;
    t.ProcessStatus = TicketProcessStateUnprocessed;
    // The ticket goes in first because its insert sets the TicketId that the creation event refers
    // to.
    if (auto st = tx.Insert(t); !st.ok()) return st;
    TicketsEvents e;
    e.TicketId = t.TicketId;
    e.EventType = TicketEventCreate;
    e.ProcessUid = t.CreateUid;
    e.ProcessAt = t.CreatedAt;
    return tx.Insert(e);
  });
}

Result<std::vector<TicketChangeData>> AddTicketEvent(TicketsEvents& e) {
  using Changes = std::vector<TicketChangeData>;
  if (e.TicketId == 0) return {Status::Error("请指定工单ID"), {}};
  if (e.EventType == 0) return {Status::Error("请指定事件类型"), {}};
  if (e.ProcessUid == 0) return {Status::Error("请指定用户"), {}};
  if (auto st = validate::CheckLength(e.EventData, 255, "事件数据"); !st.ok()) return {st, {}};
  if (e.ProcessAt == 0) e.ProcessAt = Now();

  sql::Db db = sql::DB();
  Tickets ticket;
  // The stored row is needed for two checks: that the ticket exists, and whom it is assigned to
  // now.
  auto got = db.Model<Tickets>().Where("ticket_id = ?", e.TicketId).First(ticket);
  if (!got.ok()) return {got.status, {}};
  if (!got.value) return {Status::Error("工单不存在"), {}};

  // Columns to update on the ticket, by name; left empty, the event is recorded and the ticket row
  // stays untouched. `changes` reports the same update to the caller under JSON field names.
  std::map<std::string, sql::Value> columns;
  Changes changes;
  switch (e.EventType) {
    case TicketEventAccept:
      columns = {{"accept_uid", sql::Value(e.ProcessUid)}, {"accepted_at", sql::Value(e.ProcessAt)}};
      changes.push_back(Change("acceptUid", e.ProcessUid));
      break;
    case TicketEventClose:
    case TicketEventReopen: {
      // Closing and reopening touch ticket_status alone; process_status and the acceptance keep
      // their values.
      int status = e.EventType == TicketEventClose ? TicketStatusClose : TicketStatusOpen;
      columns = {{"ticket_status", sql::Value(status)}};
      changes.push_back(Change("ticketStatus", status));
      break;
    }
    case TicketEventAssignRole:
    case TicketEventAssignUid: {
      AssignData data;
      if (auto st = json::Decode(e.EventData, data); !st.ok()) return {st, {}};
      if (auto st = validate::CheckLength(data.AssignRole, 16, "指派角色"); !st.ok()) return {st, {}};
      if (e.EventType == TicketEventAssignUid) {
        if (data.AssignUid == 0) return {Status::Error("指派用户UID不能为空"), {}};
        if (data.AssignUid == ticket.AssignUid) return {Status::Error("请不要重复指派"), {}};
        // The JSON is replaced by the bare uid, so {"assignUid":42} is stored as "42";
        // TicketEventList reads that number back to find the user.
        e.EventData = std::to_string(data.AssignUid);
        // A new assignee has not accepted yet: clearing the acceptance lets an open ticket show up
        // under "waitAssign" and "#noAccept" again.
        columns = {{"accept_uid", sql::Value(0)}, {"accepted_at", sql::Value(0)}};
      } else {
        e.EventData = data.AssignRole;
      }
      // Both columns are written for either event type, so an assignment replaces the previous
      // role and user as a pair.
      columns["assign_role"] = sql::Value(data.AssignRole);
      columns["assign_uid"] = sql::Value(data.AssignUid);
      changes.push_back(Change("assignRole", boost::json::value(data.AssignRole)));
      changes.push_back(Change("assignUid", data.AssignUid));
      break;
    }
    case TicketEventUnprocessed:
    case TicketEventFinished:
    case TicketEventNoProcess: {
      int status = e.EventType == TicketEventUnprocessed ? TicketProcessStateUnprocessed
                   : e.EventType == TicketEventFinished  ? TicketProcessStateFinished
                                                          : TicketProcessStateNoProcess;
      columns = {{"process_status", sql::Value(status)}};
      changes.push_back(Change("processStatus", status));
      break;
    }
    default:
      break;  // a reply, a note or a type of the console's own: recorded only
  }

  e.TicketEventId = 0;  // the server's key
  // The event is inserted first because last_rid takes the id that insert produces. Events without
  // column changes return before that, so a reply does not move last_rid.
  Status st = db.Transaction([&](sql::Db& tx) -> Status {
    if (auto ins = tx.Insert(e); !ins.ok()) return ins;
    if (columns.empty()) return Status::Ok();
    columns["last_rid"] = sql::Value(e.TicketEventId);
    return tx.Model<Tickets>().Where("ticket_id = ?", e.TicketId).UpdateColumns(columns).status;
  });
  if (!st.ok()) return {st, {}};
  return {Status::Ok(), std::move(changes)};
}

Result<EventPage> TicketEventList(uint32_t ticketId, int64_t page, int64_t limit) {
  auto q = sql::DB()
               .Table("tickets_events", "a")
               .Select("a.*, b.*, c.*")
               .LeftJoin("users as b", "a.process_uid=b.uid")
               .LeftJoin("resources as c", "b.avatar_rid=c.resource_id")
               .Where("a.ticket_id = ?", ticketId);
  EventPage out;
  // Counted before Order and Paginate are added, so the count covers all of the ticket's events
  // and not just the page.
  auto count = q.Count();
  if (!count.ok()) return {count.status, {}};
  out.count = count.value;
  if (auto st = q.Order("a.ticket_event_id DESC").Paginate(page, limit).Find(out.rows); !st.ok()) return {st, {}};
  std::vector<uint32_t> uids;
  for (const auto& r : out.rows) {
    if (r.Event.EventType != TicketEventAssignUid) continue;
    uint32_t uid = 0;
    const std::string& d = r.Event.EventData;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), uid);
    // The whole text must be a nonzero number; an event whose data is anything else stays in the
    // list, only without a user looked up for it.
    if (ec == std::errc() && p == d.data() + d.size() && uid != 0) uids.push_back(uid);
  }
  if (!uids.empty()) out.assigned = users::GetByUidList(uids);
  return {Status::Ok(), std::move(out)};
}

// Works in three steps: the key picks the where-clause, count and page ids are read from the
// tickets, and then the joined rows are loaded for those ids. A key that matches no branch adds no
// condition and lists all tickets.
Result<TicketPage> FindByKey(std::string_view key, uint64_t val, uint32_t me, const std::vector<std::string>& roles,
                             int64_t page, int64_t limit) {
  // The where-clauses name the tickets' own columns only: the count and the page's ids are read
  // from the tickets alone, and the joins are made for the page's rows.
  sql::Db db = sql::DB();
  auto q = db.Table("tickets", "a");
  std::vector<sql::OrPart> anyOf;  // the parts of an OR, when the key's condition is one
  const int open = TicketStatusOpen, closed = TicketStatusClose;
  if (key == "#id#") {
    if (val == 0) return {Status::Error("工单ID不能为空"), {}};
    q.Where("a.ticket_id = ?", val);
  } else if (key == "pending") {
    q.Where("a.accept_uid = ? and a.ticket_status = ?", me, open);
  } else if (key == "myCreate") {
    q.Where("a.create_uid = ?", me);
  } else if (key == "solution") {
    q.Where("a.accept_uid = ? and a.process_status = ? and a.ticket_status = ?", me, int(TicketProcessStateNoProcess),
            closed);
  } else if (key == "completed") {
    q.Where("a.accept_uid = ? and a.process_status = ? and a.ticket_status = ?", me, int(TicketProcessStateFinished),
            closed);
  } else if (key == "#noAccept") {
    q.Where("a.accept_uid = 0 and a.ticket_status = ?", open);
  } else if (key == "assignToMe") {
    q.Where("a.assign_uid = ?", me);
  } else if (key == "waitAssign") {
    std::vector<std::string> codes;
    for (const auto& r : roles)
      if (r != "superAdmin" && !r.empty()) codes.push_back(r);
    // Assigned to me or to one of my roles: each an index read of its own (see CountAny).
    q.Where("a.ticket_status = ? and a.accept_uid = 0", open);
    // A role code given twice adds one part only.
    std::set<std::string> seenCodes;
    for (const auto& c : codes)
      if (seenCodes.insert(c).second) anyOf.push_back({"a.assign_role = ?", {sql::detail::MakeArg(c)}});
    // This part is added whatever the roles are, so `anyOf` is never empty for "waitAssign" and
    // the empty test below reliably tells the two query forms apart.
    anyOf.push_back({"a.assign_uid = ?", {sql::detail::MakeArg(me)}});
  } else if (key == "#statusOpen") {
    q.Where("a.ticket_status = ?", open);
  } else if (key == "#deadlineExpire") {
    // The rule of DeadlineTicketCount: a deadline is set and has passed.
    q.Where("a.deadline > 0 and a.deadline <= ? and a.ticket_status = ?", Now(), open);
  }
  TicketPage out;
  auto count = anyOf.empty() ? q.Count() : sql::CountAny(q, anyOf);
  out.count = count.ok() ? count.value : 0;
  std::vector<uint32_t> ids;
  Status idsSt = anyOf.empty() ? q.Order("a.ticket_id DESC").Paginate(page, limit).Pluck("a.ticket_id", ids)
                               : sql::PageAny(q, anyOf, "a.ticket_id", page, limit, ids);
  if (!idsSt.ok()) return {idsSt, {}};
  // A page past the end still returns the total count, with no rows.
  if (ids.empty()) return {Status::Ok(), std::move(out)};
  // An "in" list does not fix the order of its result, so the newest-first order has to be asked
  // for again.
  if (auto st = NewChain(db).Where("a.ticket_id in ?", ids).Order("a.ticket_id DESC").Find(out.rows); !st.ok())
    return {st, {}};
  std::vector<uint32_t> uids;
  // Acceptor and assignee are often the same user, within a ticket and across the page; `seen`
  // keeps each uid once, and 0, meaning nobody, is left out.
  std::set<uint32_t> seen;
  for (const auto& r : out.rows)
    for (uint32_t uid : {r.Ticket.AcceptUid, r.Ticket.AssignUid})
      if (uid != 0 && seen.insert(uid).second) uids.push_back(uid);
  if (!uids.empty()) out.users = users::GetByUidList(uids);
  return {Status::Ok(), std::move(out)};
}

Result<std::vector<Tickets>> AllTicketsByYmd(std::string_view ymd) {
  std::vector<Tickets> rows;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(ymd.data(), ymd.data() + ymd.size(), n);
  auto q = sql::DB().Model<Tickets>();
  // Text that is a number from end to end is bound as a number; anything else, the empty string
  // included, is compared as text.
  if (ec == std::errc() && p == ymd.data() + ymd.size()) q.Where("created_ymd = ?", n);
  else q.Where("created_ymd = ?", std::string(ymd));
  if (auto st = q.Find(rows); !st.ok()) return {st, {}};
  return {Status::Ok(), std::move(rows)};
}

// Only the deadline is measured against t, so a caller can ask about a past moment; the open
// status is the one stored when the query runs. Without deadline > 0, tickets with no deadline
// would count as overdue.
Result<int64_t> DeadlineTicketCount(uint32_t t) {
  return sql::DB()
      .Model<Tickets>()
      .Where("ticket_status = ? and deadline > 0 and deadline <= ?", int(TicketStatusOpen), t)
      .Count();
}

}  // namespace kiv::model::tickets
