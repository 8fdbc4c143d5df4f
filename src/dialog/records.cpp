/*
 * Loads, saves and lists the stored records of dialog sessions. A dialog's save reads the
 * session's row through LoadDialogRecord, lays the live values over it, merges the stored
 * transcript with the one in memory and writes the row back through SaveRecords; a record id of 0
 * marks a row not inserted yet. A rating given through UpdateScore takes a shorter path that
 * writes one column. The list functions start from the same joined query and log a failed query
 * instead of returning its status.
 */
#include "dialog/records.h"

#include <chrono>
#include <ctime>

#include "dialog/dialog.h"
#include "dialog/robot.h"
#include "dialog/store.h"
#include "storage/sql/query.h"
#include "util/log.h"
#include "ws/client.h"
#include "ws/hub.h"

namespace kiv::dialog {

using tables::DialogRecords;

namespace {

// The local calendar date as one decimal number: 7 March 2024 gives 2024 * 10000 + 3 * 100 + 7 =
// 20240307, so numeric order is date order.
uint32_t Ymd(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return uint32_t((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
}

uint32_t Unix(Time t) {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Left joins keep a record in the result when its channel or the channel's icon has no row.
// Conditions added to this query need the a. prefix, since channel_id exists on both sides of the
// first join.
sql::Query NewChain(const sql::Db& db) {
  return db.Table("dialog_records", "a")
      .Select("a.*, b.*, c.*")
      .LeftJoin("channels as b", " a.channel_id=b.channel_id")
      .LeftJoin("resources as c", " b.icon_rid=c.resource_id");
}

// Paging is set only when p or limit is positive; with both at 0 the query runs without a page.
protocol::Page RunPage(sql::Query q, int64_t p, int64_t limit) {
  sql::ListQuery<tables::DialogRecordsRes, protocol::Page> lq{{}, std::move(q), std::nullopt, "a.dialog_record_id DESC"};
  if (p > 0 || limit > 0) {
    lq.page.emplace();
    lq.page->P = int(p);
    lq.page->Limit = int(limit);
  }
  protocol::Page out;
  if (Status st = sql::RunList(lq, out, false); !st.ok()) {
    log::Errorf("获取聊天记录失败 {}", st.message());
    // Rows becomes an empty JSON list, so the caller still gets a well-formed page after a failed
    // query.
    out.Rows = json::ToRaw(std::vector<tables::DialogRecordsRes>{});
  }
  return out;
}

}  // namespace

// Looks up by record id when there is one, otherwise by dialog and session together. A missing row
// is no error: the status is ok, and callers tell the case by DialogRecordId still being 0.
Status LoadDialogRecord(DialogRecords& r) {
  auto db = sql::DB();
  auto q = db.Model<DialogRecords>();
  if (r.DialogRecordId != 0) {
    q.Where("dialog_record_id = ?", r.DialogRecordId);
  } else {
    if (r.DialogId.empty() || r.SessionId.empty()) return Status::Error("查询参数不完整");
    q.Where("dialog_id = ? and session_id = ?", r.DialogId, r.SessionId);
  }
  auto got = q.First(r);
  if (!got.ok()) return got.status;
  // A row without a Uid, or a session without a row, takes the Uid of the visitor's oldest record.
  // A failure here is ignored and leaves Uid at 0. Callers that don't need the Uid set
  // HasFindVisitorUid beforehand to spare this second query.
  if (r.Uid == 0 && !r.HasFindVisitorUid) {
    r.HasFindVisitorUid = true;
    DialogRecords oldest;
    auto first = db.Model<DialogRecords>().Where("visitor_id = ?", r.VisitorId).Order("dialog_record_id ASC").First(oldest);
    if (first.ok() && first.value) r.Uid = oldest.Uid;
  }
  return Status::Ok();
}

// The record id decides between update and insert, so a caller must have tried to load the row
// first; saving a known session with id 0 would insert a second row.
Status SaveRecords(DialogRecords& r) {
  if (r.VisitorId.empty()) return Status::Error("访客ID不能为空");
  if (r.DialogId.empty() || r.SessionId.empty()) return Status::Error("会话信息不完整");
  auto db = sql::DB();
  return r.DialogRecordId != 0 ? db.Save(r) : db.Insert(r);
}

// Writes the score column alone, so a dialog save running at the same time does not get its other
// columns overwritten with older values.
Status UpdateRecordScore(DialogRecords& r) {
  if (r.DialogRecordId == 0) return Status::Error("查询会话记录失败");
  auto res = sql::DB().Model<DialogRecords>().Where("dialog_record_id = ?", r.DialogRecordId).UpdateColumn("score", sql::Value(int64_t(r.Score)));
  return res.status;
}

Result<uint32_t> GetVisitorUid(const std::string& visitorId) {
  DialogRecords r;
  auto got = sql::DB().Model<DialogRecords>().Where("visitor_id = ?", visitorId).First(r);
  if (!got.ok()) return {got.status, 0};
  return {Status::Ok(), r.Uid};
}

// Rows come back by descending record id, not in the order of ids; an id without a record is
// simply absent.
std::vector<tables::DialogRecordsRes> FindByIds(const std::vector<uint32_t>& ids) {
  std::vector<tables::DialogRecordsRes> rows;
  auto db = sql::DB();
  Status st = NewChain(db).Where("a.dialog_record_id in ?", ids).Order("a.dialog_record_id DESC").Find(rows);
  if (!st.ok()) log::Errorf("获取聊天记录失败 {}", st.message());
  return rows;
}

// ymd has to be in the form Ymd() writes to created_ymd, such as 20240307, which is a day in the
// server's local time.
Result<int64_t> AllDialogRecordsByYmd(const std::string& ymd) {
  return sql::DB().Model<DialogRecords>().Where("created_ymd = ?", ymd).Count();
}

// f.where is the condition's SQL text with one placeholder; isNumber chooses whether the number or
// the text is bound to it.
protocol::Page RecordsPage(const RecordFilter& f, int64_t p, int64_t limit) {
  auto db = sql::DB();
  auto q = NewChain(db);
  if (!f.none) {
    if (f.isNumber) q.Where(f.where, f.number);
    else q.Where(f.where, f.text);
  }
  return RunPage(std::move(q), p, limit);
}

protocol::Page BusinessRecordsPage(const std::string& buid, int64_t startAfter, bool withStart, int64_t p,
                                   int64_t limit) {
  auto db = sql::DB();
  auto q = NewChain(db);
  if (withStart) q.Where("a.start_at > ? and a.business_uid = ?", startAfter, buid);
  else q.Where("a.business_uid = ?", buid);
  return RunPage(std::move(q), p, limit);
}

int64_t LastStoredMsgId(const std::string& dialogId, const std::string& sessionId) {
  DialogRecords r;
  r.DialogId = dialogId;
  r.SessionId = sessionId;
  r.HasFindVisitorUid = true;
  // A failed load, a missing row and an empty transcript all give 0, so the caller can't tell them
  // apart.
  if (!LoadDialogRecord(r).ok() || r.DialogMsg.empty()) return 0;
  std::vector<Msg> stored;
  if (!json::Decode(std::string_view(r.DialogMsg.text), stored).ok() || stored.empty()) return 0;
  // The last element counts as the newest, which relies on transcripts being stored in message
  // order.
  return stored.back().MsgId;
}

// ---- the dialog's side ----------------------------------------------------------------------

void Dialog::SaveDialogRecordLocked() {
  // The caller holds the dialog's lock. The row is loaded first because the write-once columns
  // below depend on what it already holds; when loading fails the save is given up, as going on
  // with id 0 could insert a duplicate row.
  DialogRecords r;
  r.DialogRecordId = uint32_t(dialogRecordId);
  r.VisitorId = VisitorId;
  r.ChannelId = uint32_t(ChannelId);
  r.DialogId = DialogId;
  r.SessionId = sessionId;
  if (Status st = LoadDialogRecord(r); !st.ok()) {
    log::Errorf("保存会话记录失败 {}", st.message());
    return;
  }
  // Identity columns and the rating are written by every save.
  r.VisitorId = VisitorId;
  r.ChannelId = uint32_t(ChannelId);
  r.DialogId = DialogId;
  r.SessionId = sessionId;
  // A score of 0 means the dialog knows no rating: if the row holds 4 and score is 0, the row
  // keeps 4.
  if (score != 0) r.Score = score;
  // Write-once columns: the first save that knows a value fixes it.
  if (r.Answering == 0) r.Answering = uint32_t(answering);
  if (r.RobotId == 0 && robot) r.RobotId = uint32_t(RobotId(*robot));
  if (r.CustomerUid == 0 && customerUser) r.CustomerUid = uint32_t(customerUser->GetUintUniqueId());
  if (r.CustomerUser.empty()) r.CustomerUser = customerUser ? ConnJson(*customerUser) : json::Raw{"null"};
  if (r.StartUser.empty() && StartUser) r.StartUser = ConnJson(*StartUser);
  if (r.DialogUsers.empty()) r.DialogUsers = json::Raw{"{}"};
  if (r.AssignLogs.empty()) r.AssignLogs = json::ToRaw(assignLogs);
  if (r.VisitorView.empty()) r.VisitorView = Params.View;
  if (r.VisitorRegion.empty()) r.VisitorRegion = json::ToRaw(visitorRegion);
  // The business columns need a connection with a user behind it; without one they stay empty and
  // a later save may fill them.
  if (StartUser) {
    if (auto u = StartUser->GetUser()) {
      if (r.BusinessUid.empty()) r.BusinessUid = u->BusinessUid();
      if (r.BusinessNickname.empty()) r.BusinessNickname = u->Nickname();
    }
  }
  // The stored transcript continues: a dialog recreated after a restart carries on its history.
  if (!r.DialogMsg.empty()) {
    std::vector<Msg> stored;
    if (json::Decode(std::string_view(r.DialogMsg.text), stored).ok()) transcript.MergeStored(std::move(stored));
  }
  // Must follow the merge: writing the memory transcript first would lose messages stored before a
  // restart.
  r.DialogMsg = json::ToRaw(transcript.Messages());
  Time now = std::chrono::system_clock::now();
  // The end time moves forward with each save, while the start time and day are fixed by the
  // first.
  r.EndAt = Unix(now);
  if (r.StartAt == 0) r.StartAt = Unix(createdAt);
  if (r.CreatedYmd == 0) r.CreatedYmd = Ymd(createdAt);
  if (Status st = SaveRecords(r); !st.ok()) {
    log::Errorf("保存会话记录失败 {}", st.message());
    return;
  }
  // Keeping the id makes the next save update this row instead of inserting another.
  dialogRecordId = r.DialogRecordId;
  recordUid = r.Uid;
}

Status Dialog::UpdateScore(uint8_t s) {
  DialogRecords r;
  {
    // The lock covers only the copying of the keys, so the queries below don't hold up the dialog.
    std::lock_guard lk(mu);
    r.DialogRecordId = uint32_t(dialogRecordId);
    r.DialogId = DialogId;
    r.SessionId = sessionId;
    r.VisitorId = VisitorId;
  }
  r.HasFindVisitorUid = true;
  if (Status st = LoadDialogRecord(r); !st.ok()) return st;
  // Loading succeeds even without a row, so a session not saved yet is caught here by its id.
  if (r.DialogRecordId == 0) return Status::Error("查询会话记录失败");
  r.Score = s;
  return UpdateRecordScore(r);
}

}  // namespace kiv::dialog
