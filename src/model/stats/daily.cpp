// The hourly job: one statistics row per local day, compiled from the day's dialogs, tickets,
// contacts and contact activities.
#include <ctime>

#include <fmt/format.h>

#include "model/contacts/contacts.h"
#include "model/records/dialog_records.h"
#include "model/stats/stats.h"
#include "model/tickets/tickets.h"
#include "storage/sql/query.h"
#include "util/log.h"
#include "util/time.h"

namespace kiv::model::stats {
namespace {

using namespace std::chrono;

uint32_t Unix(Time t) { return uint32_t(duration_cast<seconds>(t.time_since_epoch()).count()); }

int LocalHour(Time t) {
  std::time_t s = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm.tm_hour;
}

year_month_day Plus(year_month_day d, int n) { return year_month_day{sys_days{d} + days{n}}; }

// The columns a recompilation writes: every count (zeros too), the day and the time of the run.
const std::vector<std::string> kRecompiled = {
    "ymd",        "dialog",          "contact",         "ticket",    "ticket_finish",
    "ticket_not_accept", "ticket_deadline", "activities", "telephone_visit", "msg_visit",
    "email_visit", "meet_visit",     "act_visit",       "last_updated_at"};

// Rows of the day beyond its lowest id: two instances that found no row at the same moment both
// inserted one. Both then keep the lowest, so the day always ends with one row.
Status KeepOneRow(uint32_t ymd) {
  std::vector<uint32_t> ids;
  if (auto st = sql::Model<Statistics>().Where("ymd = ?", ymd).Order("stats_id asc").Pluck("stats_id", ids); !st.ok())
    return st;
  if (ids.size() < 2) return Status::Ok();
  return sql::Model<Statistics>().Where("ymd = ? and stats_id > ?", ymd, ids.front()).Delete().status;
}

}  // namespace

Status StatsCron::DailyStats(std::string_view ymd, Time now) {
  auto date = ParseYmd(ymd);
  if (!date) {
    log::Errorf("转换时间戳失败 {}", std::string(ymd));
    return Status::Error("转换时间戳失败");
  }
  const uint32_t number = YmdNumber(*date);

  // The day's row, the lowest id when there are several.
  Statistics prev;
  auto found = sql::Model<Statistics>().Where("ymd = ?", number).Order("stats_id asc").First(prev);
  if (!found.status.ok()) {
    log::Errorf("按天查询统计数据出错 {}", found.status.message());
    return found.status;
  }

  Statistics s;
  s.StatsId = found.value ? prev.StatsId : 0;
  // The local day: from its midnight up to the next one (23 or 25 hours when the clocks change).
  const int64_t start = LocalMidnight(*date);
  const int64_t end = LocalMidnight(Plus(*date, 1));
  // A part whose read fails keeps the figures of the previous run instead of turning them to 0:
  // the run at 01:00 is the day's last, and a zero written then would stay.
  bool partial = false;

  if (auto t = tickets::AllTicketsByYmd(ymd); t.status.ok()) {
    for (const auto& tk : t.value) {
      ++s.Ticket;
      if (tk.ProcessStatus == tables::TicketProcessStateFinished) ++s.TicketFinish;
      if (tk.AcceptUid == 0) ++s.TicketNotAccept;
    }
  } else {
    log::Errorf("获取工单统计数据失败 {}", t.status.message());
    s.Ticket = prev.Ticket, s.TicketFinish = prev.TicketFinish, s.TicketNotAccept = prev.TicketNotAccept;
    partial = true;
  }

  if (auto n = tickets::DeadlineTicketCount(uint32_t(start)); n.status.ok()) {
    s.TicketDeadline = uint32_t(n.value);
  } else {
    log::Errorf("获取超期工单数据失败 {}", n.status.message());
    s.TicketDeadline = prev.TicketDeadline;
    partial = true;
  }

  {
    // Contacts made in [start, end): those since the day's start less those since its end.
    auto since = contacts::ContactCountByCreateTime(uint32_t(start));
    auto after = since.status.ok() ? contacts::ContactCountByCreateTime(uint32_t(end)) : since;
    if (since.status.ok() && after.status.ok()) {
      s.Contact = since.value > after.value ? uint32_t(since.value - after.value) : 0;
    } else {
      log::Errorf("获取联系人统计数据失败 {}", (since.status.ok() ? after : since).status.message());
      s.Contact = prev.Contact;
      partial = true;
    }
  }

  if (auto n = records::AllDialogRecordsByYmd(std::string(ymd)); n.status.ok()) {
    s.Dialog = uint32_t(n.value);
  } else {
    log::Errorf("获取会话记录统计数据失败 {}", n.status.message());
    s.Dialog = prev.Dialog;
    partial = true;
  }

  if (auto acts = contacts::AllActivitiesByCreateTime(uint32_t(start)); acts.status.ok()) {
    for (const auto& a : acts.value) {
      if (int64_t(a.CreatedAt) >= end) continue;  // a later day's
      ++s.Activities;
      switch (a.ActivityType) {
        case tables::ActivityTypeVisitTelephone: ++s.TelephoneVisit; break;
        case tables::ActivityTypeVisitMsg: ++s.MsgVisit; break;
        case tables::ActivityTypeVisitEmail: ++s.EmailVisit; break;
        case tables::ActivityTypeVisitMeet: ++s.MeetVisit; break;
        case tables::ActivityTypeAct: ++s.ActVisit; break;
        default: break;
      }
    }
  } else {
    log::Errorf("获取联系人活动记录统计数据失败 {}", acts.status.message());
    s.Activities = prev.Activities, s.TelephoneVisit = prev.TelephoneVisit, s.MsgVisit = prev.MsgVisit;
    s.EmailVisit = prev.EmailVisit, s.MeetVisit = prev.MeetVisit, s.ActVisit = prev.ActVisit;
    partial = true;
  }

  s.Ymd = number;
  Status written;
  if (s.StatsId != 0) {
    s.CreatedAt = prev.CreatedAt;
    s.LastUpdatedAt = Unix(now);
    // Every row of the day, should another instance have added one meanwhile.
    written = sql::Model<Statistics>().Where("ymd = ?", number).SaveColumns(s, kRecompiled).status;
  } else {
    s.CreatedAt = Unix(now);
    written = sql::Insert(s);
  }
  if (written.ok()) written = KeepOneRow(number);
  if (!written.ok()) {
    log::Errorf("统计数据保存失败 {} {}", std::string(ymd), written.message());
    return written;
  }
  if (partial) {
    log::Errorf("统计未完成 {}", std::string(ymd));
    return Status::Error("统计未完成");
  }
  log::Info("统计完成");
  return Status::Ok();
}

void StatsCron::RunAt(Time now) const {
  const year_month_day today = LocalDate(now);
  // The first run of a day is the last chance for the day before's late hour.
  if (LocalHour(now) == 1) DailyStats(FormatYmd(Plus(today, -1)), now);
  DailyStats(FormatYmd(today), now);
}

void StatsCron::CatchUp(Time now, int maxDays) {
  const year_month_day today = LocalDate(now);
  Statistics last;
  auto found = sql::Model<Statistics>().Where("ymd < ?", YmdNumber(today)).Order("ymd desc").First(last);
  if (!found.status.ok()) {
    log::Errorf("按天查询统计数据出错 {}", found.status.message());
    return;
  }
  if (!found.value) return;  // nothing compiled yet: nothing was missed
  auto lastDay = ParseYmd(std::to_string(last.Ymd));
  if (!lastDay) return;
  // Settled: a run came after the day had ended.
  const int64_t written = std::max(last.CreatedAt, last.LastUpdatedAt);
  year_month_day from = written >= LocalMidnight(Plus(*lastDay, 1)) ? Plus(*lastDay, 1) : *lastDay;
  const year_month_day earliest = Plus(today, -maxDays);
  if (sys_days{from} < sys_days{earliest}) from = earliest;
  for (year_month_day d = from; sys_days{d} < sys_days{today}; d = Plus(d, 1)) DailyStats(FormatYmd(d), now);
}

}  // namespace kiv::model::stats
