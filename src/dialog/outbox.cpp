#include "dialog/outbox.h"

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

void Run(std::vector<Pending>& items) {
  for (auto& p : items) {
    if (p.fn) {
      p.fn();
    } else {
      ws::Hub().SendToUser(p.uid, p.bytes);
    }
  }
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
