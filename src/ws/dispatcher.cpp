#include "ws/dispatcher.h"

#include "protocol/envelope.h"
#include "util/json_path.h"
#include "util/log.h"
#include "ws/client.h"
#include "ws/context.h"
#include "ws/action_table.h"
#include "ws/hub.h"

namespace kiv::ws {
namespace {

// The heartbeat answer never changes: encoded once, shared by every connection.
const Bytes& Pong() {
  static const Bytes pong = ActionBytes(protocol::ActionPing, protocol::CodeSuccess, protocol::MsgPong);
  return pong;
}

// Handing a request to the worker pool costs a wake-up of a sleeping worker (a futex call and a
// context switch each way), more than a quick action's handler itself. The policy is set at start
// (before requests arrive) and only read afterwards; empty: off.
std::function<bool()>& InlinePolicy() {
  static std::function<bool()> allowed;
  return allowed;
}

}  // namespace

void SetInlineRuns(std::function<bool()> allowed) { InlinePolicy() = std::move(allowed); }

bool InlineRunsOn() {
  auto& allowed = InlinePolicy();
  return allowed && allowed();
}

void Dispatch(const std::shared_ptr<Client>& c, std::string_view message) {
  Dispatch(c, message, std::chrono::system_clock::now());
}

void Dispatch(const std::shared_ptr<Client>& c, std::string_view message, Time now) {
  Dispatch(c, message, now, nullptr);
}

void Dispatch(const std::shared_ptr<Client>& c, std::string_view message, Time now,
              const std::function<void(std::function<void()>)>& run) {
  // The request's members read once: the action and the arguments each scanned it from the start.
  const jsonpath::Object request(message);
  std::string action = request.Get("action").String();
  if (action == "ping") {
    c->SetLastHeartbeatTime(now);
    c->SendMsg(Pong());
    return;
  }
  if (Hub().HasBans()) {
    if (auto end = Hub().IsBanned(c->UniqueId())) {
      c->SendMsg(ActionBytes(protocol::ActionBan, protocol::CodeBanned, protocol::MsgBanned, *end));
      return;
    }
  }
  if (!c->TakeRequestSlot(now)) return c->RefuseForRate();
  c->InitHeartbeatIfUnset(now);
  const HandlersChain* chain = Find(action);
  if (!chain || chain->empty()) {
    c->SendMsg(ActionBytes(action, protocol::CodeNoHandler, protocol::MsgNoHandler));
    return;
  }
  // Refused here, on the reading thread: a flood of a costly action never queues on the pool.
  const bool solo = IsSolo(chain), quick = IsQuick(chain);
  if (solo && !c->TryBeginSolo()) return c->RefuseForRate();
  // A solo action is costly and may itself refuse (a captcha beyond its rates): it clears the
  // connection's refusals when it was done.
  if (!solo) c->ClearRefusals();
  jsonpath::Value p = request.Get("params");
  std::string params = p.kind == jsonpath::Kind::Json ? std::string(p.raw) : p.String();
  auto task = [c, action = std::move(action), params = std::move(params), chain, solo]() mutable {
    Context ctx(c, std::move(action), std::move(params), chain, solo);
    // A failing handler answers nothing more; it must not take the process or the connection down.
    try {
      ctx.Run();
    } catch (const std::exception& e) {
      log::Error("请求处理失败", {{"action", ctx.Action()}, {"error", e.what()}});
    } catch (...) {
      log::Error("请求处理失败", {{"action", ctx.Action()}, {"error", "unknown exception"}});
    }
    if (ctx.MovedToWorkers()) {
      // Runs again on the worker pool (Client::RunAgainOnPost): this task, with what it was made of.
      action = ctx.TakeAction();
      params = ctx.TakeParams();
      return;
    }
    // A solo request that sent no reply gives its slot back here.
    if (ctx.HoldsSolo()) c->EndSolo();
  };
  if (run) {
    std::function<void()> t = std::move(task);
    if (quick && InlineRunsOn() && c->RunNowIfIdle(t, run)) return;
    c->RunInOrder(std::move(t), run);
  } else {
    task();
  }
}

}  // namespace kiv::ws
