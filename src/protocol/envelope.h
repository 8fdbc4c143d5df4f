// The envelopes every reply and push travels in, the paging record and the result codes the
// connection layer sends itself. Nobody writes reply JSON by hand: build these and encode them.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <string_view>

#include "util/json.h"

namespace kiv::protocol {

// A map from text keys to any values, for ad-hoc reply data.
using H = json::H;

// WebSocket reply or push: {"action","code","msg"?,"data"?}.
struct Action {
  std::string Action;  // for a reply the request's action, for a push the push's name
  int Code = 0;        // 0 = success
  std::string Msg;     // left out when empty
  json::Raw Data;      // wire-form data; left out when absent (empty)

  KIV_FIELDS(struct Action,
             KIV_FIELD(Action, "action"),
             KIV_FIELD(Code, "code"),
             KIV_FIELD(Msg, "msg", json::OmitEmpty),
             KIV_FIELD(Data, "data", json::OmitEmpty))

  // The wire form; empty (and logged) when the data could not be encoded.
  std::string Encode() const;
};

// A failure (or notice) without data; the sender fills in the action name.
Action ActionFail(int code, std::string msg);
// A success (code 0) carrying data.
template <class T>
Action ActionData(const T& data) {
  Action a;
  a.Data = json::ToRaw(data);
  return a;
}

// Second WebSocket envelope (dialog message pushes, login notices): {"code","action","msg"?,"data"?}.
struct ApiMsg {
  int Status = 0;
  std::string Action;
  std::string Message;  // left out when empty
  json::Raw Data;       // left out when absent

  KIV_FIELDS(ApiMsg,
             KIV_FIELD(Status, "code"),
             KIV_FIELD(Action, "action"),
             KIV_FIELD(Message, "msg", json::OmitEmpty),
             KIV_FIELD(Data, "data", json::OmitEmpty))

  std::string Encode() const;
};

// The bytes of an ApiMsg; empty (and logged) when the data could not be encoded.
template <class T>
std::string MakeMsg(int status, std::string_view action, std::string_view message, const T& data);
std::string MakeMsg(int status, std::string_view action, std::string_view message);

// HTTP envelope: {"code","msg","data"?}; "msg" is always present.
struct ApiData {
  int Code = 0;
  std::string Msg;
  json::Raw Data;      // left out when absent
  int HttpStatus = 0;  // not serialised; 0 = 200

  KIV_FIELDS(ApiData,
             KIV_FIELD(Code, "code"),
             KIV_FIELD(Msg, "msg"),
             KIV_FIELD(Data, "data", json::OmitEmpty),
             KIV_FIELD(HttpStatus, "httpStatus", json::Never))

  std::string Encode() const;
};

// One page of a list: p from 1, max pages, limit rows per page, count rows in all.
struct Page {
  int P = 0;
  int Max = 0;
  int Limit = 0;
  int64_t Count = 0;
  json::Raw Rows;  // wire-form rows; left out when absent
  json::Raw Exd;   // extra data of the list; left out when absent

  KIV_FIELDS(Page,
             KIV_FIELD(P, "p"),
             KIV_FIELD(Max, "max"),
             KIV_FIELD(Limit, "limit"),
             KIV_FIELD(Count, "count"),
             KIV_FIELD(Rows, "rows", json::OmitEmpty),
             KIV_FIELD(Exd, "exd", json::OmitEmpty))

  template <class T>
  void SetRows(const T& rows) {
    Rows = json::ToRaw(rows);
  }
  template <class T>
  void SetExd(const T& exd) {
    Exd = json::ToRaw(exd);
  }
};

// Appends the wire form of an Action straight to out, without building one: the hot path of the
// dispatcher and of group deliveries. On a data encoding failure out is left as it was, the failure
// is logged and false returned.
bool AppendAction(std::string& out, std::string_view action, int code, std::string_view msg);
template <class T>
bool AppendAction(std::string& out, std::string_view action, int code, std::string_view msg, const T& data);

// Result codes the connection layer sends itself (in the Action envelope).
inline constexpr int CodeSuccess = 0;
inline constexpr int CodeFail = 1;             // most handler failures; "sys.ban" notices
inline constexpr int CodeNeedLogin = 1010;     // "请先登录"
inline constexpr int CodeRequestLimit = 1012;  // "sys.requestLimit" "您请求太频繁了"
inline constexpr int CodeNoHandler = 1030;     // "无法处理该请求"
inline constexpr int CodeBanned = 2011;        // "sys.ban" "您已经被禁言了"
inline constexpr int CodeNotSuperAdmin = 10010;  // "请联系管理员删除"

inline constexpr std::string_view MsgPong = "pong";
inline constexpr std::string_view MsgNeedLogin = "请先登录";
inline constexpr std::string_view MsgRequestLimit = "您请求太频繁了";
inline constexpr std::string_view MsgNoHandler = "无法处理该请求";
inline constexpr std::string_view MsgBanned = "您已经被禁言了";
inline constexpr std::string_view MsgNotSuperAdmin = "请联系管理员删除";
inline constexpr std::string_view MsgBanPushed = "对不起，您已经被禁言了";
inline constexpr std::string_view MsgBanReleased = "您的禁言解除了";
// What a stranger is told when a store failed (the store's own text goes to the log).
inline constexpr std::string_view MsgServiceUnavailable = "服务暂时不可用，请稍后再试";

inline constexpr std::string_view ActionPing = "ping";
inline constexpr std::string_view ActionRequestLimit = "sys.requestLimit";
inline constexpr std::string_view ActionBan = "sys.ban";

// ---- implementation of the templates ----------------------------------------------------------

namespace detail {
// Logs "JSON格式化失败" with the failure text.
void LogEncodeFailure(const Status& st);
void AppendHead(std::string& out, std::string_view action, int code, std::string_view msg);
// ApiMsg's fields before its data: {"code":..,"action":..[,"msg":..]
void AppendMsgHead(std::string& out, int status, std::string_view action, std::string_view msg);
}  // namespace detail

template <class T>
bool AppendAction(std::string& out, std::string_view action, int code, std::string_view msg, const T& data) {
  const std::size_t mark = out.size();
  detail::AppendHead(out, action, code, msg);
  out.append(",\"data\":");
  if (Status st = json::TryEncodeTo(out, data); !st.ok()) {
    out.resize(mark);
    detail::LogEncodeFailure(st);
    return false;
  }
  out.push_back('}');
  return true;
}

template <class T>
std::string MakeMsg(int status, std::string_view action, std::string_view message, const T& data) {
  // ApiMsg's form written straight into one string: a chat message's frames (its data a kilobyte
  // with the sender) went through a buffer of their own and were copied again into the envelope.
  std::string out;
  if constexpr (std::is_same_v<T, json::Raw>) out.reserve(48 + action.size() + message.size() + data.text.size());
  else out.reserve(256);
  detail::AppendMsgHead(out, status, action, message);
  out.append(",\"data\":");
  if (Status st = json::TryEncodeTo(out, data); !st.ok()) {
    detail::LogEncodeFailure(st);
    return {};
  }
  out.push_back('}');
  return out;
}

}  // namespace kiv::protocol
