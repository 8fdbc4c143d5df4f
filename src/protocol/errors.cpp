#include "protocol/errors.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "util/log.h"

namespace kiv::protocol {

namespace {

struct Registry {
  std::mutex mu;
  std::map<int, std::string> codes;
};

Registry& Codes() {
  static Registry r;
  return r;
}

// Registrations are fixed at start: a wrong one is a programming fault that stops the process.
[[noreturn]] void Fatal(const std::string& msg) {
  log::Error(msg);
  log::Shutdown();
  std::exit(1);
}

}  // namespace

Error NewError(Appid appid, int code, std::string msg) {
  int full = code;
  if (appid != sys) {
    if (appid < minAppid || appid > maxAppid) Fatal(fmt::format("错误的AppId {}", appid));
    if (code < minCode || code > maxCode) Fatal(fmt::format("错误的code {}", code));
    full = code + appid * base;
  }
  Registry& r = Codes();
  std::lock_guard lock(r.mu);
  if (r.codes.count(full)) Fatal(fmt::format("错误码 {} 已经存在，请更换一个", full));
  r.codes.emplace(full, msg);
  Error e;
  e.Code = full;
  e.Msg = std::move(msg);
  return e;
}

const std::string* CodeMessage(int fullCode) {
  Registry& r = Codes();
  std::lock_guard lock(r.mu);
  auto it = r.codes.find(fullCode);
  return it == r.codes.end() ? nullptr : &it->second;
}

Error Error::WithMsg(std::string msg) const {
  Error e = *this;
  e.Msg = std::move(msg);
  return e;
}

Error Error::WithError(const kiv::Status& err) const {
  if (err.ok()) return *this;
  return WithMsg(err.message());
}

HttpReply Code(const Error& err, std::initializer_list<std::string_view> extra) {
  ApiData d;
  d.Code = err.Code;
  d.Msg = err.Msg;
  if (extra.size() > 0) {
    std::string joined;
    for (auto s : extra) {
      if (!joined.empty()) joined.push_back(',');
      joined.append(s);
    }
    log::Errorf("{}({}) - {}", err.Msg, err.Code, joined);
  }
  return HttpReply{err.HttpStatus ? err.HttpStatus : 200, d.Encode()};
}

HttpReply SuccessReply() {
  ApiData d;
  d.Code = Success.Code;
  return HttpReply{200, d.Encode()};
}

// Base codes first, then the application codes, in one translation unit so the order is fixed.
const Error Success = NewError(sys, 200, "成功");
const Error Authentic = NewError(sys, 401, "请先登录");
const Error ServerError = NewError(sys, 100100, "服务器维护中");
const Error Uncertified = NewError(sys, 100120, "请先登录");
const Error CertificationExpired = NewError(sys, 100121, "登录已过期");
const Error ParamsInvalid = NewError(sys, 100122, "参数无效");

const Error ErrSys = NewError(AppidSys, 1, "访问失败");
const Error ErrDialogRecords = NewError(AppidDialog, 1, "获取记录失败");
const Error ErrBtn = NewError(AppidBtn, 1, "获取数据失败");
const Error ErrBtnReg = NewError(AppidBtn, 2, "注册失败");
const Error ErrBtnDelete = NewError(AppidBtn, 3, "删除失败");

}  // namespace kiv::protocol
