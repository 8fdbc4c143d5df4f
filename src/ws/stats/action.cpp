#include "ws/stats/action.h"

#include <atomic>
#include <string>

#include "util/log.h"
#include "ws/context.h"
#include "ws/hub.h"
#include "ws/stats/stats.h"

namespace kiv::ws::stats {
namespace {

constexpr std::string_view kStatsUser = ":sys:";

bool IsLoopback(std::string_view host) { return host.rfind("127.", 0) == 0 || host == "::1"; }

// Each statistics connection has an application id of its own under the one user, so each is
// delivered to (one shared key would leave all but the first without updates).
std::string NextAppId() {
  static std::atomic<uint64_t> next{0};
  return "stats." + std::to_string(next.fetch_add(1) + 1);
}

}  // namespace

bool FromThisHost(const Client& c) { return IsLoopback(c.IpHost()) && c.IpAddress() == c.IpHost(); }

void SysStatus(Context& c) {
  Client& cl = c.client;
  const Binding kind = cl.IsLogin() ? cl.BindingKind() : Binding::None;
  const bool agent = kind == Binding::Agent;
  // A visitor's connection keeps its session: it is not turned into a statistics one.
  if (!agent && (kind == Binding::Visitor || !FromThisHost(cl))) {
    c.SendCode(protocol::CodeNeedLogin, protocol::MsgNeedLogin);
    return;
  }
  c.Send(InitStatsCollector().GetStats());
  if (agent) {
    // The agent's own user hears the topic (as "subscriber" pushes, like any topic it subscribes).
    if (auto u = cl.GetUser()) Hub().Topics().Sub(TopicSysStatus, u);
    return;
  }
  if (kind != Binding::Stats) {
    Status st = cl.SetAppOnline(kStatsUser, NextAppId(), "", Binding::Stats);
    if (!st.ok()) {
      log::Errorf("登录失败: {}", st.message());
      return;
    }
  }
  if (auto u = cl.GetUser()) Hub().Topics().Sub(TopicSysStatus, u);
}

}  // namespace kiv::ws::stats
