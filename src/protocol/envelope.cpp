#include "protocol/envelope.h"

#include "util/log.h"

namespace kiv::protocol {

namespace detail {

void LogEncodeFailure(const kiv::Status& st) {
  log::Error("JSON格式化失败", {{"error", st.message()}});
}

void AppendHead(std::string& out, std::string_view action, int code, std::string_view msg) {
  out.append("{\"action\":");
  json::detail::PutString(out, action);
  out.append(",\"code\":");
  json::detail::PutInt(out, code);
  if (!msg.empty()) {
    out.append(",\"msg\":");
    json::detail::PutString(out, msg);
  }
}

void AppendMsgHead(std::string& out, int status, std::string_view action, std::string_view msg) {
  out.append("{\"code\":");
  json::detail::PutInt(out, status);
  out.append(",\"action\":");
  json::detail::PutString(out, action);
  if (!msg.empty()) {
    out.append(",\"msg\":");
    json::detail::PutString(out, msg);
  }
}

}  // namespace detail

namespace {
template <class T>
std::string EncodeEnvelope(const T& v) {
  std::string out;
  out.reserve(128);
  if (kiv::Status st = json::TryEncodeTo(out, v); !st.ok()) {
    detail::LogEncodeFailure(st);
    return {};
  }
  return out;
}
}  // namespace

std::string Action::Encode() const { return EncodeEnvelope(*this); }
std::string ApiMsg::Encode() const { return EncodeEnvelope(*this); }
std::string ApiData::Encode() const { return EncodeEnvelope(*this); }

Action ActionFail(int code, std::string msg) {
  Action a;
  a.Code = code;
  a.Msg = std::move(msg);
  return a;
}

std::string MakeMsg(int status, std::string_view action, std::string_view message) {
  ApiMsg m;
  m.Status = status;
  m.Action = std::string(action);
  m.Message = std::string(message);
  return m.Encode();
}

bool AppendAction(std::string& out, std::string_view action, int code, std::string_view msg) {
  detail::AppendHead(out, action, code, msg);
  out.push_back('}');
  return true;
}

}  // namespace kiv::protocol
