/*
 * Turns chat actions into JSON requests over the peer's WebSocket; a successful session start
 * stores the ids that later messages fall back on, and the waits filter incoming "dialog.msg"
 * pushes by their data.
 */
#include "chat/chat.h"

namespace kiv::chat {

std::string Params(const object& o) { return boost::json::serialize(o); }

std::string Str(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return boost::json::serialize(v);
}

std::optional<object> Peer::Call(std::string_view action, const object& params, milliseconds t) {
  return ws->Call(action, Params(params), t);
}

bool Peer::Login(const Agent& a) {
  auto r = Call("login", {{"token", a.token}});
  return r && r->at("code").to_number<int>() == 0;
}

std::optional<object> Peer::StartSession(const std::string& sid, const std::string& visitor) {
  object p{{"sid", sid}};
  // Left out when empty: the server then sends a new id in a separate "visitorId" push, which is
  // not stored here.
  if (!visitor.empty()) p["visitorId"] = visitor;
  auto r = Call("session.start", p);
  // A refused start leaves the earlier ids in place; the caller still gets the reply and must
  // check its code.
  if (r && r->at("code").to_number<int>() == 0) {
    const auto& d = r->at("data").as_object();
    dialogId = Str(d.at("dialogId"));
    sessionId = Str(d.at("sessionId"));
    visitorId = visitor;
  }
  return r;
}

void Peer::Say(const std::string& text, const std::string& dialog, const std::string& session) {
  // Waits for no reply; a peer that never started a session has to pass both ids.
  ws->SendAction("dialog.msg", Params({{"dialogId", dialog.empty() ? dialogId : dialog},
                                        {"sessionId", session.empty() ? sessionId : session},
                                        {"msg", text}}));
}

std::optional<object> Peer::WaitMsg(const std::function<bool(const object&)>& pred, milliseconds t) {
  // One deadline covers the whole loop, so dropped messages don't extend it: with 5000 ms and a
  // mismatch after 2000, about 3000 remain.
  auto until = std::chrono::steady_clock::now() + t;
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = ws->WaitFor("dialog.msg", left);
    if (!m) return std::nullopt;
    if (m->contains("data") && m->at("data").is_object() && pred(m->at("data").as_object()))
      return m->at("data").as_object();
  }
}

std::optional<object> Peer::WaitContent(const std::string& content, milliseconds t) {
  return WaitMsg([&](const object& d) { return d.contains("content") && Str(d.at("content")) == content; }, t);
}

}  // namespace kiv::chat
