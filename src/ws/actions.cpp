/*
 * Handles requests to list connections, ban users or release them, change an online status and
 * subscribe to topics. The handlers take their parameters from the context, act on the hub or on
 * the connection's user, and answer through the same context. Input they refuse gets a reply with
 * code 1 and an early return, before any state changes.
 */
#include "ws/actions.h"

#include "ws/context.h"
#include "ws/hub.h"

namespace kiv::ws {

void ActionClientsList(Context& c) {
  std::vector<ClientView> list;
  for (auto& cl : Hub().ClientList()) list.push_back(cl->View());
  c.Send(list);
}

void ActionClientsBan(Context& c) {
  std::string uid = c.Get("uniqueId");
  // A ban under the empty id would match every connection not yet bound.
  if (uid.empty()) {
    c.SendCode(1, "uniqueId不能为空");
    return;
  }
  int64_t minutes = c.GetInt("banMinute");
  std::optional<Time> end;
  std::string_view notice;
  // Zero or negative minutes lift a ban; `end` then stays empty and goes out that way in both the
  // push to the user and the reply.
  if (minutes <= 0) {
    Hub().UnbanUser(uid);
    notice = protocol::MsgBanReleased;
  } else {
    // Minutes beyond what a time can hold ban until the last representable moment, never wrap
    // around into an end that has already passed.
    constexpr int64_t kMaxMinutes = Duration::max().count() / Duration(std::chrono::minutes(1)).count();
    Duration d = minutes > kMaxMinutes ? Duration::max() : Duration(std::chrono::minutes(minutes));
    end = Hub().BanUser(uid, d);
    notice = protocol::MsgBanPushed;
  }
  Hub().SendToUser(uid, ActionBytes(protocol::ActionBan, protocol::CodeFail, notice, end));
  c.Send(end);
}

void ActionClientsBanInfo(Context& c) {
  std::string uid = c.Get("uniqueId");
  if (uid.empty()) {
    c.SendCode(1, "uniqueId不能为空");
    return;
  }
  auto u = Hub().GetUser(uid);
  if (!u) {
    c.SendCode(1, "获取用户信息失败");
    return;
  }
  c.Send(u->Ban());
}

void ActionClientsChangeStatus(Context& c) {
  auto status = uint8_t(c.GetInt("status") & 0xFF);
  if (status > UserStatusLeaving) {
    c.SendCode(1, "不支持的状态");
    return;
  }
  // Without a user there is no status to store; the topic and the reply go out either way.
  if (auto u = c.client.GetUser()) u->SetOnlineStatus(status);
  Hub().Topics().Pub(TopicStatusChange, c.ClientPtr());
  c.Send(json::H{{"status", boost::json::value(int(status))}});
}

namespace {
// Returns a view into the input, so the input must outlive it; a piece made only of blanks comes
// out empty.
std::string_view Trim(std::string_view s) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

void ActionSubscriber(Context& c) {
  std::string topics = c.Get("topic");
  if (topics.empty()) {
    c.SendCode(1, "订阅主题不能为空");
    return;
  }
  auto u = c.client.GetUser();
  std::string_view rest = topics;
  while (true) {
    // For the last piece `comma` is npos and substr takes all that is left: "a, b" yields "a",
    // then "b".
    size_t comma = rest.find(',');
    std::string_view piece = Trim(rest.substr(0, comma));
    if (u) Hub().Topics().Sub(piece, u);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  c.Send(std::string());
}

}  // namespace kiv::ws
