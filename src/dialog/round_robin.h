// Smooth weighted round robin over the agents that may receive a dialog.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kiv::dialog {

class Dialog;
using DialogPtr = std::shared_ptr<Dialog>;

// The reception state of one agent on this instance. Guarded by the manager's lock.
struct DialogCustomer {
  int Weight = 1;   // 1 while the agent is online, 0 while busy or leaving
  int Current = 0;  // round-robin credit
  std::string UniqueId;
  std::vector<DialogPtr> ReceptionQueue;  // assigned dialogs, in order of assignment
};

// Adds each candidate's weight to its credit; the first candidate whose credit is strictly above the
// best so far wins and pays the sum of the weights. Agents of weight 0 take part (so busy agents are
// still chosen when nobody else is a candidate). Returns nullptr when there is no candidate.
DialogCustomer* ChooseCustomer(const std::vector<DialogCustomer*>& candidates);

}  // namespace kiv::dialog
