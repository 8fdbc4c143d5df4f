// Visitor and agent clients of a running Kiv server, for the chat tests and the load tool.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chat/server.h"
#include "support/ws_client.h"

namespace kiv::chat {

using boost::json::object;
using std::chrono::milliseconds;

std::string Params(const object& o);
std::string Str(const boost::json::value& v);  // a string's text, else its JSON

class Peer {
 public:
  explicit Peer(int port) : ws(std::make_unique<testing::WsClient>("127.0.0.1", uint16_t(port))) {}
  std::unique_ptr<testing::WsClient> ws;
  std::string dialogId, sessionId, visitorId;

  std::optional<object> Call(std::string_view action, const object& params = {}, milliseconds t = milliseconds(5000));
  // Agent login by token; true on code 0.
  bool Login(const Agent& a);
  // Visitor session start; the reply (dialogId, sessionId kept).
  std::optional<object> StartSession(const std::string& sid, const std::string& visitor);
  void Say(const std::string& text, const std::string& dialog = {}, const std::string& session = {});
  // The next "dialog.msg" push whose data passes pred (others are dropped), or none in time.
  std::optional<object> WaitMsg(const std::function<bool(const object&)>& pred, milliseconds t = milliseconds(5000));
  std::optional<object> WaitContent(const std::string& content, milliseconds t = milliseconds(5000));
  std::optional<object> WaitPush(std::string_view action, milliseconds t = milliseconds(5000)) {
    return ws->WaitFor(action, t);
  }
};

}  // namespace kiv::chat
