/*
 * Reads and writes dialog session rows and lists them joined with their channel and that channel's
 * icon. The single-row functions query the DialogRecords model and hand back the store's status,
 * while the two paged listings choose a filter and share one joined chain and one page runner,
 * which answers a failed query with an empty page. A row is found by its id or, without one, by
 * dialog id plus session id. The transcript grows through a conditional update, so a writer
 * holding an outdated view of it changes nothing.
 */
#include "model/records/dialog_records.h"

#include "storage/sql/query.h"
#include "storage/sql/schema.h"
#include "util/log.h"
#include "util/validate.h"

namespace kiv::model::records {

using tables::DialogRecords;

namespace {

// Left joins keep a record in the listing when its channel or icon row is gone. Filters added to
// this chain must use the aliases a, b and c.
sql::Query NewChain(const sql::Db& db) {
  return db.Table("dialog_records", "a")
      .Select("a.*, b.*, c.*")
      .LeftJoin("channels as b", " a.channel_id=b.channel_id")
      .LeftJoin("resources as c", " b.icon_rid=c.resource_id");
}

// Paging is set as soon as either number is positive, so p = 0 with limit = 20 still sets it. A
// failed query is logged and Rows is overwritten with an encoded empty list; the caller gets no
// error.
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
    out.Rows = json::ToRaw(std::vector<tables::DialogRecordsRes>{});
  }
  return out;
}

}  // namespace

// Ok does not mean that a row was found: a lookup without a match also ends in Ok, so callers must
// look at the record itself.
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
  // A record without a user borrows the uid of the visitor's oldest record (lowest id). The flag
  // is set before the query, so a failed or empty lookup is not repeated for this object. The uid
  // is filled in memory and not written here.
  if (r.Uid == 0 && !r.HasFindVisitorUid) {
    r.HasFindVisitorUid = true;
    DialogRecords oldest;
    auto first = db.Model<DialogRecords>().Where("visitor_id = ?", r.VisitorId).Order("dialog_record_id ASC").First(oldest);
    if (first.ok() && first.value) r.Uid = oldest.Uid;
  }
  return Status::Ok();
}

Status SaveRecords(DialogRecords& r) {
  if (r.VisitorId.empty()) return Status::Error("访客ID不能为空");
  if (r.DialogId.empty() || r.SessionId.empty()) return Status::Error("会话信息不完整");
  auto db = sql::DB();
  return r.DialogRecordId != 0 ? db.Save(r) : db.Insert(r);
}

Status UpdateRecordScore(DialogRecords& r) {
  if (r.DialogRecordId == 0) return Status::Error("查询会话记录失败");
  // Writes this one column, so a score cannot overwrite a transcript that was appended to in the
  // meantime.
  auto res = sql::DB().Model<DialogRecords>().Where("dialog_record_id = ?", r.DialogRecordId).UpdateColumn("score", sql::Value(int64_t(r.Score)));
  return res.status;
}

Result<bool> AppendRecordMsgs(uint32_t id, size_t size, const std::string& tail, const std::string& more,
                              uint32_t endAt) {
  // The update drops one closing bracket and concatenates, so `more` must bring its own leading
  // comma and final "]". Two bytes is the length of an empty array, the shortest transcript there
  // can be.
  if (id == 0 || size < 2 || tail.empty() || (!more.empty() && (more.size() < 2 || more.front() != ',' || more.back() != ']'))) {
    return {Status::Error("会话消息追加参数无效"), false};
  }
  auto db = sql::DB();
  auto dialect = db.dialect();
  if (!dialect) return {db.Exec("").status, false};  // no store: its error
  // The stored text loses its closing "]" and gets `more`; lengths and the tail are compared as
  // bytes (the tail is cut at a character boundary, its length counted in characters where the
  // dialect cuts by characters).
  const std::string table = sql::Quote(*dialect, db.TableName("dialog_records"));
  const bool lite = *dialect == sql::Dialect::SQLite;
  // Check and append are one statement, so no other writer can get in between. Stored [{"a":1}]
  // (size 9) with more = ,{"b":2}] becomes [{"a":1},{"b":2}], and the next call must pass size 9 -
  // 1 + 9 = 17.
  std::string sqlText = "UPDATE " + table + " SET ";
  if (!more.empty()) {
    sqlText += lite ? "dialog_msg = substr(dialog_msg, 1, length(dialog_msg) - 1) || ?, "
                    : "dialog_msg = CONCAT(LEFT(dialog_msg, CHAR_LENGTH(dialog_msg) - 1), ?), ";
  }
  sqlText += lite ? "end_at = ? WHERE dialog_record_id = ? AND length(CAST(dialog_msg AS BLOB)) = ?"
                    " AND substr(CAST(dialog_msg AS BLOB), -?) = CAST(? AS BLOB)"
                  : "end_at = ? WHERE dialog_record_id = ? AND LENGTH(dialog_msg) = ?"
                    " AND CAST(RIGHT(dialog_msg, ?) AS BINARY) = CAST(? AS BINARY)";
  // A tail of é"}] is 5 bytes but 4 characters: SQLite cuts a blob and gets 5, while RIGHT on
  // MariaDB cuts text and gets 4.
  const uint64_t tailLen = lite ? tail.size() : validate::Utf8Length(tail);
  // Arguments follow the order of the placeholders: `more` belongs to the SET part and comes first
  // when it is present.
  auto res = more.empty() ? db.Exec(sqlText, endAt, id, uint64_t(size), tailLen, tail)
                          : db.Exec(sqlText, more, endAt, id, uint64_t(size), tailLen, tail);
  if (!res.ok()) return {res.status, false};
  return {Status::Ok(), res.value.affected == 1};
}

// An unknown visitor is no error: the uid of a fresh record is returned with Ok.
Result<uint32_t> GetVisitorUid(const std::string& visitorId) {
  DialogRecords r;
  auto got = sql::DB().Model<DialogRecords>().Where("visitor_id = ?", visitorId).First(r);
  if (!got.ok()) return {got.status, 0};
  return {Status::Ok(), r.Uid};
}

// Rows come back by descending id, not in the order of `ids`, and ids without a row are simply
// absent.
std::vector<tables::DialogRecordsRes> FindByIds(const std::vector<uint32_t>& ids) {
  std::vector<tables::DialogRecordsRes> rows;
  auto db = sql::DB();
  Status st = NewChain(db).Where("a.dialog_record_id in ?", ids).Order("a.dialog_record_id DESC").Find(rows);
  if (!st.ok()) log::Errorf("获取聊天记录失败 {}", st.message());
  return rows;
}

Result<int64_t> AllDialogRecordsByYmd(const std::string& ymd) {
  return sql::DB().Model<DialogRecords>().Where("created_ymd = ?", ymd).Count();
}

// f.where becomes part of the SQL text, so it must be a fixed clause with exactly one placeholder;
// the value itself is bound, as number or text.
protocol::Page RecordsPage(const RecordFilter& f, int64_t p, int64_t limit) {
  auto db = sql::DB();
  auto q = NewChain(db);
  if (!f.none) {
    if (f.isNumber) q.Where(f.where, f.number);
    else q.Where(f.where, f.text);
  }
  return RunPage(std::move(q), p, limit);
}

// The start bound is exclusive: with startAfter = 1000 a session started at 1000 is left out and
// one started at 1001 is listed.
protocol::Page BusinessRecordsPage(const std::string& buid, int64_t startAfter, bool withStart, int64_t p,
                                   int64_t limit) {
  auto db = sql::DB();
  auto q = NewChain(db);
  if (withStart) q.Where("a.start_at > ? and a.business_uid = ?", startAfter, buid);
  else q.Where("a.business_uid = ?", buid);
  return RunPage(std::move(q), p, limit);
}

}  // namespace kiv::model::records
