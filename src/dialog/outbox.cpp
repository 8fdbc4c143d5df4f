#include "dialog/outbox.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ws/hub.h"

namespace kiv::dialog {
namespace {

struct Pending {
  std::string uid;         // empty with fn set: a deferred call
  SharedBytes bytes;
  std::function<void()> fn;
  std::shared_ptr<ws::User> user;  // the user of uid when the caller had it; else looked up
};

// Deliveries between two deferred calls go out per user, each user's in their order: a console
// then gets a message and its "session.update" in one write. Deferred calls keep their place.
struct ForUser {
  std::string uid;
  std::shared_ptr<ws::User> user;
  std::vector<SharedBytes> msgs;
};

// The vectors are kept between scopes with their capacity: a chat message queues five or six
// entries, and growing fresh vectors each time cost several allocations per message.
struct State {
  int depth = 0;
  std::vector<Pending> items;
  std::vector<Pending> spare;   // the list being run takes this one's capacity
  std::vector<ForUser> byUser;  // used by Run only, which never nests (it runs at depth 1)
};

thread_local State tls;

void Run(std::vector<Pending>& items) {
  std::vector<ForUser>& byUser = tls.byUser;
  auto deliver = [&] {
    auto& hub = ws::Hub();
    for (auto& e : byUser) {
      if (e.user) hub.SendToUser(*e.user, e.msgs);
      else if (e.msgs.size() == 1) hub.SendToUser(e.uid, e.msgs.front());
      else hub.SendToUser(e.uid, e.msgs);
    }
    byUser.clear();
  };
  for (auto& p : items) {
    if (p.fn) {
      deliver();
      p.fn();
      continue;
    }
    auto it = std::find_if(byUser.begin(), byUser.end(), [&](const auto& e) { return e.uid == p.uid; });
    if (it == byUser.end()) {
      byUser.push_back({std::move(p.uid), std::move(p.user), {std::move(p.bytes)}});
    } else {
      if (!it->user) it->user = std::move(p.user);
      it->msgs.push_back(std::move(p.bytes));
    }
  }
  deliver();
}

}  // namespace

Outbox::Scope::Scope() { ++tls.depth; }

Outbox::Scope::~Scope() {
  if (--tls.depth > 0) return;
  // Work run here may open scopes of its own (a deferred call that sends into a dialog): take the
  // list first so those run with a fresh one.
  std::vector<Pending> items = std::move(tls.spare);
  while (!tls.items.empty()) {
    items.swap(tls.items);
    ++tls.depth;
    Run(items);
    --tls.depth;
    items.clear();
  }
  tls.spare = std::move(items);
}

void Outbox::ToUser(std::string uniqueId, SharedBytes bytes) {
  if (tls.depth == 0) {
    ws::Hub().SendToUser(uniqueId, bytes);
    return;
  }
  tls.items.push_back({std::move(uniqueId), std::move(bytes), {}, {}});
}

void Outbox::ToUser(std::string uniqueId, std::shared_ptr<ws::User> user, SharedBytes bytes) {
  if (!user) return ToUser(std::move(uniqueId), std::move(bytes));
  if (tls.depth == 0) {
    ws::Hub().SendToUser(*user, std::vector<SharedBytes>{std::move(bytes)});
    return;
  }
  tls.items.push_back({std::move(uniqueId), std::move(bytes), {}, std::move(user)});
}

void Outbox::Later(std::function<void()> fn) {
  if (tls.depth == 0) {
    fn();
    return;
  }
  tls.items.push_back({{}, {}, std::move(fn), {}});
}

}  // namespace kiv::dialog
