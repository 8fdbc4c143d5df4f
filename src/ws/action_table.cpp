/*
 * Maps action names to handler chains in one process-wide table, with two side sets that mark solo
 * and quick chains by address. Registering a row turns its gate into handlers placed ahead of the
 * row's own, so access checks run as ordinary steps of the chain, each answering and aborting when
 * it refuses. Registration takes the mutex, while Find, IsSolo and IsQuick read without it, so
 * every row has to be in place before another thread looks anything up.
 */
#include "ws/action_table.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "util/log.h"
#include "util/string_map.h"
#include "ws/context.h"

namespace kiv::ws {
namespace {

// Filled once at start, before the server listens, and only read afterwards: lookups take no lock.
struct Table {
  std::mutex mu;
  StringMap<HandlersChain> chains;
  // These hold the addresses of chains stored in the map above, the same pointers Find returns, so
  // testing for membership compares no names.
  std::unordered_set<const HandlersChain*> solo, quick;
};

Table& Actions() {
  static Table t;
  return t;
}

}  // namespace

namespace gate {

void Auth(Context& c) {
  // The statistics subscription binds a connection only to hear its topic; it grants nothing else.
  if (!c.client.IsLogin() || c.client.BindingKind() == Binding::Stats) {
    c.SendCode(protocol::CodeNeedLogin, protocol::MsgNeedLogin);
    c.Abort();
  }
}

void AgentAuth(Context& c) {
  if (!c.client.IsLogin() || c.client.BindingKind() != Binding::Agent) {
    c.SendCode(protocol::CodeNeedLogin, protocol::MsgNeedLogin);
    c.Abort();
  }
}

// Looks at the role alone. Register puts AgentAuth ahead of it, so a connection without an agent
// login meets the need-login answer first.
void SuperAdmin(Context& c) {
  if (!c.client.HasRole("superAdmin")) {
    c.SendCode(protocol::CodeNotSuperAdmin, protocol::MsgNotSuperAdmin);
    c.Abort();
  }
}

}  // namespace gate

void Add(HandlersChain gates, std::string_view action, HandlersChain handlers) {
  auto& t = Actions();
  std::lock_guard l(t.mu);
  if (t.chains.find(action) != t.chains.end()) {
    log::Errorf("重复路由: {}", action);
    // _Exit flushes nothing, so the log and the stdio streams are flushed by hand before it.
    log::Flush();
    std::fprintf(stderr, "重复路由: %.*s\n", int(action.size()), action.data());
    std::fflush(nullptr);
    // Fatal: no static destructors (the topic thread may be running).
    std::_Exit(1);
  }
  for (auto& h : handlers) gates.push_back(std::move(h));
  t.chains.emplace(std::string(action), std::move(gates));
}

void Register(std::span<const Route> rows) {
  for (auto& r : rows) {
    switch (r.gate) {
      case Gate::None: Add({}, r.action, {r.handler}); break;
      case Gate::Bound: Add({gate::Auth}, r.action, {r.handler}); break;
      case Gate::Agent: Add({gate::AgentAuth}, r.action, {r.handler}); break;
      case Gate::Super: Add({gate::AgentAuth, gate::SuperAdmin}, r.action, {r.handler}); break;
    }
    if (r.solo) {
      auto& t = Actions();
      // Add has released this non-recursive mutex by now, so it can be taken again to mark the
      // chain.
      std::lock_guard l(t.mu);
      t.solo.insert(&t.chains.find(r.action)->second);
    }
    if (r.quick) {
      auto& t = Actions();
      std::lock_guard l(t.mu);
      t.quick.insert(&t.chains.find(r.action)->second);
    }
  }
}

bool Has(std::string_view action) { return Find(action) != nullptr; }

const HandlersChain* Find(std::string_view action) {
  auto& t = Actions();
  auto it = t.chains.find(action);
  // Chains are never changed or removed once added, so the pointer stays valid.
  return it == t.chains.end() ? nullptr : &it->second;
}

bool IsSolo(const HandlersChain* chain) {
  auto& t = Actions();
  return !t.solo.empty() && t.solo.count(chain) != 0;
}

bool IsQuick(const HandlersChain* chain) {
  auto& t = Actions();
  return !t.quick.empty() && t.quick.count(chain) != 0;
}

std::vector<std::string> RegisteredActions() {
  auto& t = Actions();
  std::lock_guard l(t.mu);
  std::vector<std::string> out;
  for (auto& [name, chain] : t.chains) out.push_back(name);
  return out;
}

void ResetActionsForTest() {
  auto& t = Actions();
  std::lock_guard l(t.mu);
  t.chains.clear();
  // The sets go together with the chains, as their pointers would dangle once the map is empty.
  t.solo.clear();
  t.quick.clear();
}

}  // namespace kiv::ws
