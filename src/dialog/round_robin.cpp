/*
 * Chooses the next agent in one pass over the candidates, keeping the turn order in their credits.
 */
#include "dialog/round_robin.h"

namespace kiv::dialog {

DialogCustomer* ChooseCustomer(const std::vector<DialogCustomer*>& candidates) {
  DialogCustomer* best = nullptr;
  int sum = 0;
  for (DialogCustomer* c : candidates) {
    c->Current += c->Weight;
    sum += c->Weight;
    if (best == nullptr || c->Current > best->Current) best = c;
  }
  // Three agents of weight 1 starting at credit 0 end the first call at -2, 1, 1, so the second
  // agent is next.
  if (best) best->Current -= sum;
  return best;
}

}  // namespace kiv::dialog
