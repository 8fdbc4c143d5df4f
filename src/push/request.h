// The report sent to the outside service (published on the key store's report channel and posted
// to the push server): the dialog engine's events and the back office's knowledge-file notices.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/json.h"

namespace kiv::push {

// The message part of a report.
struct RequestMsg {
  std::string Uid;      // sender's unique id
  std::string Ctx;      // content
  int MsgType = 0;
  std::string MsgCode;
  int64_t SendAt = 0;   // Unix seconds
  std::string Event;    // the script node the visitor answered
  KIV_FIELDS(RequestMsg,
             KIV_FIELD(Uid, "uid"),
             KIV_FIELD(Ctx, "ctx"),
             KIV_FIELD(MsgType, "msgType"),
             KIV_FIELD(MsgCode, "msgCode"),
             KIV_FIELD(SendAt, "sendAt"),
             KIV_FIELD(Event, "event"))
};

struct Request {
  std::string DialogId;  // empty for back-office reports
  uint64_t ChannelId = 0;
  std::string Event;
  RequestMsg Msg;
  json::H Payload;                    // left out when empty
  json::Raw Visitor;                  // the visitor's connection; null when none
  std::string Version;
  std::string RedisPubChannel;
  std::string BusinessUid;
  std::string Token;
  std::optional<json::Raw> RobotInfo;  // absent: left out (back-office reports); empty Raw: null
  // Not reported: the producer's handle of the dialog, which tells the DialogSink whether the dialog
  // still lives without looking its id up (a hashed, locked list lookup for every report).
  std::weak_ptr<const void> Source;
  KIV_FIELDS(Request,
             KIV_FIELD(DialogId, "dialogId"),
             KIV_FIELD(ChannelId, "channelId"),
             KIV_FIELD(Event, "event"),
             KIV_FIELD(Msg, "msg"),
             KIV_FIELD(Payload, "payload", json::OmitEmpty),
             KIV_FIELD(Visitor, "visitor"),
             KIV_FIELD(Version, "version"),
             KIV_FIELD(RedisPubChannel, "redisPubChannel"),
             KIV_FIELD(BusinessUid, "businessUid"),
             KIV_FIELD(Token, "token"),
             KIV_FIELD(RobotInfo, "robotInfo", json::OmitEmpty))
};

// Report events.
inline constexpr std::string_view EventMsg = "msg";
inline constexpr std::string_view EventSessionNew = "session.new";
inline constexpr std::string_view EventScoreUpdate = "score.update";
inline constexpr std::string_view EventVisitorUpdate = "visitor.update";
inline constexpr std::string_view EventRegionUpdate = "region.update";
inline constexpr std::string_view EventEventMsg = "event.msg";
inline constexpr std::string_view EventAfpSend = "on.afpSend";
inline constexpr std::string_view EventKnowledgeReload = "knowledgeReload";
inline constexpr std::string_view EventKnowledgeAdd = "knowledgeAdd";
inline constexpr std::string_view EventKnowledgeDel = "knowledgeDel";

}  // namespace kiv::push
