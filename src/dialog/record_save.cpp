// The dialog's side of its record in dialog_records: the save of a live dialog and of its rating.
#include <chrono>
#include <ctime>

#include "dialog/dialog.h"
#include "dialog/record_take.h"
#include "dialog/record_spool.h"
#include "dialog/robot.h"
#include "dialog/store.h"
#include "model/records/dialog_records.h"
#include "util/log.h"
#include "util/worker_pool.h"
#include "ws/client.h"
#include "ws/hub.h"

namespace kiv::dialog {

WorkerPool& RecordSavers() {
  static auto* pool = new WorkerPool(4);  // never destroyed: a save may still run at exit
  return *pool;
}

using tables::DialogRecords;
using model::records::LoadDialogRecord;
using model::records::SaveRecords;
using model::records::UpdateRecordScore;

namespace {

uint32_t Ymd(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return uint32_t((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
}

uint32_t Unix(Time t) {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

int64_t LastStoredMsgId(const std::string& dialogId, const std::string& sessionId) {
  DialogRecords r;
  r.DialogId = dialogId;
  r.SessionId = sessionId;
  r.HasFindVisitorUid = true;
  if (!LoadDialogRecord(r).ok() || r.DialogMsg.empty()) return 0;
  std::vector<Msg> stored;
  if (!json::Decode(std::string_view(r.DialogMsg.text), stored).ok() || stored.empty()) return 0;
  return stored.back().MsgId;
}

namespace {

// What a save remembers of the text it wrote: enough of its end that another writer's change
// shows (with the size), cut at a character boundary so that it is text of its own.
constexpr size_t kTailBytes = 48;

std::string TailOf(const std::string& text) {
  size_t from = text.size() > kTailBytes ? text.size() - kTailBytes : 0;
  while (from < text.size() && (uint8_t(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

bool StillMine(const StoredTranscript& known, const std::string& text) {
  return known.size != 0 && text.size() == known.size && text.ends_with(known.tail);
}

// The write-once columns, in the order of the bits of Dialog::emptyInRow.
template <class F>
void EachWriteOnce(const DialogRecords& r, F&& f) {
  f(r.Answering == 0, std::to_string(r.Answering));
  f(r.RobotId == 0, std::to_string(r.RobotId));
  f(r.CustomerUid == 0, std::to_string(r.CustomerUid));
  f(r.CustomerUser.empty(), std::string_view(r.CustomerUser.text));
  f(r.StartUser.empty(), std::string_view(r.StartUser.text));
  f(r.DialogUsers.empty(), std::string_view(r.DialogUsers.text));
  f(r.AssignLogs.empty(), std::string_view(r.AssignLogs.text));
  f(r.VisitorView.empty(), std::string_view(r.VisitorView));
  f(r.VisitorRegion.empty(), std::string_view(r.VisitorRegion.text));
  f(r.BusinessUid.empty(), std::string_view(r.BusinessUid));
  f(r.BusinessNickname.empty(), std::string_view(r.BusinessNickname));
  f(r.StartAt == 0, std::to_string(r.StartAt));
  f(r.CreatedYmd == 0, std::to_string(r.CreatedYmd));
}

uint32_t EmptyWriteOnce(const DialogRecords& row) {
  uint32_t mask = 0, bit = 1;
  EachWriteOnce(row, [&](bool empty, auto&&) {
    if (empty) mask |= bit;
    bit <<= 1;
  });
  return mask;
}

}  // namespace

Status StoreRecordDraft(const DialogRecords& draft, DialogRecords& saved, std::string& storedMsgs,
                        StoredTranscript* mine) {
  StoredTranscript known;
  if (mine) std::swap(known, *mine);  // cleared until this call has stored the row
  DialogRecords r;
  r.DialogRecordId = draft.DialogRecordId;
  r.VisitorId = draft.VisitorId;
  r.ChannelId = draft.ChannelId;
  r.DialogId = draft.DialogId;
  r.SessionId = draft.SessionId;
  if (Status st = LoadDialogRecord(r); !st.ok()) return st;
  // Identity columns and the rating are written by every save.
  r.VisitorId = draft.VisitorId;
  r.ChannelId = draft.ChannelId;
  r.DialogId = draft.DialogId;
  r.SessionId = draft.SessionId;
  if (draft.Score != 0) r.Score = draft.Score;
  // Write-once columns: the first save that knows a value fixes it.
  if (r.Answering == 0) r.Answering = draft.Answering;
  if (r.RobotId == 0) r.RobotId = draft.RobotId;
  if (r.CustomerUid == 0) r.CustomerUid = draft.CustomerUid;
  if (r.CustomerUser.empty()) r.CustomerUser = draft.CustomerUser;
  if (r.StartUser.empty()) r.StartUser = draft.StartUser;
  if (r.DialogUsers.empty()) r.DialogUsers = draft.DialogUsers;
  if (r.AssignLogs.empty()) r.AssignLogs = draft.AssignLogs;
  if (r.VisitorView.empty()) r.VisitorView = draft.VisitorView;
  if (r.VisitorRegion.empty()) r.VisitorRegion = draft.VisitorRegion;
  if (r.BusinessUid.empty()) r.BusinessUid = draft.BusinessUid;
  if (r.BusinessNickname.empty()) r.BusinessNickname = draft.BusinessNickname;
  // The stored transcript continues: a dialog recreated after a restart carries on its history.
  storedMsgs.clear();
  std::vector<Msg> stored;
  const bool mineStill = StillMine(known, r.DialogMsg.text);
  if (!mineStill && !r.DialogMsg.empty() && json::Decode(std::string_view(r.DialogMsg.text), stored).ok() &&
      !stored.empty()) {
    storedMsgs = r.DialogMsg.text;
    std::vector<Msg> mem;
    if (!draft.DialogMsg.empty() && !json::Decode(std::string_view(draft.DialogMsg.text), mem).ok()) {
      return Status::Error("会话消息解析失败");
    }
    Transcript merged;
    merged.MergeStored(std::move(mem));
    merged.MergeStored(std::move(stored));
    r.DialogMsg = json::ToRaw(merged.Messages());
  } else {
    r.DialogMsg = draft.DialogMsg.empty() ? json::Raw{"[]"} : draft.DialogMsg;
  }
  r.EndAt = draft.EndAt;
  if (r.StartAt == 0) r.StartAt = draft.StartAt;
  if (r.CreatedYmd == 0) r.CreatedYmd = draft.CreatedYmd;
  if (Status st = SaveRecords(r); !st.ok()) return st;
  if (mine) {
    mine->size = r.DialogMsg.text.size();
    mine->tail = TailOf(r.DialogMsg.text);
  }
  saved = std::move(r);
  return Status::Ok();
}

size_t Dialog::ColumnsDigest(const DialogRecords& draft, uint32_t emptyInRow) {
  size_t h = std::hash<uint32_t>{}(draft.Score);
  uint32_t bit = 1;
  EachWriteOnce(draft, [&](bool, auto&& value) {
    if (emptyInRow & bit) h = h * 1000003u ^ std::hash<std::string_view>{}(std::string_view(value));
    bit <<= 1;
  });
  return h;
}

// ---- the dialog's side ----------------------------------------------------------------------

DialogRecords Dialog::RecordDraftLocked() const {
  DialogRecords r;
  r.DialogRecordId = uint32_t(dialogRecordId);
  r.VisitorId = VisitorId;
  r.ChannelId = uint32_t(ChannelId);
  r.DialogId = DialogId;
  r.SessionId = sessionId;
  r.Score = score;
  r.Answering = uint32_t(answering);
  if (robot) r.RobotId = uint32_t(RobotId(*robot));
  if (customerUser) r.CustomerUid = uint32_t(customerUser->GetUintUniqueId());
  r.CustomerUser = customerUser ? ConnJson(*customerUser) : json::Raw{"null"};
  if (StartUser) r.StartUser = ConnJson(*StartUser);
  r.DialogUsers = json::Raw{"{}"};
  r.AssignLogs = json::ToRaw(assignLogs);
  r.VisitorView = Params.View;
  r.VisitorRegion = json::ToRaw(VisitorRegionLocked());
  if (StartUser) {
    if (auto u = StartUser->GetUser()) {
      r.BusinessUid = u->BusinessUid();
      r.BusinessNickname = u->Nickname();
    }
  }
  r.EndAt = Unix(std::chrono::system_clock::now());
  r.StartAt = Unix(createdAt);
  r.CreatedYmd = Ymd(createdAt);
  return r;
}

Dialog::RecordTake Dialog::TakeRecordDraftLocked() {
  RecordTake t;
  t.draft = RecordDraftLocked();
  t.entries = transcript.Size();
  t.rewrites = transcript.Rewrites();
  // The row holds the messages saved last and the transcript only grew since, with the other
  // columns as the row has them: only the new messages are copied, and appended to the row. A
  // save used to encode and rewrite the whole transcript under this lock every period, its cost
  // growing with the dialog's length.
  const StoredTranscript& st = storedTranscript;
  t.append = st.size != 0 && st.entries != 0 && dialogRecordId != 0 && st.rewrites == t.rewrites &&
             st.entries <= t.entries && st.columns == ColumnsDigest(t.draft, emptyInRow);
  t.msgs = transcript.MessagesFrom(t.append ? st.entries : 0);
  savedNumber = transcript.LastNumber();
  savedRewrites = t.rewrites;
  lastSaveAt = std::chrono::steady_clock::now();
  takeUnsaved = false;
  return t;
}

void Dialog::SaveHandedOffTake() {
  Lock save(saveMu);
  RecordTake take;
  {
    Lock lk(mu);
    if (!takeUnsaved) return;
    take = TakeRecordDraftLocked();
  }
  StoreDraft(std::move(take));
}

void Dialog::StoreDraft(RecordTake take) {
  if (take.append) {
    std::string more;  // the new messages, each after a ",", and the closing "]"
    for (const Msg& m : take.msgs) {
      more += ',';
      more += json::ToRaw(m).text;
    }
    if (!more.empty()) more += ']';
    std::vector<Msg>().swap(take.msgs);
    auto done = model::records::AppendRecordMsgs(take.draft.DialogRecordId, storedTranscript.size,
                                                 storedTranscript.tail, more, take.draft.EndAt);
    if (done.ok() && done.value) {
      if (!more.empty()) {
        std::string& tail = storedTranscript.tail;
        tail.pop_back();
        tail = TailOf(tail + more);
        storedTranscript.size += more.size() - 1;
      }
      storedTranscript.entries = take.entries;
      return;
    }
    // The row changed under this dialog, or the store failed: a whole save from the live
    // transcript merges, or is kept for the retry, as always.
    Lock lk(mu);
    take.msgs = transcript.Messages();
    take.entries = transcript.Size();
    take.rewrites = transcript.Rewrites();
  }
  take.draft.DialogMsg = json::ToRaw(take.msgs);
  std::vector<Msg>().swap(take.msgs);
  DialogRecords& draft = take.draft;
  // A draft of this session already waits: this newer one takes its place, so the retry and this
  // save never both insert the row.
  if (spool::Replace(draft)) return;
  DialogRecords saved;
  std::string stored;
  if (Status st = StoreRecordDraft(draft, saved, stored, &storedTranscript); !st.ok()) {
    spool::Keep(std::move(draft), st.message());
    return;
  }
  std::vector<Msg> msgs;
  if (!stored.empty() && !json::Decode(std::string_view(stored), msgs).ok()) msgs.clear();
  emptyInRow = EmptyWriteOnce(saved);
  storedTranscript.columns = ColumnsDigest(draft, emptyInRow);
  // A merge renumbers the live transcript: the next save writes it whole again.
  storedTranscript.entries = msgs.empty() ? take.entries : 0;
  storedTranscript.rewrites = take.rewrites;
  Lock lk(mu);
  if (!msgs.empty()) transcript.MergeStored(std::move(msgs));
  dialogRecordId = saved.DialogRecordId;
  recordUid = saved.Uid;
}

uint64_t Dialog::RecordId() const {
  Lock lk(mu);
  return dialogRecordId;
}

Status Dialog::UpdateScore(uint8_t s) {
  DialogRecords r;
  {
    Lock lk(mu);
    r.DialogRecordId = uint32_t(dialogRecordId);
    r.DialogId = DialogId;
    r.SessionId = sessionId;
    r.VisitorId = VisitorId;
  }
  r.HasFindVisitorUid = true;
  if (Status st = LoadDialogRecord(r); !st.ok()) return st;
  if (r.DialogRecordId == 0) return Status::Error("查询会话记录失败");
  r.Score = s;
  return UpdateRecordScore(r);
}

}  // namespace kiv::dialog
