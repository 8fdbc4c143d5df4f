#pragma once
// The action table: handlers, their chains and the gates, registered once at start and looked up
// by the dispatcher without a lock.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::ws {

class Context;
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

// The access a row of the action table asks for.
enum class Gate {
  None,   // anyone
  Bound,  // a bound connection (visitor session or agent login; not the statistics subscription)
  Agent,  // an agent login
  Super,  // an agent login holding the role "superAdmin"
};

struct Route {
  std::string_view action;
  Gate gate;
  Handler handler;
  // A costly action runs at most once at a time per connection: a request of it while the previous
  // one still runs is refused with the request-limit answer before it reaches the worker pool.
  bool solo = false;
  // A cheap action that never waits when the stores are in-process (no network round trip, no
  // slow lock): its request may run on the thread that read it (see SetInlineRuns).
  bool quick = false;
};

namespace gate {
void Auth(Context& c);        // any bound connection
void AgentAuth(Context& c);   // bound by an agent login
void SuperAdmin(Context& c);  // the role "superAdmin"
}  // namespace gate

// Registers one chain: the gates followed by the handlers. A name registered twice stops the
// process ("重复路由: " and the name).
void Add(HandlersChain gates, std::string_view action, HandlersChain handlers);
// Registers rows of the action table with the chains their gates stand for.
void Register(std::span<const Route> rows);
bool Has(std::string_view action);
const HandlersChain* Find(std::string_view action);
// Whether the chain belongs to a solo row (see Route).
bool IsSolo(const HandlersChain* chain);
// Whether the chain belongs to a quick row (see Route).
bool IsQuick(const HandlersChain* chain);
std::vector<std::string> RegisteredActions();
// Tests only: forgets every registration.
void ResetActionsForTest();

}  // namespace kiv::ws
