// The dialog message and the small records that travel with a dialog.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/types.h"

namespace kiv::dialog {

// Message types.
inline constexpr int MsgTypeDialog = 1;  // chat text; counted, extends the session, reported
inline constexpr int MsgTypeSys = 2;     // notices (tips, time markers, closing texts)
inline constexpr int MsgTypeOp = 3;      // console operations (refresh, takeover, close window)
inline constexpr int MsgTypeEvent = 7;   // script events: only for the robot, never stored

struct MsgOption {
  std::string Msg;
  std::string Text;
  std::string Event;
  KIV_FIELDS(MsgOption, KIV_FIELD(Msg, "msg"), KIV_FIELD(Text, "text"), KIV_FIELD(Event, "event"))
};

struct Msg {
  int64_t MsgId = 0;
  std::string DialogId;
  int Type = 0;
  std::string Code;
  std::string Content;
  std::string ReplyEvent;
  std::string UniqueId;
  json::Raw Resource;    // the resources row in its JSON form
  json::Raw SendClient;  // the sender's connection in its JSON form, taken when the message was sent
  Time SendAt{};
  std::vector<MsgOption> Options;
  // Unique id of the sending connection (empty: no sender). Not part of the wire form: the engine's
  // own checks (who sent it, duplicate guard) read it.
  std::string SenderUid;
  // The sending connection (not part of the wire form either): the transcript keeps this reference
  // and writes its JSON form when the transcript is written.
  std::shared_ptr<const void> Sender;

  KIV_FIELDS(Msg,
             KIV_FIELD(MsgId, "msgId", json::OmitEmpty),
             KIV_FIELD(DialogId, "dialogId", json::OmitEmpty),
             KIV_FIELD(Type, "type", json::OmitEmpty),
             KIV_FIELD(Code, "code", json::OmitEmpty),
             KIV_FIELD(Content, "content", json::OmitEmpty),
             KIV_FIELD(ReplyEvent, "replyEvent", json::OmitEmpty),
             KIV_FIELD(UniqueId, "uniqueId"),
             KIV_FIELD(Resource, "resource", json::OmitEmpty),
             KIV_FIELD(SendClient, "sendClient", json::OmitEmpty),
             KIV_FIELD(SendAt, "sendAt"),
             KIV_FIELD(Options, "options", json::OmitEmpty),
             KIV_FIELD(SenderUid, "", json::Never))
};

struct SessionParams {
  std::string Sid;
  std::string VisitorId;
  std::string View;
  uint64_t Uid = 0;
  std::string BusinessUid;
  KIV_FIELDS(SessionParams,
             KIV_FIELD(Sid, "sid"),
             KIV_FIELD(VisitorId, "visitorId"),
             KIV_FIELD(View, "view", json::OmitEmpty),
             KIV_FIELD(Uid, "uid", json::OmitEmpty),
             KIV_FIELD(BusinessUid, "buid", json::OmitEmpty))
};

struct RegionParams {
  std::string Ip;
  std::string Code;
  std::string Area;
  KIV_FIELDS(RegionParams, KIV_FIELD(Ip, "ip"), KIV_FIELD(Code, "code"), KIV_FIELD(Area, "area"))
};

// One assignment of a dialog; stored with the record under the field names themselves.
struct DialogAssignLog {
  std::string CustomerUniqueId;
  Time AssignAt{};
  KIV_FIELDS(DialogAssignLog,
             KIV_FIELD(CustomerUniqueId, "CustomerUniqueId"),
             KIV_FIELD(AssignAt, "AssignAt"))
};

// Local time as 2024-04-22 19:28:57 (the content of a time marker).
std::string LocalStamp(Time t);

}  // namespace kiv::dialog
