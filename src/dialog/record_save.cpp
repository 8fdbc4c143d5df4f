// The dialog's side of its record in dialog_records: the save of a live dialog and of its rating.
#include <chrono>
#include <ctime>

#include "dialog/dialog.h"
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

Status StoreRecordDraft(const DialogRecords& draft, DialogRecords& saved, std::string& storedMsgs,
                        StoredTranscript* mine) {
  auto digest = [](const std::string& text) { return StoredTranscript{text.size(), std::hash<std::string>{}(text)}; };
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
  const bool mineStill = known.size != 0 && r.DialogMsg.text.size() == known.size &&
                         std::hash<std::string>{}(r.DialogMsg.text) == known.hash;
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
  if (mine) *mine = digest(r.DialogMsg.text);
  saved = std::move(r);
  return Status::Ok();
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
  r.DialogMsg = json::ToRaw(transcript.Messages());
  r.EndAt = Unix(std::chrono::system_clock::now());
  r.StartAt = Unix(createdAt);
  r.CreatedYmd = Ymd(createdAt);
  return r;
}

DialogRecords Dialog::TakeRecordDraftLocked() {
  DialogRecords draft = RecordDraftLocked();
  savedNumber = transcript.LastNumber();
  lastSaveAt = std::chrono::steady_clock::now();
  takeUnsaved = false;
  return draft;
}

void Dialog::SaveHandedOffTake() {
  Lock save(saveMu);
  DialogRecords draft;
  {
    Lock lk(mu);
    if (!takeUnsaved) return;
    draft = TakeRecordDraftLocked();
  }
  StoreDraft(std::move(draft));
}

void Dialog::StoreDraft(DialogRecords draft) {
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
