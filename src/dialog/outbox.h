// Work that must happen after the dialog engine's locks are released: deliveries to connections'
// send queues, reports for the push service, connection removals.
//
// Every entry point that takes the manager's or a dialog's lock opens an Outbox::Scope before it
// locks; what is queued while the scope is open runs when the outermost scope closes, after the
// locks (declared after the scope) have been released. Without an open scope the work runs at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kiv::ws {
class User;
}

namespace kiv::dialog {

using SharedBytes = std::shared_ptr<const std::string>;

class Outbox {
 public:
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  // Queues bytes for every connection of a user (the hub's SendToUser).
  static void ToUser(std::string uniqueId, SharedBytes bytes);
  // The same for a user the caller has looked up already (its deliveries then need no lookup).
  static void ToUser(std::string uniqueId, std::shared_ptr<ws::User> user, SharedBytes bytes);
  // Anything else to run once the locks are released.
  static void Later(std::function<void()> fn);
};

}  // namespace kiv::dialog
