// Registered HTTP errors: every code the HTTP API answers with is registered once at start, with its
// message; a reply may carry its own message (WithMsg, WithError) without touching the registration.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "protocol/envelope.h"
#include "util/status.h"

namespace kiv::protocol {

// The first three digits of a registered application code.
using Appid = int;

inline constexpr Appid sys = 0;  // the system: codes are taken as they are
inline constexpr Appid minAppid = 200;
inline constexpr Appid maxAppid = 999;
inline constexpr int minCode = 0;
inline constexpr int maxCode = 999;
inline constexpr int base = 1000;

inline constexpr Appid AppidSys = 200;
inline constexpr Appid AppidDialog = 201;
inline constexpr Appid AppidBtn = 203;

// A registered HTTP error: the keys of ApiData and an HTTP status that is not serialised.
struct Error {
  int Code = 0;
  std::string Msg;
  json::Raw Data;
  int HttpStatus = 0;  // 0 = 200

  KIV_FIELDS(Error,
             KIV_FIELD(Code, "code"),
             KIV_FIELD(Msg, "msg"),
             KIV_FIELD(Data, "data", json::OmitEmpty),
             KIV_FIELD(HttpStatus, "httpStatus", json::Never))

  // The same code with another message, for one reply.
  Error WithMsg(std::string msg) const;
  // Unchanged when err is ok, else the same code with the error's text (already in the user's words).
  Error WithError(const Status& err) const;
};

// Registers a code. An application id outside minAppid..maxAppid, a code outside minCode..maxCode or a
// full code registered before stops the process: registrations are fixed and made at start.
Error NewError(Appid appid, int code, std::string msg);

// The registered message of a full code, or nullptr.
const std::string* CodeMessage(int fullCode);

// An HTTP reply ready to be written: status and JSON body.
struct HttpReply {
  int status = 200;
  std::string body;
};

// The reply of an error; with extra texts, "%s(%d) - %s" (message, code, texts joined by ",") is
// logged at error level.
HttpReply Code(const Error& err, std::initializer_list<std::string_view> extra = {});

// The success reply: status 200, {"code":200,"msg":"","data":...}.
template <class T>
HttpReply SuccessReply(const T& data);
HttpReply SuccessReply();

// Registered codes; usable once static initialisation is over.
extern const Error Success;
extern const Error Authentic;
extern const Error ServerError;
extern const Error Uncertified;
extern const Error CertificationExpired;
extern const Error ParamsInvalid;
extern const Error ErrSys;
extern const Error ErrDialogRecords;
extern const Error ErrBtn;
extern const Error ErrBtnReg;
extern const Error ErrBtnDelete;

template <class T>
HttpReply SuccessReply(const T& data) {
  ApiData d;
  d.Code = Success.Code;
  Status st = json::TryEncodeTo(d.Data.text, data);
  if (!st.ok()) {
    detail::LogEncodeFailure(st);
    d.Data.text.clear();
  }
  return HttpReply{200, d.Encode()};
}

}  // namespace kiv::protocol
