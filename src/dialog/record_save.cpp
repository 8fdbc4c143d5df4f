// The dialog's side of its record in dialog_records: the save of a live dialog and of its rating.
#include <chrono>
#include <ctime>

#include "dialog/dialog.h"
#include "dialog/robot.h"
#include "dialog/store.h"
#include "model/records/dialog_records.h"
#include "util/log.h"
#include "ws/client.h"
#include "ws/hub.h"

namespace kiv::dialog {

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

// ---- the dialog's side ----------------------------------------------------------------------

void Dialog::SaveDialogRecordLocked() {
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
  r.DialogMsg = json::ToRaw(transcript.Messages());
  Time now = std::chrono::system_clock::now();
  r.EndAt = Unix(now);
  if (r.StartAt == 0) r.StartAt = Unix(createdAt);
  if (r.CreatedYmd == 0) r.CreatedYmd = Ymd(createdAt);
  if (Status st = SaveRecords(r); !st.ok()) {
    log::Errorf("保存会话记录失败 {}", st.message());
    return;
  }
  dialogRecordId = r.DialogRecordId;
  recordUid = r.Uid;
}

Status Dialog::UpdateScore(uint8_t s) {
  DialogRecords r;
  {
    std::lock_guard lk(mu);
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
