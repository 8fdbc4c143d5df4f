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
};

struct State {
  int depth = 0;
  std::vector<Pending> items;
};

thread_local State tls;

// Deliveries between two deferred calls go out per user, each user's in their order: a console
// then gets a message and its "session.update" in one write. Deferred calls keep their place.
void Run(std::vector<Pending>& items) {
  std::vector<std::pair<std::string, std::vector<SharedBytes>>> byUser;
  auto deliver = [&] {
    for (auto& [uid, msgs] : byUser) {
      if (msgs.size() == 1) ws::Hub().SendToUser(uid, msgs.front());
      else ws::Hub().SendToUser(uid, msgs);
    }
    byUser.clear();
  };
  for (auto& p : items) {
    if (p.fn) {
      deliver();
      p.fn();
      continue;
    }
    auto it = std::find_if(byUser.begin(), byUser.end(), [&](const auto& e) { return e.first == p.uid; });
    if (it == byUser.end()) byUser.emplace_back(std::move(p.uid), std::vector<SharedBytes>{std::move(p.bytes)});
    else it->second.push_back(std::move(p.bytes));
  }
  deliver();
}

}  // namespace

Outbox::Scope::Scope() { ++tls.depth; }

Outbox::Scope::~Scope() {
  if (--tls.depth > 0) return;
  // Work run here may open scopes of its own (a deferred call that sends into a dialog): take the
  // list first so those run with a fresh one.
  while (!tls.items.empty()) {
    std::vector<Pending> items;
    items.swap(tls.items);
    ++tls.depth;
    Run(items);
    --tls.depth;
  }
}

void Outbox::ToUser(std::string uniqueId, SharedBytes bytes) {
  if (tls.depth == 0) {
    ws::Hub().SendToUser(uniqueId, bytes);
    return;
  }
  tls.items.push_back({std::move(uniqueId), std::move(bytes), {}});
}

void Outbox::Later(std::function<void()> fn) {
  if (tls.depth == 0) {
    fn();
    return;
  }
  tls.items.push_back({{}, {}, std::move(fn)});
}

}  // namespace kiv::dialog
